// Strong signatures: archives signed at test time with keys that python3 makes (the private half
// lives only in the test), checked by the library.
#include "KegImage.h"
#include "KegTestSupport.h"
#include "fixtures/OutsideTool.h"
#include "fixtures/TempDir.h"

#include "Source/Packages/Kegfile/ArchiveSignature.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KFileSignature.h"
#include "Source/System/Digest/Digest.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace KegTest;

namespace {

// "key <bits>": a fresh RSA key, printed as the modulus and the exponent (little-endian bytes in
// hexadecimal, the modulus in whole bytes) and the private exponent. "sign <n> <d> <size> <fill> <marker>": the signature of
// the bytes on standard input, little-endian in hexadecimal.
const char* const kSigner =
    "import sys, secrets, hashlib\n"
    "def prime(bits):\n"
    "    while True:\n"
    "        c = secrets.randbits(bits) | (3 << (bits - 2)) | 1\n"
    "        if any(c % p == 0 for p in (3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47)): continue\n"
    "        if (c - 1) % 65537 == 0: continue\n"
    "        d, s = c - 1, 0\n"
    "        while d % 2 == 0: d, s = d // 2, s + 1\n"
    "        def witness(a):\n"
    "            x = pow(a, d, c)\n"
    "            if x in (1, c - 1): return False\n"
    "            for _ in range(s - 1):\n"
    "                x = x * x % c\n"
    "                if x == c - 1: return False\n"
    "            return True\n"
    "        if not any(witness(secrets.randbelow(c - 3) + 2) for _ in range(24)): return c\n"
    "a = sys.argv[1:]\n"
    "if a[0] == 'key':\n"
    "    bits = int(a[1])\n"
    "    while True:\n"
    "        p, q = prime(bits // 2), prime(bits // 2)\n"
    "        n = p * q\n"
    "        if n.bit_length() == bits and p != q: break\n"
    "    d = pow(65537, -1, (p - 1) * (q - 1))\n"
    "    print(n.to_bytes((bits + 7) // 8, 'little').hex(), (65537).to_bytes(4, 'little').hex(), '%x' % d)\n"
    "else:\n"
    "    n, d, size = int(a[1], 16), int(a[2], 16), int(a[3])\n"
    "    digest = hashlib.sha1(sys.stdin.buffer.read()).digest()\n"
    "    block = digest + bytes([int(a[4])]) * (size - 21) + bytes([int(a[5])])\n"
    "    s = pow(int.from_bytes(block, 'little'), d, n)\n"
    "    print(s.to_bytes(size, 'little').hex())\n";

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

struct TestKey {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    std::string privateExponent;  // hexadecimal
    std::string modulusHex;       // big-endian hexadecimal, for the signer
};

// One key per size for the whole test program: making one takes a moment.
const TestKey& Key(int bits)
{
    static std::map<int, TestKey> keys;
    auto found = keys.find(bits);
    if (found != keys.end()) return found->second;
    std::string output, error;
    EXPECT_TRUE(
        TarnwickTest::RunOutsideTool({"python3", "-c", kSigner, "key", std::to_string(bits)}, "", &output, &error))
        << error;
    const std::vector<std::string> w = Words(output);
    TestKey key;
    if (w.size() == 3) {
        key.modulus = FromHex(w[0]);
        key.exponent = FromHex(w[1]);
        key.privateExponent = w[2];
        static const char digits[] = "0123456789abcdef";
        for (size_t i = key.modulus.size(); i-- > 0;) {
            key.modulusHex += digits[key.modulus[i] >> 4];
            key.modulusHex += digits[key.modulus[i] & 15];
        }
    }
    return keys[bits] = key;
}

std::vector<uint8_t> Sign(const TestKey& key, const std::string& data)
{
    std::string output, error;
    EXPECT_TRUE(TarnwickTest::RunOutsideTool(
        {"python3", "-c", kSigner, "sign", key.modulusHex, key.privateExponent, std::to_string(key.modulus.size()),
         std::to_string(Kegfile::kSignatureFillByte), std::to_string(Kegfile::kSignatureMarkerByte)},
        data, &output, &error))
        << error;
    return FromHex(Words(output).empty() ? "" : Words(output)[0]);
}

// An archive image and where its header and its end are.
struct Image {
    std::vector<uint8_t> bytes;
    uint64_t header = 0;
    uint64_t end = 0;
};

// With lead bytes, they stand before the header, which is then at the next multiple of 512.
Image MakeImage(size_t leadBytes = 0)
{
    KegImage image;
    image.lead.assign(leadBytes, 'U');
    image.headerPosition = (leadBytes + 511) / 512 * 512;
    image.Add("Data\\a.txt", "alpha");
    image.Add("Data\\b.bin", std::string(70000, 'b'));  // more than one piece of the digest
    Image result;
    result.bytes = image.Build();
    KFileArchiveHandle archive = OpenImage(result.bytes);
    EXPECT_NE(archive, nullptr);
    if (archive) {
        result.header = archive->headerPosition;
        result.end = archive->archiveEnd;
        KFileCloseArchive(archive);
    }
    EXPECT_EQ(result.end, result.bytes.size());
    return result;
}

// The image followed by "NGIS" and the signature of [H, T) and the text.
std::vector<uint8_t> Signed(const Image& image, const TestKey& key, const std::string& text)
{
    const std::string covered(image.bytes.begin() + long(image.header), image.bytes.begin() + long(image.end));
    std::vector<uint8_t> bytes = image.bytes;
    bytes.insert(bytes.end(), Kegfile::kSignatureTag, Kegfile::kSignatureTag + 4);
    const std::vector<uint8_t> signature = Sign(key, covered + text);
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    return bytes;
}

struct Verdict {
    bool matched;
    uint32_t result;
};

Verdict Check(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& modulus,
              const std::vector<uint8_t>& exponent, const char* text)
{
    KFileArchiveHandle archive = OpenImage(bytes);
    EXPECT_NE(archive, nullptr);
    uint32_t result = 99;
    const bool matched = KFileAuthenticateArchiveEx(
        archive, &result, modulus.empty() ? nullptr : modulus.data(), uint32_t(modulus.size()),
        exponent.empty() ? nullptr : exponent.data(), uint32_t(exponent.size()), text);
    KFileCloseArchive(archive);
    return {matched, result};
}

// The little-endian sum of two numbers of the same length, cut to that length.
std::vector<uint8_t> Plus(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<uint8_t> sum(a.size());
    unsigned carry = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        carry += unsigned(a[i]) + (i < b.size() ? b[i] : 0);
        sum[i] = uint8_t(carry);
        carry >>= 8;
    }
    return sum;
}

