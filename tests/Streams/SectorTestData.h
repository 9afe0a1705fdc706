// Contents for the tests of compressed files: sectors that differ, so that one file holds raw and
// compressed sectors side by side.
#pragma once

#include "Source/Packages/Kegfile/Compression.h"

#include <random>
#include <string>

namespace SectorTest {

// One unit compressed with the method, as the writer would store it (raw when nothing gains).
inline std::string Compress(const std::string& data, KFileCompressionMethod method)
{
    std::string out(data.size(), '\0');
    uint32_t length = uint32_t(out.size());
    bool wantsChecksum = false;
    CompressBuffer(&out[0], &length, &wantsChecksum, data.data(), uint32_t(data.size()), 1, &method);
    out.resize(length);
    return out;
}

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
            for (size_t i = 0; i < piece / 16; ++i) data += "entry " + std::to_string(random() % 1000) + "\n";
            break;
        default:
            for (size_t i = 0; i < piece; ++i) data += char(random());
        }
    }
    data.resize(size);
    return data;
}

}  // namespace SectorTest
