// Compression methods of stored units.
//
// A compressed unit (one sector, or a whole single-unit file) is either raw, when its length
// equals the expanded length, or a method mask byte followed by the data as the last method
// left it. Compression applies the methods of a mask in the order zero runs, zlib, implode,
// bzip2; expansion undoes them in the reverse order.
//
// Files of the older whole-unit implode form carry no mask byte: their units go straight to
// DecompressImploded.
#pragma once

#include "Source/Packages/Kegfile/KFile.h"
#include "Source/System/Memory/Memory.h"

#include <cstdint>

enum : uint8_t {
    KEG_COMPRESS_ZLIB = 0x02,
    KEG_COMPRESS_IMPLODE = 0x08,  // decoded only: compressing with it never gains
    KEG_COMPRESS_BZIP2 = 0x10,
    KEG_COMPRESS_SPARSE = 0x20,  // zero runs
};

// The candidates of CompressBuffer are the archive's KFileCompressionMethod records {mask, level}.
// For zlib, level 1 is the best compression, level 2 the fastest, any other the library's
// default; the other methods ignore the level.

// Expands one unit. On entry *outputSize is the expected expanded size (the room of output);
// on success it is the size produced, which never exceeds the room. Input and output may
// overlap (a unit read into the tail of its own place is expanded in place). Fails on a mask
// with an unknown method bit, on corrupt data of any method, and when a method would produce
// more than the room.
bool DecompressBuffer(void* output, uint32_t* outputSize, const void* input, uint32_t inputSize);

// Expands one unit whose record claims expectedSize bytes (imploded as a whole, or raw or with a
// method byte) into *output, which is made only as large as the unit really expands, at most
// twice that: a claim that the stored bytes do not back costs no memory. False, with *output
// empty, when the unit does not expand to exactly expectedSize bytes or the memory for what it
// does expand to is refused.
bool DecompressClaimed(Tarnwick::ByteArray* output, uint32_t expectedSize, const void* input, uint32_t inputSize,
                       bool imploded);

// Compresses one unit with the best of the candidates: every candidate is tried in order and
// the shortest unit wins, the later one of two of equal length. Every method step must save at
// least 2 bytes, else its candidate is dropped; with no candidate left the unit stays raw.
// On entry *outputSize is the room of output, which must hold inputSize bytes; on exit it is
// the unit's length. *wantsChecksum is set unless the unit's methods are zlib or bzip2 alone,
// which check their own data. Input and output may overlap. Fails only when the room is
// smaller than the input.
bool CompressBuffer(void* output, uint32_t* outputSize, bool* wantsChecksum, const void* input, uint32_t inputSize,
                    uint32_t candidateCount, const KFileCompressionMethod* candidates);

// Expands an imploded stream (literal mode byte, dictionary size byte, then the coded bits up
// to the end mark). On entry *outputSize is the room; on success the number of bytes produced.
// Fails on a bad header, on a stream that ends before its end mark, on a match that reaches
// before the start of the output, and on output beyond the room. Input and output may overlap.
bool DecompressImploded(void* output, uint32_t* outputSize, const void* input, uint32_t inputSize);