// Sets the error word to a value no check below sets, to see whether a check sets one.
void MarkErrorWord()
{
    KFileGetArchivePriority(nullptr, nullptr);
    ASSERT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);
}

TEST(ArchiveSignature, SignedArchivesCheckAndEveryChangeBreaksTheSignature)
{
    const TestKey& key = Key(2048);
    ASSERT_EQ(key.modulus.size(), 256u);
    const TestKey& small = Key(1024);
    const Image image = MakeImage();
    const Image withUserData = MakeImage(600);
    ASSERT_EQ(withUserData.header, 1024u);

    const std::vector<uint8_t> good = Signed(image, key, "Emberfall");
    std::vector<uint8_t> changedData = good;
    changedData[size_t(image.header + image.end) / 2] ^= 1;
    std::vector<uint8_t> changedSignature = good;
    changedSignature[good.size() - 100] ^= 0x40;
    std::vector<uint8_t> noTag = good;
    noTag[image.end] = 'X';
    std::vector<uint8_t> userDataChanged = Signed(withUserData, key, "");
    userDataChanged[10] = 'V';  // before the header: not covered
    std::vector<uint8_t> zeroModulus(256, 0);
    // A modulus two bits short of its 128 bytes: a signature plus the modulus still fits them, and
    // raised to the exponent it gives the same block.
    const TestKey& roomy = Key(1022);
    ASSERT_EQ(roomy.modulus.size(), 128u);
    const std::vector<uint8_t> roomySigned = Signed(image, roomy, "x");
    std::vector<uint8_t> plusModulus(roomySigned.begin(), roomySigned.end() - 128);
    const std::vector<uint8_t> sum =
        Plus(std::vector<uint8_t>(roomySigned.end() - 128, roomySigned.end()), roomy.modulus);
    plusModulus.insert(plusModulus.end(), sum.begin(), sum.end());

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> modulus;
        std::vector<uint8_t> exponent;
        const char* text;
        bool matched;
        uint32_t result;
    } cases[] = {
        {"signed", good, key.modulus, key.exponent, "Emberfall", true, KFILE_AUTH_STRONG_SIGNATURE_OK},
        {"another text", good, key.modulus, key.exponent, "Emberfall2", false, KFILE_AUTH_BAD_SIGNATURE},
        {"no text", good, key.modulus, key.exponent, nullptr, false, KFILE_AUTH_BAD_SIGNATURE},
        {"a byte of the archive changed", changedData, key.modulus, key.exponent, "Emberfall", false,
         KFILE_AUTH_BAD_SIGNATURE},
        {"a byte of the signature changed", changedSignature, key.modulus, key.exponent, "Emberfall", false,
         KFILE_AUTH_BAD_SIGNATURE},
        {"no tag", noTag, key.modulus, key.exponent, "Emberfall", false, KFILE_AUTH_BAD_SIGNATURE},
        {"another key", good, small.modulus, small.exponent, "Emberfall", false, KFILE_AUTH_BAD_SIGNATURE},
        {"a smaller key", Signed(image, small, "x"), small.modulus, small.exponent, "x", true,
         KFILE_AUTH_STRONG_SIGNATURE_OK},
        {"a modulus short of its bytes", roomySigned, roomy.modulus, roomy.exponent, "x", true,
         KFILE_AUTH_STRONG_SIGNATURE_OK},
        {"the signature plus the modulus", plusModulus, roomy.modulus, roomy.exponent, "x", false,
         KFILE_AUTH_BAD_SIGNATURE},
        {"user data changed", userDataChanged, key.modulus, key.exponent, "", true, KFILE_AUTH_STRONG_SIGNATURE_OK},
        {"modulus without exponent", good, key.modulus, {}, "Emberfall", false, KFILE_AUTH_BAD_SIGNATURE},
        {"exponent without modulus", good, {}, key.exponent, "Emberfall", false, KFILE_AUTH_BAD_SIGNATURE},
        {"zero modulus", good, zeroModulus, key.exponent, "Emberfall", false, KFILE_AUTH_BAD_SIGNATURE},
        {"modulus too long", good, std::vector<uint8_t>(kKFileMaxKeyBytes + 1, 0xFF), key.exponent, "Emberfall", false,
         KFILE_AUTH_BAD_SIGNATURE},
        {"not signed", image.bytes, key.modulus, key.exponent, "", false, KFILE_AUTH_NONE},
    };
    for (const auto& c : cases) {
        MarkErrorWord();
        const Verdict verdict = Check(c.bytes, c.modulus, c.exponent, c.text);
        EXPECT_EQ(verdict.matched, c.matched) << c.what;
        EXPECT_EQ(verdict.result, c.result) << c.what;
        if (c.result == KFILE_AUTH_BAD_SIGNATURE) {
            EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED) << c.what;
            EXPECT_EQ(LastPosted(), "KFileAuthenticateArchiveEx - KFILE_ERROR_NOT_AUTHENTICATED") << c.what;
        } else {
            EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE) << c.what;  // no error set
        }
    }
}

