#include "Installer/Source/Engine/InstallerBSDiff.h"

#include <algorithm>
#include <cstring>
#include <memory>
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
constexpr uint32_t kExpandedSizeAt = 24;   // type 4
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

// The most a type-4 record can expand to: its header, and every code byte a run of 128 bytes.
uint64_t LargestExpansion(uint32_t recordSize)
{
    return kPTCHeaderSize + kLongestRun * (uint64_t(recordSize) - kRunLengthCodeAt);
}

// A stretch of a record read front to back in pieces, so that no record is held whole.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to want bytes (want > 0) at the current position, in place; the count made available, 0 at
    // the stretch's end or when the record cannot be read.
    virtual uint32_t Next(uint32_t want, const uint8_t** bytes) = 0;
    // As Next, but a stretch of zero bytes may come as a count with *bytes null, never made.
    virtual uint32_t NextPiece(uint32_t want, const uint8_t** bytes) { return Next(want, bytes); }
    uint64_t Remaining() const { return end_ - position_; }

protected:
    uint64_t position_ = 0;
    uint64_t end_ = 0;
};

constexpr uint32_t kPiece = 0x10000;

// Bytes of the record itself from start to end.
class PlainStream : public ByteStream {
public:
    PlainStream(PTCRecordSource& record, uint64_t start, uint64_t end) : record_(record)
    {
        position_ = start;
        end_ = end;
    }
    uint32_t Next(uint32_t want, const uint8_t** bytes) override
    {
        if (at_ == filled_) {
            const uint32_t n = uint32_t(std::min<uint64_t>(kPiece, Remaining()));
            if (n == 0 || !record_.Read(position_, n, buffer_)) return 0;
            at_ = 0;
            filled_ = n;
        }
        const uint32_t n = std::min(want, filled_ - at_);
        *bytes = buffer_ + at_;
        at_ += n;
        position_ += n;
        return n;
    }

private:
    PTCRecordSource& record_;
    uint8_t buffer_[kPiece];
    uint32_t at_ = 0;
    uint32_t filled_ = 0;
};

// The expansion of a type-4 record from start to end, in the expansion's own offsets (its 24-byte
// header included), decoded from the run-length code as it is needed. The code must fill the
// expansion up to end; a literal run that reaches past the record's end is refused. The code
// before start is walked at the first read, so that a stretch never read (an empty extra block)
// costs no walk of the code in front of it; one that is read is checked there as Decode checks.
class RunLengthStream : public ByteStream {
public:
    RunLengthStream(PTCRecordSource& record, uint64_t start, uint64_t end)
        : code_(record, kRunLengthCodeAt, record.Size())
    {
        position_ = start;
        end_ = end;
        ok_ = start >= kPTCHeaderSize;
        ahead_ = ok_ ? start - kPTCHeaderSize : 0;
    }
    bool ok() const { return ok_; }

    uint32_t Next(uint32_t want, const uint8_t** bytes) override
    {
        if (at_ == filled_ && (!Reach() || !Decode())) return 0;
        const uint32_t n = std::min(want, filled_ - at_);
        *bytes = buffer_ + at_;
        at_ += n;
        position_ += n;
        return n;
    }

    // Literal runs straight from the code, zero runs (one after another) as counts.
    uint32_t NextPiece(uint32_t want, const uint8_t** bytes) override
    {
        if (at_ < filled_) return Next(want, bytes);
        if (!Reach()) return 0;
        const uint32_t limit = uint32_t(std::min<uint64_t>(want, Remaining()));
        if (limit == 0) return 0;
        if (run_ == 0 && StartRun() <= 0) return 0;
        uint32_t n = 0;
        if (literal_) {
            n = code_.Next(std::min(run_, limit), bytes);
            if (n == 0) return 0;
            run_ -= n;
        } else {
            *bytes = nullptr;
            for (;;) {
                const uint32_t take = std::min(run_, limit - n);
                n += take;
                run_ -= take;
                if (n == limit) break;
                const int started = StartRun();
                // The code's end or a bad run is met by the next call, after these zeros.
                if (started <= 0 || literal_) {
                    if (started < 0) {
                        run_ = 0;
                        broken_ = true;
                    }
                    break;
                }
            }
        }
        position_ += n;
        return n;
    }

private:
    // Walks the code up to the stretch's start, once.
    bool Reach()
    {
        if (broken_) return false;
        if (ahead_ == 0) return true;
        const uint64_t count = ahead_;
        ahead_ = 0;
        if (Skip(count)) return true;
        broken_ = true;
        return false;
    }

