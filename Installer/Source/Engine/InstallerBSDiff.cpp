#include "Installer/Source/Engine/InstallerBSDiff.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Source/System/ByteOrder/ByteOrder.h"
#include "Source/System/Time/Time.h"

namespace {

// Offsets in the header and in a difference.
constexpr uint32_t kHeaderSizeAt = 0;
constexpr uint32_t kVersionAt = 2;
constexpr uint32_t kTypeAt = 3;
constexpr uint32_t kSourceCrcAt = 4;
constexpr uint32_t kSourceSizeAt = 8;
constexpr uint32_t kOutputSizeAt = 12;
constexpr uint32_t kExpandedSizeAt = 24;  // type 4
constexpr uint32_t kRunLengthCodeAt = 28;  // type 4
constexpr uint32_t kMagicAt = 24;
constexpr uint32_t kControlLengthAt = 32;
constexpr uint32_t kDiffLengthAt = 40;
constexpr uint32_t kNewSizeAt = 48;
constexpr uint32_t kControlBlockAt = 56;
constexpr uint32_t kTripleSize = 12;
constexpr char kMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
// The most bytes one control byte of the run-length code stands for.
constexpr uint64_t kLongestRun = 128;

// Bit 31 the sign, bits 0 to 30 the magnitude.
int64_t ReadSignMagnitude(const uint8_t* p)
{
    const uint32_t bits = Tarnwick::LoadLE32(p);
    const int64_t magnitude = bits & 0x7FFFFFFFu;
    return (bits & 0x80000000u) ? -magnitude : magnitude;
}

// The difference of a type-2 record (or of an expanded type-4 record, whatever its type byte).
bool ApplyDifference(const uint8_t* record, uint64_t recordSize, uint8_t* output, uint32_t outputSize,
                     const uint8_t* source, uint32_t sourceSize)
{
    if (recordSize < kControlBlockAt || std::memcmp(record + kMagicAt, kMagic, sizeof kMagic) != 0)
        return false;
    const int64_t controlLength = ReadSignMagnitude(record + kControlLengthAt);
    const int64_t diffLength = ReadSignMagnitude(record + kDiffLengthAt);
    const int64_t newSize = ReadSignMagnitude(record + kNewSizeAt);
    if (controlLength < 0 || diffLength < 0 || newSize != int64_t(outputSize) ||
        uint64_t(controlLength + diffLength) > recordSize - kControlBlockAt)
        return false;

    const uint64_t controlEnd = kControlBlockAt + uint64_t(controlLength);
    const uint64_t diffEnd = controlEnd + uint64_t(diffLength);
    uint64_t control = kControlBlockAt;
    uint64_t diff = controlEnd;
    uint64_t extra = diffEnd;
    int64_t newPos = 0;
    int64_t oldPos = 0;
    while (newPos < newSize) {
        if (control + kTripleSize > controlEnd)
            return false;
        const int64_t x = ReadSignMagnitude(record + control);
        const int64_t y = ReadSignMagnitude(record + control + 4);
        const int64_t z = ReadSignMagnitude(record + control + 8);
        control += kTripleSize;

        if (x < 0 || newPos + x > newSize || diff + uint64_t(x) > diffEnd)
            return false;
        uint8_t* out = output + newPos;
        std::memcpy(out, record + diff, size_t(x));
        // Only the old positions inside the source add to the diff bytes.
        const int64_t from = std::max<int64_t>(0, -oldPos);
        const int64_t to = std::min<int64_t>(x, int64_t(sourceSize) - oldPos);
        for (int64_t i = from; i < to; ++i)
            out[i] = uint8_t(out[i] + source[oldPos + i]);
        diff += uint64_t(x);
        newPos += x;
        oldPos += x;

        if (y < 0 || newPos + y > newSize || extra + uint64_t(y) > recordSize)
            return false;
        std::memcpy(output + newPos, record + extra, size_t(y));
        extra += uint64_t(y);
        newPos += y;
        oldPos += z;
    }
    return control == controlEnd && diff == diffEnd && extra == recordSize;
}

// The most a type-4 record can expand to: its header, and every code byte a run of 128 bytes.
uint64_t LargestExpansion(uint32_t recordSize)
{
    return kPTCHeaderSize + kLongestRun * (uint64_t(recordSize) - kRunLengthCodeAt);
}

// Expands a type-4 record into a type-2 record of the size its header names. The code must fill
// that size exactly or more (what lies beyond is cut); a code that ends early or whose literal run
// reaches past the record's end is refused.
bool ExpandRunLength(const uint8_t* record, uint32_t recordSize, std::vector<uint8_t>* expanded)
{
    const uint32_t expandedSize = Tarnwick::LoadLE32(record + kExpandedSizeAt);
    if (expandedSize < kPTCHeaderSize || expandedSize > LargestExpansion(recordSize))
        return false;
    expanded->resize(expandedSize);
    uint8_t* out = expanded->data();
    std::memcpy(out, record, kPTCHeaderSize);
    out[kTypeAt] = kPTCTypeBSDiff;

    uint32_t at = kPTCHeaderSize;
    uint32_t in = kRunLengthCodeAt;
    while (at < expandedSize && in < recordSize) {
        const uint8_t c = record[in++];
        const uint32_t n = (c & 0x7Fu) + 1;
        const uint32_t kept = std::min(n, expandedSize - at);
        if (c & 0x80) {
            if (n > recordSize - in)
                return false;
            std::memcpy(out + at, record + in, kept);
            in += n;
        } else {
            std::memset(out + at, 0, kept);
        }
        at += kept;
    }
    return at == expandedSize;
}

// Whether the record can produce outputSize bytes at all, judged from its header fields only, so
// that nothing is allocated for a size a crafted record merely claims. PTCApply_BSDiff decides.
bool OutputSizePlausible(const uint8_t* record, uint32_t recordSize, uint32_t outputSize)
{
    if (recordSize < 32)
        return false;
    const uint8_t type = record[kTypeAt];
    if (type == kPTCTypeBSDiffRunLength) {
        // The output is the diff and the extra block, which follow the difference's 56 bytes.
        const uint32_t expandedSize = Tarnwick::LoadLE32(record + kExpandedSizeAt);
        return expandedSize <= LargestExpansion(recordSize) && uint64_t(outputSize) + kControlBlockAt <= expandedSize;
    }
    if (recordSize < kControlBlockAt)
        return false;
    // Every output byte comes from the diff block or the extra block, each used up exactly.
    const int64_t controlLength = ReadSignMagnitude(record + kControlLengthAt);
    const int64_t diffLength = ReadSignMagnitude(record + kDiffLengthAt);
    if (controlLength < 0 || diffLength < 0 || uint64_t(controlLength + diffLength) > recordSize - kControlBlockAt)
        return false;
    return uint64_t(outputSize) == recordSize - kControlBlockAt - uint64_t(controlLength);
}

OpResult PatchError(const char* patchName, const std::string& detail)
{
    return OpResult(kResultError, LocalizedFormat("{ErrorApplyingPatch%s} ", patchName) + detail);
}

OpResult Flunked(const char* patchName)
{
    return PatchError(patchName,
                      LocalizedFormat("(PTCApply_BSDiff flunked.) {ContactTechSupport} (GWUpdate::PTCApply)"));
}

}  // namespace

