// The patch-record applier against a plain reference applier written here from the record format
// (InstallerBSDiff.h), on arbitrary records and sources.
//
// Invariants:
//   - PTCApply_BSDiff succeeds exactly when the reference does, and then gives the reference's bytes;
//   - PTCApply on a record that passes its header, size and CRC checks gives the same output as the
//     reference for a difference (type 2 or 4) and the payload itself for a copy (type 1); it
//     succeeds only with the header's size and version, and a difference only on the source (size
//     and CRC-32) its header names.
#include "FuzzSupport.h"

#include "Installer/Source/Engine/InstallerBSDiff.h"
#include "fixtures/PatchRecords.h"

#include <cstring>

namespace {

uint32_t Le32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}

int64_t SignMagnitude(const std::string& bytes, size_t at)
{
    const uint32_t bits = Le32(bytes, at);
    const int64_t magnitude = bits & 0x7FFFFFFF;
    return (bits >> 31) ? -magnitude : magnitude;
}

// A type-4 record's code turned back into the type-2 record it stands for; false when the code
// cannot fill the size its header names.
bool ReferenceExpand(const std::string& record, std::string* out)
{
    if (record.size() < 28) return false;
    const uint64_t wanted = Le32(record, 24);
    if (wanted < 24) return false;
    std::string expanded = record.substr(0, 24);
    expanded[3] = 2;
    size_t in = 28;
    while (expanded.size() < wanted) {
        if (in >= record.size()) return false;
        const uint8_t c = uint8_t(record[in++]);
        const size_t n = (c & 0x7F) + 1;
        if (c & 0x80) {
            if (record.size() - in < n) return false;
            expanded += record.substr(in, n);
            in += n;
        } else {
            expanded.append(n, '\0');
        }
    }
    expanded.resize(wanted);
    *out = expanded;
    return true;
}

// Applies a type-2 record: the control triples in order until the new file is whole, every block
// used up exactly.
bool ReferenceApply(const std::string& record, const std::string& source, uint32_t outputSize, std::string* out)
{
    if (record.size() < 56 || record.compare(24, 8, "BSDIFF40") != 0) return false;
    const int64_t controlLength = SignMagnitude(record, 32), diffLength = SignMagnitude(record, 40);
    if (controlLength < 0 || diffLength < 0 || SignMagnitude(record, 48) != int64_t(outputSize)) return false;
    if (uint64_t(controlLength) + uint64_t(diffLength) > record.size() - 56) return false;
    const std::string control = record.substr(56, size_t(controlLength));
    const std::string diff = record.substr(56 + size_t(controlLength), size_t(diffLength));
    const std::string extra = record.substr(56 + size_t(controlLength) + size_t(diffLength));
    size_t c = 0, d = 0, e = 0;
    int64_t old = 0;
    std::string made;
    while (made.size() < outputSize) {
        if (control.size() - c < 12) return false;
        const int64_t x = SignMagnitude(control, c), y = SignMagnitude(control, c + 4),
                      z = SignMagnitude(control, c + 8);
        c += 12;
        if (x < 0 || uint64_t(x) > outputSize - made.size() || uint64_t(x) > diff.size() - d) return false;
        for (int64_t i = 0; i < x; ++i, ++old) {
            const uint8_t base = (old >= 0 && old < int64_t(source.size())) ? uint8_t(source[size_t(old)]) : 0;
            made += char(uint8_t(diff[d++]) + base);
        }
        if (y < 0 || uint64_t(y) > outputSize - made.size() || uint64_t(y) > extra.size() - e) return false;
        made += extra.substr(e, size_t(y));
        e += size_t(y);
        old += z;
    }
    if (c != control.size() || d != diff.size() || e != extra.size()) return false;
    *out = made;
    return true;
}

bool Reference(const std::string& record, const std::string& source, uint32_t outputSize, std::string* out)
{
    if (record.size() < 32) return false;
    if (record[3] == 4) {
        std::string expanded;
        return ReferenceExpand(record, &expanded) && ReferenceApply(expanded, source, outputSize, out);
    }
    return record[3] == 2 && ReferenceApply(record, source, outputSize, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    const std::string source = in.Sized(8192);
    const std::string record = in.Rest();
    if (record.size() < 24) return 0;
    const uint32_t outputSize = Le32(record, 12);
    if (outputSize > (1u << 20)) return 0;

    std::string expected;
    const bool referenceOk = Reference(record, source, outputSize, &expected);
    std::vector<uint8_t> output(outputSize + 1, 0xA5);
    const bool ok = PTCApply_BSDiff(record.data(), uint32_t(record.size()), output.data(), outputSize, source.data(),
                                    uint32_t(source.size()));
    FUZZ_CHECK(ok == referenceOk, "the applier and the reference agree on whether the record applies");
    FUZZ_CHECK(output[outputSize] == 0xA5, "the applier writes nothing past the output");
    if (ok) {
        FUZZ_CHECK(outputSize == 0 || std::memcmp(output.data(), expected.data(), outputSize) == 0,
                   "the applier gives the reference's bytes");
    }

    if (record[3] == 16) return 0;  // sounds: the Ogg decoder is not this target's
    static PTCOutputBuffer built;   // 4 MiB: kept off the stack
    const OpResult result = GWUpdate::PTCApply("fuzz", source.data(), uint32_t(source.size()), 0, record.data(),
                                               uint32_t(record.size()), built);
    if (result.code >= kResultError) return 0;
    const bool headerOk = uint8_t(record[0]) == 24 && record[1] == 0 && record[2] == 4;
    FUZZ_CHECK(headerOk, "a record applies only with its header's size and version");
    const std::string made(reinterpret_cast<const char*>(built.data), built.size);
    if (record[3] == 1) {
        FUZZ_CHECK(made == record.substr(24, outputSize), "a copy record gives its payload");
        return 0;
    }
    FUZZ_CHECK(Le32(record, 8) == source.size() && Le32(record, 4) == TarnwickTest::Crc32(source),
               "a difference applies only to the source its header names");
    FUZZ_CHECK(made.size() == outputSize, "a difference gives the size its header names");
    if (record.size() > 24) {
        FUZZ_CHECK(referenceOk && made == expected, "an applied difference gives the reference's bytes");
    }
    return 0;
}
