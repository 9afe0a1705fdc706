// The compression methods of stored units and the two dispatchers that apply and undo them.
#include "Source/Packages/Kegfile/Compression.h"
#include "Source/Packages/Kegfile/Implode.h"

#include "Source/System/Memory/Memory.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

using Tarnwick::StackBuffer;

namespace {

const uint8_t kKnownMethods = KEG_COMPRESS_SPARSE | KEG_COMPRESS_ZLIB | KEG_COMPRESS_IMPLODE | KEG_COMPRESS_BZIP2;

// Scratch that stays on the stack for sectors of the usual sizes.
typedef StackBuffer<16384> Scratch;

bool Overlaps(const void* a, uint32_t aSize, const void* b, uint32_t bSize)
{
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    return aSize != 0 && bSize != 0 && x < y + bSize && y < x + aSize;
}

// ---- zero runs ----------------------------------------------------------------------------------
//
// A big-endian u32 expanded size, then records: a control byte of 0x80 or more is followed by
// (control & 0x7F) + 1 literal bytes, a smaller one stands for control + 3 zero bytes. Records are
// cut at the expanded size, which lets the encoder end a unit with one short record.

class SparseWriter {
public:
    SparseWriter(uint8_t* output, uint32_t room) : out_(output), room_(room), used_(4) {}

    // A literal record; its control may say more bytes than follow when the expanded size cuts it.
    bool Literals(const uint8_t* bytes, uint32_t count, uint8_t control)
    {
        if (room_ - used_ < 1 + count) return false;
        out_[used_] = control;
        std::memcpy(out_ + used_ + 1, bytes, count);
        used_ += 1 + count;
        return true;
    }
    bool Literals(const uint8_t* bytes, uint32_t count) { return Literals(bytes, count, uint8_t(0x80 | (count - 1))); }
    bool Zeros(uint32_t count)
    {
        if (room_ - used_ < 1) return false;
        out_[used_++] = uint8_t(count - 3);
        return true;
    }
    // A literal stretch: records of 128, and the last 1 to 129 bytes as one record (129 as 1 + 128).
    bool LiteralStretch(const uint8_t* bytes, uint32_t count)
    {
        for (; count > 129; bytes += 128, count -= 128) {
            if (!Literals(bytes, 128)) return false;
        }
        if (count == 129) return Literals(bytes, 1) && Literals(bytes + 1, 128);
        return count == 0 || Literals(bytes, count);
    }
    // A zero run of 3 or more: runs of 130, then one of 3 when 131 to 133 remain, then the rest.
    bool ZeroStretch(uint32_t count)
    {
        for (; count > 133; count -= 130) {
            if (!Zeros(130)) return false;
        }
        if (count >= 131) {
            if (!Zeros(3)) return false;
            count -= 3;
        }
        return Zeros(count);
    }
    uint32_t Used() const { return used_; }

private:
    uint8_t* out_;
    uint32_t room_;
    uint32_t used_;
};

// Start of the first run of at least 3 zero bytes at or after from; size when there is none.
uint32_t FindZeroRun(const uint8_t* input, uint32_t from, uint32_t size)
{
    while (size - from >= 3) {
        const void* zero = std::memchr(input + from, 0, size - from - 2);
        if (zero == nullptr) return size;
        uint32_t at = uint32_t(static_cast<const uint8_t*>(zero) - input);
        if (input[at + 1] == 0 && input[at + 2] == 0) return at;
        from = at + 1;
    }
    return size;
}

void CompressSparse(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize, uint8_t)
{
    const uint32_t room = *outputSize;
    if (room <= 4) return;  // no gain possible
    output[0] = uint8_t(inputSize >> 24);
    output[1] = uint8_t(inputSize >> 16);
    output[2] = uint8_t(inputSize >> 8);
    output[3] = uint8_t(inputSize);

    SparseWriter writer(output, room);
    uint32_t at = 0;
    while (at < inputSize) {
        uint32_t left = inputSize - at;
        if (left < 4) {
            // The last few bytes end the unit with one record that the expanded size cuts.
            bool allZero = true;
            for (uint32_t i = at; i < inputSize; ++i) allZero = allZero && input[i] == 0;
            if (!(allZero ? writer.Zeros(130) : writer.Literals(input + at, left, 0xFF))) return;
            break;
        }
        uint32_t run = FindZeroRun(input, at, inputSize);
        if (!writer.LiteralStretch(input + at, run - at)) return;
        at = run;
        if (at == inputSize) break;
        uint32_t end = at;
        while (end < inputSize && input[end] == 0) ++end;
        if (!writer.ZeroStretch(end - at)) return;
        at = end;
    }
    *outputSize = writer.Used();
}

bool ExpandSparse(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize, bool* roomShort)
{
    if (inputSize < 5) return false;
    const uint32_t size =
        (uint32_t(input[0]) << 24) | (uint32_t(input[1]) << 16) | (uint32_t(input[2]) << 8) | input[3];
    if (size > *outputSize) {
        // No record stands for more than 130 bytes: a larger size is a lie, not a want of room.
        *roomShort = size <= 130ull * (inputSize - 4);
        return false;
    }
    uint32_t in = 4, out = 0;
    while (out < size && in < inputSize) {
        uint8_t control = input[in++];
        uint32_t count = (control & 0x7F) + ((control & 0x80) ? 1u : 3u);
        if (count > size - out) count = size - out;
        if (control & 0x80) {
            // A literal record must be there in full: never read beyond the unit.
            if (count > inputSize - in) return false;
            std::memcpy(output + out, input + in, count);
            in += count;
        } else {
            std::memset(output + out, 0, count);
        }
        out += count;
    }
    // Records that stop short of the expanded size leave bytes undecoded: the unit is damaged.
    if (out != size) return false;
    *outputSize = size;
    return true;
}

// ---- zlib, with its memory from a per-thread arena ------------------------------------------------

// Every zlib call of a thread takes its memory from one 300000-byte block, emptied at the start of
// the call: compressing or expanding a sector normally allocates nothing. Requests that do not fit
// go to the heap. The block is made on the thread's first call and freed when the thread ends.
class ZlibArena {
public:
    static const uint32_t kSize = 300000;

