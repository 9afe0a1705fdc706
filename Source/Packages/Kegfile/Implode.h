// The implode stream format: its fixed codes and the decoder behind DecompressImploded.
//
// The codes: Each is a canonical prefix code given by its code
// lengths (symbols ordered by length, then value, consecutive values shortest first); in the
// stream a code is sent most significant bit first with every bit inverted.
#pragma once

#include <cstdint>

namespace Implode {

extern const uint8_t kLiteralLengths[256];
extern const uint8_t kLengthLengths[16];
extern const uint8_t kDistanceLengths[64];

// Match length of length symbol s: kLengthBase[s] plus kLengthExtraBits[s] further bits.
extern const uint16_t kLengthBase[16];
extern const uint8_t kLengthExtraBits[16];

// The length that marks the end of the stream.
const uint32_t kEndLength = 519;

// Decodes a whole stream into output (room *outputSize); input and output must not overlap.
// *roomShort, when given, is set when the decoding failed only for want of room.
bool Decode(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize, bool* roomShort = nullptr);

}  // namespace Implode
