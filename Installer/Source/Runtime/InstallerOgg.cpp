#include "Installer/Source/Runtime/InstallerOgg.h"

#include <tremor/ivorbisfile.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Source/Packages/Kegfile/KegFormat.h"

namespace {

constexpr uint32_t kReadBytes = 8192;

// The Ogg bytes as the decoder's data source. The memory belongs to the caller.
struct MemorySource {
    const uint8_t* data;
    uint32_t size;
    uint32_t position;
};

// fread's contract: whole items only, the number of items copied. The decoder reads with an item
// size of 1, so that is also the number of bytes.
size_t ReadSource(void* destination, size_t itemSize, size_t itemCount, void* opaque)
{
    MemorySource* source = static_cast<MemorySource*>(opaque);
    if (itemSize == 0 || itemCount == 0) return 0;
    const size_t left = source->size - source->position;
    const size_t items = std::min(itemCount, left / itemSize);
    const size_t bytes = items * itemSize;
    if (bytes != 0) std::memcpy(destination, source->data + source->position, bytes);
    source->position += uint32_t(bytes);
    return items;
}

// Positions stay within [0, size]; anything else fails and leaves the position where it was.
int SeekSource(void* opaque, ogg_int64_t offset, int whence)
{
    MemorySource* source = static_cast<MemorySource*>(opaque);
    int64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = source->position; break;
    case SEEK_END: base = source->size; break;
    default: return 0;
    }
    if (offset < -base || offset > int64_t(source->size) - base) return -1;
    source->position = uint32_t(base + offset);
    return 0;
}

int CloseSource(void*) { return 0; }

long TellSource(void* opaque) { return long(static_cast<MemorySource*>(opaque)->position); }

// One read's worth of samples, tagged with the format of the stream it came from.
struct Piece {
    int32_t rate;
    int32_t channels;
    Tarnwick::ByteArray samples;
};

OpResult Failure(const std::string& text) { return OpResult(kResultError, text); }

void WriteHeader(uint8_t* out, uint32_t sampleBytes, int32_t rate, int32_t channels)
{
    using Kegfile::StoreLE16;
    using Kegfile::StoreLE32;
    std::memcpy(out + 0, "RIFF", 4);
    StoreLE32(out + 4, sampleBytes + 36);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    StoreLE32(out + 16, 16);
    StoreLE16(out + 20, 1);
    StoreLE16(out + 22, uint16_t(channels));
    StoreLE32(out + 24, uint32_t(rate));
    StoreLE32(out + 28, uint32_t(rate) * uint32_t(channels) * 2);
    StoreLE16(out + 32, uint16_t(channels * 2));
    StoreLE16(out + 34, 16);
    std::memcpy(out + 36, "data", 4);
    StoreLE32(out + 40, sampleBytes);
}

// The decoder hands out samples in the machine's order; WAV files keep them little-endian.
void ToLittleEndianSamples(uint8_t* samples, uint32_t bytes)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (uint32_t i = 0; i + 1 < bytes; i += 2) std::swap(samples[i], samples[i + 1]);
#else
    (void)samples;
    (void)bytes;
#endif
}

OpResult Decode(OggVorbis_File& file, OggImageBuffer& out, uint64_t maxSampleBytes, std::vector<Piece>& pieces)
{
    int32_t rate = 0;
    int32_t channels = 0;
    uint64_t total = 0;
    char scratch[kReadBytes];
    for (;;) {
        const vorbis_info* info = ov_info(&file, -1);
        if (!info)
            return Failure(LocalizedFormat(
                "Couldn't decompress Ogg data: ov_info=NULL. {ContactTechSupport} (InstallerDecompressOgg)"));
        if (info->channels != 1 && info->channels != 2)
            return Failure(LocalizedFormat(
                "Couldn't decompress Ogg data: channels=%d. {ContactTechSupport} (InstallerDecompressOgg)",
                info->channels));
        rate = std::max(rate, int32_t(info->rate));
        channels = std::max(channels, int32_t(info->channels));

        int link = -1;
        const long got = ov_read(&file, scratch, int(sizeof scratch), &link);
        if (got < 0)
            return Failure(LocalizedFormat(
                "Couldn't decompress Ogg data: ov_read=%d. {ContactTechSupport} (InstallerDecompressOgg)", int(got)));
        if (got == 0) break;
        total += uint64_t(got);
        if (total > maxSampleBytes)
            return Failure(LocalizedFormat("Couldn't decompress Ogg data: the sound is larger than %llu bytes. "
                                           "{ContactTechSupport} (InstallerDecompressOgg)",
                                           static_cast<unsigned long long>(maxSampleBytes)));

        // A read that starts a new link of a chained stream returns that link's samples, so the
        // piece is tagged with the format of the link the read reports.
        const vorbis_info* format = ov_info(&file, link);
        if (!format) format = info;
        Piece piece{int32_t(format->rate), int32_t(format->channels), {}};
        piece.samples.SetSize(uint32_t(got));
        std::memcpy(piece.samples.data, scratch, size_t(got));
        ToLittleEndianSamples(piece.samples.data, piece.samples.size);
        pieces.push_back(std::move(piece));
    }

    out.Allocate(uint32_t(total) + kWavHeaderBytes);
    WriteHeader(out.data, uint32_t(total), rate, channels);
    uint8_t* at = out.data + kWavHeaderBytes;
    for (const Piece& piece : pieces) {
        if (piece.rate != rate)
            return Failure(LocalizedFormat("Couldn't decompress Ogg data: sample rate not constant, %d:%d. "
                                           "{ContactTechSupport} (InstallerDecompressOgg)",
                                           piece.rate, rate));
        if (piece.channels != channels)
            return Failure(LocalizedFormat("Couldn't decompress Ogg data: channel count not constant, %d:%d. "
                                           "{ContactTechSupport} (InstallerDecompressOgg)",
                                           piece.channels, channels));
        std::memcpy(at, piece.samples.data, piece.samples.size);
        at += piece.samples.size;
    }
    return OpResult();
}

}  // namespace

OpResult InstallerDecompressOgg(const void* data, uint32_t size, OggImageBuffer& out, uint64_t maxSampleBytes)
{
    // The header's sizes are 32-bit.
    maxSampleBytes = std::min<uint64_t>(maxSampleBytes, 0xFFFFFFFFu - kWavHeaderBytes);

    MemorySource source{static_cast<const uint8_t*>(data), data ? size : 0, 0};
    const ov_callbacks callbacks{ReadSource, SeekSource, CloseSource, TellSource};
    OggVorbis_File file;
    const int opened = ov_open_callbacks(&source, &file, nullptr, 0, callbacks);
    if (opened != 0)
        return Failure(LocalizedFormat(
            "Couldn't decompress Ogg data: ov_open_callbacks=%d. {ContactTechSupport} (InstallerDecompressOgg)",
            opened));

    // Opening a chained stream reads every link's headers and leaves the decoder in the last link;
    // without going back to the start the earlier links' samples would be lost.
    std::vector<Piece> pieces;
    OpResult result;
    const int rewound = ov_streams(&file) > 1 ? ov_raw_seek(&file, 0) : 0;
    if (rewound != 0)
        result = Failure(LocalizedFormat(
            "Couldn't decompress Ogg data: ov_raw_seek=%d. {ContactTechSupport} (InstallerDecompressOgg)", rewound));
    else
        result = Decode(file, out, maxSampleBytes, pieces);
    ov_clear(&file);
    return result;
}