    ~ZlibArena() { Tarnwick::Memory::Free(block_, 0, __FILE__, __LINE__, "ZlibArena"); }

    void Begin()
    {
        if (block_ == nullptr) {
            block_ = static_cast<uint8_t*>(Tarnwick::Memory::Allocate(kSize, 0, __FILE__, __LINE__, "ZlibArena"));
        }
        used_ = 0;
    }

    static voidpf Allocate(voidpf opaque, uInt items, uInt size)
    {
        ZlibArena* arena = static_cast<ZlibArena*>(opaque);
        uint64_t bytes = uint64_t(items) * size;
        // Rounded so that every block keeps the alignment zlib's structures need.
        const uint64_t align = alignof(std::max_align_t);
        bytes = (bytes + align - 1) & ~(align - 1);
        if (bytes <= kSize - arena->used_) {
            void* block = arena->block_ + arena->used_;
            arena->used_ += uint32_t(bytes);
            return block;
        }
        if (bytes > UINT32_MAX) return Z_NULL;
        return Tarnwick::Memory::Allocate(size_t(bytes), 0, __FILE__, __LINE__, "ZlibArena");
    }

    static void Free(voidpf opaque, voidpf block)
    {
        ZlibArena* arena = static_cast<ZlibArena*>(opaque);
        uint8_t* bytes = static_cast<uint8_t*>(block);
        if (bytes >= arena->block_ && bytes < arena->block_ + kSize) return;
        Tarnwick::Memory::Free(block, 0, __FILE__, __LINE__, "ZlibArena");
    }

private:
    uint8_t* block_ = nullptr;
    uint32_t used_ = 0;
};

thread_local ZlibArena tZlibArena;

void PrepareStream(z_stream* stream, const uint8_t* input, uint32_t inputSize, uint8_t* output, uint32_t room)
{
    std::memset(stream, 0, sizeof *stream);
    tZlibArena.Begin();
    stream->zalloc = ZlibArena::Allocate;
    stream->zfree = ZlibArena::Free;
    stream->opaque = &tZlibArena;
    stream->next_in = const_cast<Bytef*>(input);
    stream->avail_in = inputSize;
    stream->next_out = output;
    stream->avail_out = room;
}

// The smallest window that covers the input: 256 bytes and less 8 bits, up to 32 KiB.
int WindowBitsFor(uint32_t inputSize)
{
    int bits = 8;
    while (bits < 15 && inputSize > (1u << bits)) ++bits;
    return bits;
}

void CompressZlib(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize, uint8_t level)
{
    z_stream stream;
    PrepareStream(&stream, input, inputSize, output, *outputSize);
    int zlibLevel = level == 1 ? 9 : level == 2 ? 1 : Z_DEFAULT_COMPRESSION;
    if (deflateInit2(&stream, zlibLevel, Z_DEFLATED, WindowBitsFor(inputSize), 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    int result = deflate(&stream, Z_FINISH);
    if (deflateEnd(&stream) == Z_OK && result == Z_STREAM_END) *outputSize = uint32_t(stream.total_out);
}

bool ExpandZlib(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize, bool* roomShort)
{
    z_stream stream;
    PrepareStream(&stream, input, inputSize, output, *outputSize);
    if (inflateInit(&stream) != Z_OK) return false;
    int result = inflate(&stream, Z_FINISH);
    *roomShort = result == Z_BUF_ERROR && stream.avail_out == 0;
    if (inflateEnd(&stream) != Z_OK || result != Z_STREAM_END) return false;
    *outputSize = uint32_t(stream.total_out);
    return true;
}

// ---- bzip2 ----------------------------------------------------------------------------------------

void CompressBzip2(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize, uint8_t)
{
    unsigned int size = *outputSize;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(output), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(input)), inputSize, 9, 0,
                                 0) == BZ_OK) {
        *outputSize = size;
    }
}