bool PTCNeedsSource(const void* record, uint32_t recordSize)
{
    if (recordSize < kPTCHeaderSize)
        return true;
    const uint8_t type = static_cast<const uint8_t*>(record)[kTypeAt];
    return type != kPTCTypeCopy && type != kPTCTypeOgg;
}

bool PTCApply_BSDiff(const void* recordData, uint32_t recordSize, uint8_t* output, uint32_t outputSize,
                     const void* sourceData, uint32_t sourceSize)
{
    const uint8_t* record = static_cast<const uint8_t*>(recordData);
    const uint8_t* source = static_cast<const uint8_t*>(sourceData);
    if (recordSize < 32)
        return false;
    const uint8_t type = record[kTypeAt];
    if (type == kPTCTypeBSDiffRunLength) {
        std::vector<uint8_t> expanded;
        if (!ExpandRunLength(record, recordSize, &expanded))
            return false;
        return ApplyDifference(expanded.data(), expanded.size(), output, outputSize, source, sourceSize);
    }
    if (type != kPTCTypeBSDiff)
        return false;
    return ApplyDifference(record, recordSize, output, outputSize, source, sourceSize);
}

namespace GWUpdate {

OpResult PTCApply(const char* patchName, const void* source, uint32_t sourceSize, uint32_t sourceCrc,
                  const void* recordData, uint32_t recordSize, PTCOutputBuffer& output)
{
    const uint8_t* record = static_cast<const uint8_t*>(recordData);
    if (recordSize < kPTCHeaderSize) {
        // Too short for its header: say how long the header is and which version it has, if any.
        const int version = recordSize > kVersionAt ? record[kVersionAt] : 0;
        return PatchError(patchName, LocalizedFormat("(Invalid header: size %d, version %d.) {ContactTechSupport} "
                                                     "(GWUpdate::PTCApply)",
                                                     int(recordSize), version));
    }
    const uint16_t headerSize = Tarnwick::LoadLE16(record + kHeaderSizeAt);
    const uint8_t version = record[kVersionAt];
    if (headerSize != kPTCHeaderSize || version != kPTCVersion)
        return PatchError(patchName, LocalizedFormat("(Invalid header: size %d, version %d.) {ContactTechSupport} "
                                                     "(GWUpdate::PTCApply)",
                                                     int16_t(headerSize), int(version)));

    const uint8_t type = record[kTypeAt];
    const uint32_t expectedCrc = Tarnwick::LoadLE32(record + kSourceCrcAt);
    const uint32_t expectedSourceSize = Tarnwick::LoadLE32(record + kSourceSizeAt);
    const uint32_t outputSize = Tarnwick::LoadLE32(record + kOutputSizeAt);
    output.Allocate(0);

    if (type == kPTCTypeCopy) {
        if (recordSize - kPTCHeaderSize < outputSize)
            return Flunked(patchName);
        output.Allocate(outputSize);
        if (outputSize)
            std::memcpy(output.data, record + kPTCHeaderSize, outputSize);
        return OpResult();
    }
    if (type == kPTCTypeOgg)
        return InstallerDecompressOgg(record + kPTCHeaderSize, recordSize - kPTCHeaderSize, output);

    if (expectedSourceSize != sourceSize)
        return PatchError(patchName, LocalizedFormat("(Invalid source file size: expected %d, actual %d.) "
                                                     "{ContactTechSupport} (GWUpdate::PTCApply)",
                                                     expectedSourceSize, sourceSize));
    const uint32_t actualCrc = sourceCrc != 0 ? sourceCrc : Tarnwick::CalculateCrc32(source, sourceSize, 0);
    if (actualCrc != expectedCrc)
        return PatchError(patchName, LocalizedFormat("(CRC mismatch: expected 0x%08x, actual 0x%08x.) "
                                                     "{ContactTechSupport} (GWUpdate::PTCApply)",
                                                     expectedCrc, actualCrc));

    // A bare header carries no difference: it can stand only for an empty new file, since
    // anything else would leave the output's bytes undefined.
    if (recordSize == kPTCHeaderSize && outputSize == 0)
        return OpResult();
    if (type != kPTCTypeBSDiff && type != kPTCTypeBSDiffRunLength)
        return PatchError(patchName, LocalizedFormat("(Unknown flags: %d.) {ContactTechSupport} (GWUpdate::PTCApply)",
                                                     int(type)));
    if (!OutputSizePlausible(record, recordSize, outputSize))
        return Flunked(patchName);
    output.Allocate(outputSize);
    if (!PTCApply_BSDiff(record, recordSize, output.data, outputSize, source, sourceSize))
        return Flunked(patchName);
    return OpResult();
}

}  // namespace GWUpdate
