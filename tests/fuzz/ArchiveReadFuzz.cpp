// An archive opened from memory: the header search, the tables, the listfile, the strong signature,
// and every listed file opened and read whole, streamed and loaded.
//
// Invariants:
//   - the signature check answers one of its three results, and true exactly with "strong signature
//     ok" (the fixtures' signing key is the default key, so signed seeds check good);
//   - a file that opens reads at most its size, a read to its end gives exactly its size, and reading
//     it again gives the same bytes;
//   - loading a file gives the same bytes as streaming it, with the extra zero bytes after them;
//   - the enumeration ends, its names are terminated, and a file that opens is located there;
//   - reading never writes: the archive's bytes are as they were after it is closed.
#include "FuzzSupport.h"

#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KFileEnumerator.h"
#include "Source/Packages/Kegfile/KFileSignature.h"
#include "Streams/MemoryUnit.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/SignedArchive.h"

#include <cstring>

namespace {

using StreamsTest::MemoryUnit;

// The whole file streamed in pieces of the given size; false when a read fails before the end.
bool Stream(KFileFileHandle file, uint32_t size, uint32_t piece, std::string* out)
{
    std::string bytes;
    std::vector<char> buffer(piece);
    for (;;) {
        uint32_t got = 0;
        if (!KFileReadFile(file, buffer.data(), piece, &got)) return false;
        FUZZ_CHECK(got <= piece, "a read gives at most what it asked for");
        bytes.append(buffer.data(), got);
        FUZZ_CHECK(bytes.size() <= size, "a file reads at most its size");
        if (got < piece) break;
    }
    *out = bytes;
    return true;
}

void CheckFile(KFileArchiveHandle archive, const std::string& name)
{
    KFileArchiveHandle where = nullptr;
    const uint32_t location = KFileLocateFile(archive, name.c_str(), 0, &where);
    FUZZ_CHECK(location == KFILE_LOCATION_NONE || location == KFILE_LOCATION_STORED,
               "a name of a memory archive is stored there or nowhere");
    KFileFileHandle file = nullptr;
    if (KFileOpenFileEx(archive, name.c_str(), 0, &file) != 1) return;
    FUZZ_CHECK(location == KFILE_LOCATION_STORED && where == archive, "a file that opens is located in its archive");
    const uint32_t size = KFileGetFileSize(file);
    FUZZ_CHECK(size != 0xFFFFFFFFu, "an open file has a size");
    std::string first;
    const bool streamed = size <= (1u << 24) && Stream(file, size, 4096, &first);
    KFileCloseFile(file);
    if (streamed) {
        FUZZ_CHECK(first.size() == size, "a read to the end gives exactly the file's size");
        KFileFileHandle again = nullptr;
        FUZZ_CHECK(KFileOpenFileEx(archive, name.c_str(), 0, &again) == 1, "a file that opened opens again");
        std::string second;
        FUZZ_CHECK(Stream(again, size, 1000, &second) && second == first, "a file reads the same twice");
        KFileCloseFile(again);
    }
    void* loaded = nullptr;
    uint32_t loadedSize = 0;
    if (KFileLoadFile(archive, name.c_str(), &loaded, &loadedSize, 2, 0)) {
        FUZZ_CHECK(loadedSize == size, "a loaded file has the file's size");
        const char* bytes = static_cast<const char*>(loaded);
        FUZZ_CHECK(bytes[loadedSize] == 0 && bytes[loadedSize + 1] == 0, "a loaded file ends with its extra zeros");
        FUZZ_CHECK(!streamed || std::memcmp(bytes, first.data(), size) == 0, "loading and streaming agree");
        KFileUnloadFile(loaded);
    }
}

// Kept for the whole process and never destroyed: the library's own key goes at exit first.
TarnwickTest::DefaultKeyForTest* gKey = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The fixtures sign with a key of their own, the same every run; make it the default key.
    const std::string path = Fuzz::ScratchFolder() + "/signed.keg";
    FUZZ_CHECK(TarnwickTest::MakeArchive(path, {{"a", "a"}}), "the key's sample archive is made");
    const std::string key = TarnwickTest::SignArchiveFile(path, "");
    FUZZ_CHECK(!key.empty(), "the fixtures sign an archive");
    gKey = new TarnwickTest::DefaultKeyForTest(key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> image(data, data + size);
    MemoryUnit* unit = MemoryUnit::Create(image);
    KFileArchiveHandle archive = nullptr;
    if (KFileOpenArchiveUnit(unit, "fuzz", 0, 0, &archive)) {
        uint32_t result = 99;
        const bool authentic = KFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, nullptr);
        FUZZ_CHECK(result == KFILE_AUTH_NONE || result == KFILE_AUTH_BAD_SIGNATURE ||
                       result == KFILE_AUTH_STRONG_SIGNATURE_OK,
                   "the signature check gives one of its results");
        FUZZ_CHECK(authentic == (result == KFILE_AUTH_STRONG_SIGNATURE_OK), "true exactly with a good signature");

        std::vector<std::string> names;
        KFileEnumeratorHandle enumerator = nullptr;
        if (KFileOpenArchiveEnumerator(archive, "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES, &enumerator)) {
            char buffer[1100];
            for (int n = 0;; ++n) {
                FUZZ_CHECK(n < 100000, "an enumeration ends");
                const uint32_t kind = KFileEnumerate(enumerator, buffer, sizeof buffer);
                if (kind != KFILE_ENUM_FILE) break;
                FUZZ_CHECK(std::memchr(buffer, 0, sizeof buffer) != nullptr, "an enumerated name is terminated");
                if (names.size() < 64) names.push_back(buffer);
            }
            KFileCloseEnumerator(enumerator);
        }
        for (const std::string& name : names) CheckFile(archive, name);
        CheckFile(archive, "(listfile)");
        KFileCloseArchive(archive);
    }
    FUZZ_CHECK(unit->data == image, "reading an archive never writes to it");
    IOUnit::Release(unit);
    return 0;
}
