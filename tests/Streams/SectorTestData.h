// Contents for the tests of compressed files: sectors that differ, so that one file holds raw and
// compressed sectors side by side.
#pragma once

#include <random>
#include <string>

namespace SectorTest {

// Runs of zeros, short text lines and bytes that nothing compresses, in pieces of 200 to 1700
// bytes; the same for the same seed.
inline std::string MixedContents(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string data;
    while (data.size() < size) {
        const size_t piece = 200 + random() % 1500;
        switch (random() % 3) {
            case 0: data += std::string(piece, '\0'); break;
            case 1:
                for (size_t i = 0; i < piece / 16; ++i)
                    data += "entry " + std::to_string(random() % 1000) + "\n";
                break;
            default:
                for (size_t i = 0; i < piece; ++i)
                    data += char(random());
        }
    }
    data.resize(size);
    return data;
}

} // namespace SectorTest
