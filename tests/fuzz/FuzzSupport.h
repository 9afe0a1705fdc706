// What the fuzz targets share: the check that stops a run on a broken invariant, a reader that
// takes typed values from the front of an input, and a scratch folder of the process.
//
// A target states its invariants with FUZZ_CHECK; a broken one prints what failed and aborts, so
// that libFuzzer keeps the input that broke it, as it does for a crash or a sanitizer report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition, what)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", __FILE__, __LINE__, what, #condition);          \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

namespace Fuzz {

// Takes values from the front of the input; once it is used up every value is 0 and every run of
// bytes empty, so a target never reads past its input.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return size_ == 0; }
    size_t Left() const { return size_; }

    uint8_t Byte()
    {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint16_t U16() { return uint16_t(Byte() | (Byte() << 8)); }
    uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }

    // At most n bytes.
    std::string Bytes(size_t n)
    {
        if (n > size_) n = size_;
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }
    // A run whose length (below limit) comes first.
    std::string Sized(size_t limit) { return Bytes(limit == 0 ? 0 : U16() % limit); }
    // Everything left.
    std::string Rest() { return Bytes(size_); }

private:
    const uint8_t* data_;
    size_t size_;
};

// A folder of this process for the targets that go through files, made at the first call and
// removed when the process ends; each target writes the same few names again on every run.
const std::string& ScratchFolder();

// Writes the bytes to the file, replacing it; aborts when that fails (a fault of the machine, not of
// the code under test).
void WriteFile(const std::string& path, const std::string& bytes);
// The file's bytes; empty when it does not open.
std::string ReadFile(const std::string& path);

}  // namespace Fuzz