TEST(ArchiveSignature, TheDefaultKeyIsASettingThatStartsAsTheBuiltInKey)
{
    std::vector<uint8_t> modulus, exponent;
    KFileGetDefaultKey(&modulus, &exponent);
    EXPECT_EQ(modulus, std::vector<uint8_t>(std::begin(Kegfile::kBuiltInModulus), std::end(Kegfile::kBuiltInModulus)));
    EXPECT_EQ(exponent, (std::vector<uint8_t>{1, 0, 1, 0}));
    EXPECT_EQ(modulus.back() & 0x80, 0x80);  // a full 2048-bit modulus

    const TestKey& key = Key(2048);
    const std::vector<uint8_t> signedImage = Signed(MakeImage(), key, "");
    KFileArchiveHandle archive = OpenImage(signedImage);
    ASSERT_NE(archive, nullptr);
    uint32_t result = 99;
    // Under the built-in key the test key's signature does not hold; the fallback answers.
    EXPECT_FALSE(KFileAuthenticateArchive(archive, &result));
    EXPECT_EQ(result, KFILE_AUTH_NONE);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED);
    EXPECT_EQ(LastPosted(), "KFileAuthenticateArchiveCrypto - KFILE_ERROR_NOT_AUTHENTICATED");

    ASSERT_TRUE(KFileSetDefaultKey(key.modulus.data(), uint32_t(key.modulus.size()), key.exponent.data(),
                                   uint32_t(key.exponent.size())));
    EXPECT_TRUE(KFileAuthenticateArchive(archive, &result));
    EXPECT_EQ(result, KFILE_AUTH_STRONG_SIGNATURE_OK);
    EXPECT_TRUE(KFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, ""));
    EXPECT_TRUE(KFileAuthenticateArchiveEx(archive, nullptr, key.modulus.data(), 0, nullptr, 4, nullptr));

    // A half key is refused and changes nothing.
    EXPECT_FALSE(KFileSetDefaultKey(key.modulus.data(), uint32_t(key.modulus.size()), nullptr, 0));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(KFileAuthenticateArchive(archive, &result));

    ASSERT_TRUE(KFileSetDefaultKey(nullptr, 0, nullptr, 0));
    KFileGetDefaultKey(&modulus, nullptr);
    EXPECT_EQ(modulus[0], Kegfile::kBuiltInModulus[0]);
    EXPECT_FALSE(KFileAuthenticateArchive(archive, &result));
    KFileCloseArchive(archive);
}

