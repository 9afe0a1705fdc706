// Reads words and lines from bytes in memory (symbol tables, command and list files) without
// copying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

class TextReader {
public:
    TextReader() = default;

    // Reads from these bytes, which are not copied and must outlive the reading; position 0.
    OpResult SetBuffer(const void* data, std::size_t size);
    // Takes the bytes over and reads from them, for callers that load the text into the reader
    // itself; position 0.
    OpResult SetOwnedBuffer(Tarnwick::ByteArray&& bytes);

    bool AtEnd() const { return position_ >= size_; }

    // The bytes that end a word: blank, tab, LF, vertical tab, form feed, CR and NUL.
    static bool EndsWord(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
    }

    // The bytes up to the first white space (blank, tab, LF, vertical tab, form feed, CR), NUL or
    // the end; then skips every blank, tab and NUL that follows (not CR or LF). May be empty.
    std::string ReadWord();

    // The bytes up to the first CR or LF or the end; then one line end is consumed: CR LF together,
    // else one CR, else one LF.
    std::string ReadLine();

private:
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    Tarnwick::ByteArray storage_;
};