    // Moves over count bytes of the expansion without making them, checking the code as Decode does.
    bool Skip(uint64_t count)
    {
        while (count > 0) {
            if (run_ == 0 && StartRun() <= 0) return false;
            uint32_t n = uint32_t(std::min<uint64_t>(run_, count));
            if (literal_) {
                const uint8_t* p;
                n = code_.Next(n, &p);
                if (n == 0) return false;
            }
            run_ -= n;
            count -= n;
        }
        return true;
    }

    // Reads the next control byte: 1 when a run begins, 0 at the code's end, -1 for a literal run
    // that reaches past the record's end (refused even where the expansion cuts it).
    int StartRun()
    {
        const uint8_t* c;
        if (code_.Next(1, &c) == 0) return 0;
        run_ = (*c & 0x7Fu) + 1;
        literal_ = (*c & 0x80) != 0;
        return literal_ && run_ > code_.Remaining() ? -1 : 1;
    }

    // Fills the buffer with the next decoded bytes (no further than end).
    bool Decode()
    {
        at_ = filled_ = 0;
        const uint64_t limit = std::min<uint64_t>(kPiece, Remaining());
        while (filled_ < limit) {
            if (run_ == 0) {
                const int started = StartRun();
                if (started == 0) break;
                if (started < 0) return false;
            }
            uint32_t n = uint32_t(std::min<uint64_t>(run_, limit - filled_));
            if (literal_) {
                const uint8_t* p;
                n = code_.Next(n, &p);
                if (n == 0) return false;
                std::memcpy(buffer_ + filled_, p, n);
            } else {
                std::memset(buffer_ + filled_, 0, n);
            }
            filled_ += n;
            run_ -= n;
        }
        return filled_ > 0;
    }

    PlainStream code_;
    uint8_t buffer_[kPiece];
    uint32_t at_ = 0;
    uint32_t filled_ = 0;
    uint32_t run_ = 0;
    uint64_t ahead_ = 0;  // bytes of the expansion before the stretch not yet walked
    bool literal_ = false;
    bool ok_ = false;
    bool broken_ = false;
};

bool ReadExact(ByteStream& stream, uint8_t* into, uint32_t count)
{
    while (count > 0) {
        const uint8_t* p;
        const uint32_t n = stream.Next(count, &p);
        if (n == 0) return false;
        std::memcpy(into, p, n);
        into += n;
        count -= n;
    }
    return true;
}

// The three blocks of a difference, each a stream of its own.
struct DifferenceBlocks {
    std::unique_ptr<ByteStream> control, diff, extra;
    bool ok = false;
};

std::unique_ptr<ByteStream> OpenStretch(PTCRecordSource& record, bool runLength, uint64_t start, uint64_t end, bool* ok)
{
    if (!runLength) return std::unique_ptr<ByteStream>(new PlainStream(record, start, end));
    RunLengthStream* stream = new RunLengthStream(record, start, end);
    *ok = *ok && stream->ok();
    return std::unique_ptr<ByteStream>(stream);
}

