// A small encoder of imploded streams, for tests only: the library itself only decodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TarnwickTest {

// One literal byte, or a match of length 2 to 518 at a distance of 1 to 64 << dictionary bits
// (at most 256 for length 2).
struct ImplodeToken {
    bool match;
    uint8_t literal;
    uint32_t length;
    uint32_t distance;
};

inline ImplodeToken Literal(uint8_t byte) { return {false, byte, 0, 0}; }
inline ImplodeToken Match(uint32_t length, uint32_t distance) { return {true, 0, length, distance}; }

// Writes the header (literal mode 0 plain or 1 coded, dictionary bits 4 to 6), the tokens and,
// unless told not to, the end mark; the last byte is filled with zero bits.
std::string EncodeImplode(const std::vector<ImplodeToken>& tokens, int literalMode, int dictionaryBits,
                          bool endMark = true);

// Greedy matching of the data within the window of the dictionary size.
std::vector<ImplodeToken> FindImplodeTokens(const std::string& data, int dictionaryBits);

}  // namespace TarnwickTest