bool ExpandBzip2(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize, bool* roomShort)
{
    unsigned int size = *outputSize;
    const int result =
        BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(output), &size,
                                   const_cast<char*>(reinterpret_cast<const char*>(input)), inputSize, 0, 0);
    if (result != BZ_OK) {
        *roomShort = result == BZ_OUTBUFF_FULL;
        return false;
    }
    *outputSize = size;
    return true;
}

// ---- the method tables ----------------------------------------------------------------------------

// A compression method writes at most *outputSize bytes (its room) and leaves *outputSize as it was
// when it cannot gain; the level byte matters to zlib only.
typedef void (*CompressMethod)(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize,
                               uint8_t level);
// An expansion method writes at most *outputSize bytes and sets it to the size produced; when it
// fails only for want of room it sets *roomShort.
typedef bool (*ExpandMethod)(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize,
                             bool* roomShort);

// Imploding never gains, so a candidate with it is never chosen.
void CompressImplode(uint8_t*, uint32_t* outputSize, const uint8_t*, uint32_t inputSize, uint8_t)
{
    *outputSize = inputSize;
}

// In the order the methods are applied; expansion walks the table backwards.
const struct {
    uint8_t mask;
    CompressMethod compress;
    ExpandMethod expand;
} kMethods[] = {
    {KEG_COMPRESS_SPARSE, CompressSparse, ExpandSparse},
    {KEG_COMPRESS_ZLIB, CompressZlib, ExpandZlib},
    {KEG_COMPRESS_IMPLODE, CompressImplode, Implode::Decode},
    {KEG_COMPRESS_BZIP2, CompressBzip2, ExpandBzip2},
};
const uint32_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

uint32_t CountMethods(uint8_t mask)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < kMethodCount; ++i) count += (mask & kMethods[i].mask) != 0;
    return count;
}

void MoveBytes(uint8_t* to, const uint8_t* from, uint32_t count)
{
    if (to != from && count != 0) std::memmove(to, from, count);
}