// Applies the difference: each output byte is written once, from the diff block plus the source
// byte at the old position, or from the extra block.
bool ApplyDifference(PTCRecordSource& record, bool runLength, uint64_t differenceSize, uint8_t* output,
                     uint32_t outputSize, const uint8_t* source, uint32_t sourceSize)
{
    if (differenceSize < kControlBlockAt) return false;
    uint8_t head[kControlBlockAt - kMagicAt];
    {
        bool ok = true;
        std::unique_ptr<ByteStream> header = OpenStretch(record, runLength, kMagicAt, kControlBlockAt, &ok);
        if (!ok || !ReadExact(*header, head, sizeof head)) return false;
    }
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return false;
    const int64_t controlLength = ReadSignMagnitude(head + (kControlLengthAt - kMagicAt));
    const int64_t diffLength = ReadSignMagnitude(head + (kDiffLengthAt - kMagicAt));
    const int64_t newSize = ReadSignMagnitude(head + (kNewSizeAt - kMagicAt));
    if (controlLength < 0 || diffLength < 0 || newSize != int64_t(outputSize) ||
        uint64_t(controlLength + diffLength) > differenceSize - kControlBlockAt)
        return false;

    const uint64_t controlEnd = kControlBlockAt + uint64_t(controlLength);
    const uint64_t diffEnd = controlEnd + uint64_t(diffLength);
    bool ok = true;
    std::unique_ptr<ByteStream> control = OpenStretch(record, runLength, kControlBlockAt, controlEnd, &ok);
    std::unique_ptr<ByteStream> diff = OpenStretch(record, runLength, controlEnd, diffEnd, &ok);
    std::unique_ptr<ByteStream> extra = OpenStretch(record, runLength, diffEnd, differenceSize, &ok);
    if (!ok) return false;

    int64_t newPos = 0;
    int64_t oldPos = 0;
    while (newPos < newSize) {
        uint8_t triple[kTripleSize];
        if (control->Remaining() < kTripleSize || !ReadExact(*control, triple, kTripleSize)) return false;
        const int64_t x = ReadSignMagnitude(triple);
        const int64_t y = ReadSignMagnitude(triple + 4);
        const int64_t z = ReadSignMagnitude(triple + 8);

        if (x < 0 || newPos + x > newSize || uint64_t(x) > diff->Remaining()) return false;
        for (int64_t done = 0; done < x;) {
            const uint8_t* d;
            const uint32_t n = diff->NextPiece(uint32_t(std::min<int64_t>(x - done, kPiece)), &d);
            if (n == 0) return false;
            uint8_t* out = output + newPos;
            // Only the old positions inside the source add to the diff bytes.
            const int64_t from = std::min<int64_t>(n, std::max<int64_t>(0, -oldPos));
            const int64_t to = std::max<int64_t>(from, std::min<int64_t>(n, int64_t(sourceSize) - oldPos));
            const uint8_t* old = to > from ? source + (oldPos + from) : nullptr;
            if (d == nullptr) {
                // Zero diff bytes: the source bytes as they are.
                std::memset(out, 0, size_t(from));
                if (old != nullptr) std::memcpy(out + from, old, size_t(to - from));
                std::memset(out + to, 0, size_t(n - to));
            } else {
                std::memcpy(out, d, size_t(from));
                for (int64_t i = from; i < to; ++i) out[i] = uint8_t(d[i] + old[i - from]);
                std::memcpy(out + to, d + to, size_t(n - to));
            }
            done += n;
            newPos += n;
            oldPos += n;
        }

        if (y < 0 || newPos + y > newSize || uint64_t(y) > extra->Remaining()) return false;
        if (!ReadExact(*extra, output + newPos, uint32_t(y))) return false;
        newPos += y;
        oldPos += z;
    }
    return control->Remaining() == 0 && diff->Remaining() == 0 && extra->Remaining() == 0;
}