TEST(ArchiveSignature, ArchivesThatAreNotCheckedAndViews)
{
    const TestKey& key = Key(2048);
    const Image image = MakeImage();
    const std::vector<uint8_t> good = Signed(image, key, "");
    uint32_t result = 99;

    // An archive with changes pending is not examined.
    StreamsTest::MemoryUnit* unit = nullptr;
    KFileArchiveHandle archive = OpenImage(good, 0, 0, &unit);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(KFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), 256, key.exponent.data(), 4, ""));
    ASSERT_TRUE(KegTest::WriteFile(archive, "new.txt", "changed"));
    MarkErrorWord();
    EXPECT_FALSE(KFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), 256, key.exponent.data(), 4, ""));
    EXPECT_EQ(result, KFILE_AUTH_NONE);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);
    KFileCloseArchive(archive);
    IOUnit::Release(unit);

    // A view covers nothing and finds its trailer at the start of the unit.
    archive = OpenImage(good);
    ASSERT_NE(archive, nullptr);
    KFileArchiveHandle view = nullptr;
    ASSERT_TRUE(KFileOpenArchiveView(archive, "Data", 1, &view));
    EXPECT_FALSE(KFileAuthenticateArchiveEx(view, &result, key.modulus.data(), 256, key.exponent.data(), 4, ""));
    EXPECT_EQ(result, KFILE_AUTH_BAD_SIGNATURE);
    KFileCloseArchive(view);
    KFileCloseArchive(archive);

    // A folder archive has no signature to check.
    TarnwickTest::TempDir temp;
    temp.Write("Folder/a.txt", "a");
    ASSERT_TRUE(KFileOpenArchive(temp.Join("Folder").c_str(), 0, 0, &archive));
    EXPECT_FALSE(KFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), 256, key.exponent.data(), 4, ""));
    EXPECT_EQ(result, KFILE_AUTH_NONE);
    KFileCloseArchive(archive);

    // A handle that is not an archive's.
    EXPECT_FALSE(KFileAuthenticateArchiveEx(nullptr, &result, nullptr, 0, nullptr, 0, ""));
    EXPECT_EQ(result, KFILE_AUTH_NONE);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);
}

TEST(ArchiveSignature, TheStreamingDigestHoldsBackTheTrailer)
{
    // 3 bytes, then 300 with K = 256: the last 260 are held and the first 43 hashed.
    std::string stream;
    for (int i = 0; i < 2000; ++i) stream += char(i * 7 + i / 13);
    {
        Kegfile::ArchiveSignatureHash hash(256, 4);
        EXPECT_EQ(hash.TailSize(), 260u);
        hash.Update(stream.data(), 3);
        hash.Update(stream.data() + 3, 300);
        EXPECT_EQ(hash.HashedCount(), 43u);
        ASSERT_EQ(hash.HeldCount(), 260u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash.Held()), 260), stream.substr(43, 260));
    }
    // However the stream is cut, the digest covers all but the last K + 4 bytes, in order: a
    // message followed by the tag and its signature verifies for every cut.
    const TestKey& key = Key(2048);
    const std::string message = stream.substr(0, 1740);
    const std::vector<uint8_t> signature = Sign(key, message);
    ASSERT_EQ(signature.size(), 256u);
    std::string signedStream = message + "NGIS" + std::string(signature.begin(), signature.end());
    const std::vector<std::vector<uint32_t>> cuts = {
        {2000}, {1, 1, 1, 1997}, {259, 1, 1, 1739}, {260, 260, 1480}, {100, 200, 100, 1600}, {1999, 1}, {0, 2000, 0},
    };
    for (const auto& pieces : cuts) {
        Kegfile::ArchiveSignatureHash hash(256, 4);
        uint32_t at = 0;
        for (uint32_t n : pieces) {
            hash.Update(signedStream.data() + at, n);
            at += n;
        }
        EXPECT_EQ(hash.HashedCount(), 1740u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash.Held()), hash.HeldCount()), signedStream.substr(1740));
        EXPECT_TRUE(hash.Verify(key.modulus.data(), key.exponent.data()));
    }
    // A stream shorter than the trailer hashes nothing and holds everything.
    Kegfile::ArchiveSignatureHash shortHash(256, 4);
    shortHash.Update(stream.data(), 100);
    shortHash.Update(stream.data() + 100, 100);
    EXPECT_EQ(shortHash.HashedCount(), 0u);
    EXPECT_EQ(shortHash.HeldCount(), 200u);
    EXPECT_FALSE(shortHash.Verify(Kegfile::kBuiltInModulus, Kegfile::kBuiltInExponent));
}

}  // namespace
