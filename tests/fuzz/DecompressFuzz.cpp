// The unit decoders (every method and the masks that combine them, and the whole-unit implode
// form) on arbitrary units, and the compressor's round trip on arbitrary contents.
//
// Invariants:
//   - a decode never produces more than the room it is given;
//   - decoding into a separate buffer and in place (the unit at the tail of its own output, as the
//     sector reader does) agree: both fail, or both give the same bytes;
//   - a compressed unit is never longer than its contents and decodes back to them exactly;
//   - a unit that came out as long as its contents is the contents themselves (stored raw);
//   - a compressed unit wants a checksum unless its methods are zlib or bzip2 alone, which check
//     their own data; a raw unit always wants one;
//   - compressing in place gives the same unit as compressing into a separate buffer.
#include "FuzzSupport.h"

#include "Source/Packages/Kegfile/Compression.h"

#include <cstring>
#include <vector>

namespace {

typedef bool (*Decoder)(void*, uint32_t*, const void*, uint32_t);

void CheckDecoder(Decoder decode, uint32_t room, const std::string& unit)
{
    const uint32_t unitSize = uint32_t(unit.size());
    std::vector<uint8_t> separate(room + 1, 0xA5);
    uint32_t separateSize = room;
    const bool separateOk = decode(separate.data(), &separateSize, unit.data(), unitSize);
    if (separateOk) {
        FUZZ_CHECK(separateSize <= room, "a decode stays within its room");
        FUZZ_CHECK(separate[room] == 0xA5, "a decode writes nothing past its room");
    }
    if (unitSize > room) return;
    // In place: the unit sits at the tail of the output it expands into.
    std::vector<uint8_t> inPlace(room + 1, 0xA5);
    std::memcpy(inPlace.data() + room - unitSize, unit.data(), unitSize);
    uint32_t inPlaceSize = room;
    const bool inPlaceOk = decode(inPlace.data(), &inPlaceSize, inPlace.data() + room - unitSize, unitSize);
    FUZZ_CHECK(inPlaceOk == separateOk, "in place and separate decodes agree on success");
    if (separateOk) {
        FUZZ_CHECK(inPlaceSize == separateSize, "in place and separate decodes give the same size");
        FUZZ_CHECK(std::memcmp(inPlace.data(), separate.data(), separateSize) == 0,
                   "in place and separate decodes give the same bytes");
    }
}

void CheckRoundTrip(Fuzz::Input& in)
{
    static const uint8_t kMethods[] = {KEG_COMPRESS_SPARSE, KEG_COMPRESS_ZLIB, KEG_COMPRESS_IMPLODE,
                                       KEG_COMPRESS_BZIP2};
    std::vector<KFileCompressionMethod> candidates(1 + in.Byte() % 3);
    for (KFileCompressionMethod& candidate : candidates) {
        const uint8_t bits = in.Byte();
        candidate.mask = 0;
        for (int i = 0; i < 4; ++i) {
            if (bits & (1 << i)) candidate.mask |= kMethods[i];
        }
        candidate.level = in.Byte() % 4;
    }
    const std::string contents = in.Rest();
    const uint32_t size = uint32_t(contents.size());
    if (size == 0) return;

    std::vector<uint8_t> unit(size + 1, 0xA5);
    uint32_t unitSize = size;
    bool wantsChecksum = false;
    FUZZ_CHECK(CompressBuffer(unit.data(), &unitSize, &wantsChecksum, contents.data(), size,
                              uint32_t(candidates.size()), candidates.data()),
               "compression into room of the contents' size succeeds");
    FUZZ_CHECK(unitSize <= size, "a compressed unit is never longer than its contents");
    FUZZ_CHECK(unit[size] == 0xA5, "compression writes nothing past its room");
    if (unitSize == size) {
        FUZZ_CHECK(std::memcmp(unit.data(), contents.data(), size) == 0, "a unit of full length is the contents");
        FUZZ_CHECK(wantsChecksum, "a raw unit wants a checksum");
    } else {
        const bool selfChecking = (unit[0] & ~(KEG_COMPRESS_ZLIB | KEG_COMPRESS_BZIP2)) == 0;
        FUZZ_CHECK(wantsChecksum == !selfChecking, "the checksum is wanted unless zlib or bzip2 alone check the data");
        std::vector<uint8_t> back(size);
        uint32_t backSize = size;
        FUZZ_CHECK(DecompressBuffer(back.data(), &backSize, unit.data(), unitSize), "a compressed unit decodes");
        FUZZ_CHECK(backSize == size && std::memcmp(back.data(), contents.data(), size) == 0,
                   "a compressed unit decodes to its contents");
    }

    std::vector<uint8_t> inPlace(contents.begin(), contents.end());
    uint32_t inPlaceSize = size;
    bool inPlaceWants = false;
    FUZZ_CHECK(CompressBuffer(inPlace.data(), &inPlaceSize, &inPlaceWants, inPlace.data(), size,
                              uint32_t(candidates.size()), candidates.data()),
               "compression in place succeeds");
    FUZZ_CHECK(inPlaceSize == unitSize && inPlaceWants == wantsChecksum &&
                   std::memcmp(inPlace.data(), unit.data(), unitSize) == 0,
               "compression in place gives the same unit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    const uint8_t mode = in.Byte();
    switch (mode % 3) {
    case 0: {
        const uint32_t room = in.U16() % 32768;
        CheckDecoder(&DecompressBuffer, room, in.Rest());
        break;
    }
    case 1: {
        const uint32_t room = in.U16() % 32768;
        CheckDecoder(&DecompressImploded, room, in.Rest());
        break;
    }
    default: CheckRoundTrip(in); break;
    }
    return 0;
}
