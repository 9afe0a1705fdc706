// Ogg Vorbis sounds decoded into WAV images.
//
// The patch carries its sounds as Ogg Vorbis; the game and the updater's pages want 16-bit PCM WAV
// files. InstallerDecompressOgg decodes a whole stream held in memory into one RIFF/WAVE image:
//
//   offset  0  "RIFF", PCM bytes + 36, "WAVE"
//          12  "fmt ", 16, format 1 (PCM), channels, sample rate, rate * channels * 2,
//              channels * 2, 16 bits per sample
//          36  "data", PCM bytes
//          44  the interleaved little-endian 16-bit samples
//
// Only mono and stereo sounds are accepted, and a chained stream must keep one sample rate and one
// channel count throughout.
#pragma once

#include <cstdint>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

// Images up to this size are built without a heap allocation for the image itself.
constexpr uint32_t kOggImageInPlaceBytes = 4u << 20;
using OggImageBuffer = Tarnwick::StackBuffer<kOggImageInPlaceBytes>;

// Size of the RIFF/WAVE header in front of the samples.
constexpr uint32_t kWavHeaderBytes = 44;

// The most sample bytes a decoded sound may have. A few bytes of Ogg can stand for minutes of
// silence, so the decoded size is bounded by itself rather than by the size of the input.
constexpr uint64_t kOggMaxSampleBytes = uint64_t(256) << 20;

// Decodes the Ogg bytes into out (sized to the image). On failure the result is code 3 with a text
// that says why; out then holds nothing the caller may use. maxSampleBytes bounds the decoded
// samples (at most what a WAV header can describe).
OpResult InstallerDecompressOgg(const void* data, uint32_t size, OggImageBuffer& out,
                                uint64_t maxSampleBytes = kOggMaxSampleBytes);