// Runs the methods of one candidate, the result landing after the mask byte of unit (room: the
// input size). Intermediate results go to spare. The size of the unit, or 0 when a step fails
// to save 2 bytes.
uint32_t TryCandidate(const KFileCompressionMethod& candidate, uint8_t mask, const uint8_t* input, uint32_t inputSize,
                      uint8_t* unit, uint8_t* spare)
{
    const uint32_t steps = CountMethods(mask);
    // Destinations alternate so that the last step writes into the unit.
    uint8_t* destination = (steps % 2 == 1) ? unit + 1 : spare;
    const uint8_t* source = input;
    uint32_t sourceSize = inputSize;
    for (uint32_t i = 0; i < kMethodCount; ++i) {
        if (!(mask & kMethods[i].mask)) continue;
        if (sourceSize <= 2) return 0;
        const uint32_t room = sourceSize - 1;
        uint32_t size = room;
        kMethods[i].compress(destination, &size, source, sourceSize, candidate.level);
        if (size >= room) return 0;
        source = destination;
        sourceSize = size;
        destination = destination == spare ? unit + 1 : spare;
    }
    unit[0] = mask;
    return 1 + sourceSize;
}

// Expands one unit into room bytes of output; expected is the size the unit's record claims, which
// tells a raw unit (as long as its claim) from a compressed one. *roomShort is set when the unit
// failed only because its expansion would pass the room.
bool Expand(uint8_t* out, uint32_t room, uint32_t expected, const uint8_t* in, uint32_t inputSize, uint32_t* produced,
            bool* roomShort)
{
    *roomShort = false;
    if (inputSize == expected) {
        if (inputSize > room) return !(*roomShort = true);
        MoveBytes(out, in, inputSize);
        *produced = inputSize;
        return true;
    }
    if (inputSize == 0) return false;
    const uint8_t mask = in[0];
    if (mask & ~kKnownMethods) return false;

    const uint8_t* source = in + 1;
    uint32_t sourceSize = inputSize - 1;
    const uint32_t steps = CountMethods(mask);
    if (steps == 0) {
        if (sourceSize > room) {
            *roomShort = sourceSize <= expected;
            return false;
        }
        MoveBytes(out, source, sourceSize);
        *produced = sourceSize;
        return true;
    }

    // Steps alternate between the output and the scratch so that none writes over its own input;
    // the first goes to the scratch when the caller's input lies in the output.
    const bool overlap = Overlaps(out, room, in, inputSize);
    Scratch scratch;
    if (steps > 1 || overlap) scratch.Allocate(room);
    uint8_t* destination = (!overlap && steps % 2 == 1) ? out : scratch.data;
    for (uint32_t i = kMethodCount; i-- > 0;) {
        if (!(mask & kMethods[i].mask)) continue;
        uint32_t size = room;
        if (!kMethods[i].expand(destination, &size, source, sourceSize, roomShort)) return false;
        source = destination;
        sourceSize = size;
        destination = destination == out ? scratch.data : out;
    }
    MoveBytes(out, source, sourceSize);
    *produced = sourceSize;
    return true;
}

// Room tried first for a unit whose expansion is not yet known; it doubles while that is short.
constexpr uint32_t kFirstRoom = 256u << 10;

}  // namespace

bool DecompressBuffer(void* output, uint32_t* outputSize, const void* input, uint32_t inputSize)
{
    bool roomShort = false;
    return Expand(static_cast<uint8_t*>(output), *outputSize, *outputSize, static_cast<const uint8_t*>(input),
                  inputSize, outputSize, &roomShort);
}