// A record in memory.
class MemoryRecord : public PTCRecordSource {
public:
    MemoryRecord(const void* data, uint32_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    uint32_t Size() const override { return size_; }
    bool Read(uint64_t offset, uint32_t count, void* into) override
    {
        if (offset > size_ || count > size_ - offset) return false;
        std::memcpy(into, data_ + offset, count);
        return true;
    }

private:
    const uint8_t* data_;
    uint32_t size_;
};

// Whether the record can produce outputSize bytes at all, judged from its header fields only, so
// that nothing is allocated for a size a crafted record merely claims. PTCApply_BSDiff decides.
bool OutputSizePlausible(const uint8_t* record, uint32_t recordSize, uint32_t outputSize)
{
    if (recordSize < 32) return false;
    const uint8_t type = record[kTypeAt];
    if (type == kPTCTypeBSDiffRunLength) {
        // The output is the diff and the extra block, which follow the difference's 56 bytes.
        const uint32_t expandedSize = Tarnwick::LoadLE32(record + kExpandedSizeAt);
        return expandedSize <= LargestExpansion(recordSize) && uint64_t(outputSize) + kControlBlockAt <= expandedSize;
    }
    if (recordSize < kControlBlockAt) return false;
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
    if (recordSize < kPTCHeaderSize) return true;
    const uint8_t type = static_cast<const uint8_t*>(record)[kTypeAt];
    return type != kPTCTypeCopy && type != kPTCTypeOgg;
}

bool PTCApply_BSDiff(const void* recordData, uint32_t recordSize, uint8_t* output, uint32_t outputSize,
                     const void* sourceData, uint32_t sourceSize)
{
    MemoryRecord record(recordData, recordSize);
    return PTCApply_BSDiff(record, output, outputSize, sourceData, sourceSize);
}

bool PTCApply_BSDiff(PTCRecordSource& record, uint8_t* output, uint32_t outputSize, const void* sourceData,
                     uint32_t sourceSize)
{
    const uint8_t* source = static_cast<const uint8_t*>(sourceData);
    const uint32_t recordSize = record.Size();
    uint8_t head[kRunLengthCodeAt];
    if (recordSize < 32 || !record.Read(0, sizeof head, head)) return false;
    const uint8_t type = head[kTypeAt];
    if (type == kPTCTypeBSDiffRunLength) {
        const uint32_t expandedSize = Tarnwick::LoadLE32(head + kExpandedSizeAt);
        if (expandedSize < kPTCHeaderSize || expandedSize > LargestExpansion(recordSize)) return false;
        return ApplyDifference(record, true, expandedSize, output, outputSize, source, sourceSize);
    }
    if (type != kPTCTypeBSDiff) return false;
    return ApplyDifference(record, false, recordSize, output, outputSize, source, sourceSize);
}

namespace GWUpdate {

OpResult PTCApply(const char* patchName, const void* source, uint32_t sourceSize, uint32_t sourceCrc,
                  const void* recordData, uint32_t recordSize, PTCOutputBuffer& output)
{
    MemoryRecord record(recordData, recordSize);
    return PTCApply(patchName, source, sourceSize, sourceCrc, record, output);
}

OpResult PTCApply(const char* patchName, const void* source, uint32_t sourceSize, uint32_t sourceCrc,
                  PTCRecordSource& reader, PTCOutputBuffer& output)
{
    const uint32_t recordSize = reader.Size();
    uint8_t record[kControlBlockAt] = {};
    // The fields the checks below read: the header, and the difference's lengths when there are any.
    const uint32_t known = std::min<uint32_t>(recordSize, kControlBlockAt);
    if (!reader.Read(0, known, record)) return Flunked(patchName);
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
        if (recordSize - kPTCHeaderSize < outputSize) return Flunked(patchName);
        output.Allocate(outputSize);
        if (outputSize && !reader.Read(kPTCHeaderSize, outputSize, output.data)) return Flunked(patchName);
        return OpResult();
    }
    if (type == kPTCTypeOgg) {
        // The sound is decoded whole; it is the compressed form, far smaller than what it decodes to.
        std::vector<uint8_t> sound(recordSize - kPTCHeaderSize);
        if (!sound.empty() && !reader.Read(kPTCHeaderSize, uint32_t(sound.size()), sound.data()))
            return Flunked(patchName);
        return InstallerDecompressOgg(sound.data(), uint32_t(sound.size()), output);
    }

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
    if (recordSize == kPTCHeaderSize && outputSize == 0) return OpResult();
    if (type != kPTCTypeBSDiff && type != kPTCTypeBSDiffRunLength)
        return PatchError(patchName,
                          LocalizedFormat("(Unknown flags: %d.) {ContactTechSupport} (GWUpdate::PTCApply)", int(type)));
    if (!OutputSizePlausible(record, recordSize, outputSize)) return Flunked(patchName);
    output.Allocate(outputSize);
    if (!PTCApply_BSDiff(reader, output.data, outputSize, source, sourceSize)) return Flunked(patchName);
    return OpResult();
}

}  // namespace GWUpdate