bool DecompressClaimed(Tarnwick::ByteArray* output, uint32_t expectedSize, const void* input, uint32_t inputSize,
                       bool imploded)
{
    const uint8_t* in = static_cast<const uint8_t*>(input);
    output->SetSize(0);
    if (expectedSize == 0) return inputSize == 0;
    uint64_t room = std::min<uint64_t>(expectedSize, std::max<uint64_t>(kFirstRoom, 8ull * inputSize));
    for (;;) {
        // What a short try produced is of no use: the next one starts afresh in a larger block.
        output->SetSize(0);
        if (!output->TrySetSize(uint32_t(room))) return false;
        uint32_t produced = uint32_t(room);
        bool roomShort = false;
        const bool ok = imploded
                            ? Implode::Decode(output->data, &produced, in, inputSize, &roomShort)
                            : Expand(output->data, uint32_t(room), expectedSize, in, inputSize, &produced, &roomShort);
        if (ok) {
            // A unit that expands to less than its claim is damaged as surely as one that fails.
            if (produced == expectedSize) return true;
            output->SetSize(0);
            return false;
        }
        if (!roomShort || room >= expectedSize) {
            output->SetSize(0);
            return false;
        }
        room = std::min<uint64_t>(expectedSize, 2 * room);
    }
}

bool CompressBuffer(void* output, uint32_t* outputSize, bool* wantsChecksum, const void* input, uint32_t inputSize,
                    uint32_t candidateCount, const KFileCompressionMethod* candidates)
{
    uint8_t* out = static_cast<uint8_t*>(output);
    const uint8_t* in = static_cast<const uint8_t*>(input);
    if (*outputSize < inputSize) return false;

    // The units of two candidates are kept at once when there are several; a candidate of several
    // methods needs room for its intermediate results; input in the output means building the units
    // elsewhere. Each area holds the input's size and stays on the stack for sectors of usual sizes.
    const bool overlap = Overlaps(out, inputSize, in, inputSize);
    bool severalSteps = false;
    for (uint32_t i = 0; i < candidateCount; ++i) severalSteps = severalSteps || CountMethods(candidates[i].mask) > 1;
    const bool canGain = inputSize > 2;
    Scratch intermediateArea, unitArea, otherArea;
    auto area = [&](Scratch& scratch, bool needed) -> uint8_t* {
        if (!needed || !canGain) return nullptr;
        scratch.Allocate(inputSize);
        return scratch.data;
    };
    uint8_t* intermediate = area(intermediateArea, severalSteps);
    uint8_t* unit = overlap ? area(unitArea, true) : out;
    uint8_t* other = area(otherArea, candidateCount > 1);

    const uint8_t* best = nullptr;
    uint32_t bestSize = inputSize;
    uint8_t bestMask = 0;
    for (uint32_t i = 0; canGain && i < candidateCount; ++i) {
        const uint8_t mask = candidates[i].mask & kKnownMethods;
        if (mask == 0) continue;
        uint32_t size = TryCandidate(candidates[i], mask, in, inputSize, unit, intermediate);
        if (size != 0 && size <= bestSize) {
            // The winner stays where it is; the next candidate is built in the other area.
            best = unit;
            bestSize = size;
            bestMask = mask;
            unit = other;
            other = const_cast<uint8_t*>(best);
        }
    }

    if (best == nullptr) {
        MoveBytes(out, in, inputSize);
        *outputSize = inputSize;
        *wantsChecksum = true;
        return true;
    }
    MoveBytes(out, best, bestSize);
    *outputSize = bestSize;
    *wantsChecksum = (bestMask & ~(KEG_COMPRESS_ZLIB | KEG_COMPRESS_BZIP2)) != 0;
    return true;
}

bool DecompressImploded(void* output, uint32_t* outputSize, const void* input, uint32_t inputSize)
{
    uint8_t* out = static_cast<uint8_t*>(output);
    const uint8_t* in = static_cast<const uint8_t*>(input);
    // A unit read into its own place in the output is decoded from a copy, so that the output
    // never overtakes input not yet read.
    if (Overlaps(out, *outputSize, in, inputSize)) {
        Scratch copy(inputSize);
        std::memcpy(copy.data, in, inputSize);
        return Implode::Decode(out, outputSize, copy.data, inputSize);
    }
    return Implode::Decode(out, outputSize, in, inputSize);
}
