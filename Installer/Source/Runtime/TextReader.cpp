/*
 * Reads words and lines from a block of bytes, borrowed or owned, through one shared position, so
 * a caller can take a key with ReadWord and its value with ReadLine.
 */
#include "Installer/Source/Runtime/TextReader.h"

#include <utility>

OpResult TextReader::SetBuffer(const void* data, std::size_t size)
{
    // Only the pointer is kept, so the caller's bytes must outlive the reading.
    data_ = static_cast<const uint8_t*>(data);
    size_ = data_ == nullptr ? 0 : size;
    position_ = 0;
    return OpResult();
}

OpResult TextReader::SetOwnedBuffer(Tarnwick::ByteArray&& bytes)
{
    storage_ = std::move(bytes);
    return SetBuffer(storage_.data, storage_.size);
}

std::string TextReader::ReadWord()
{
    if (AtEnd()) return std::string();
    const std::size_t start = position_;
    while (position_ < size_ && !EndsWord(static_cast<char>(data_[position_]))) ++position_;
    std::string word(reinterpret_cast<const char*>(data_) + start, position_ - start);
    // CR and LF stay unread: after "key\r\n" ReadLine gives an empty value, not the next line.
    while (position_ < size_ && (data_[position_] == ' ' || data_[position_] == '\t' || data_[position_] == '\0'))
        ++position_;
    return word;
}

std::string TextReader::ReadLine()
{
    if (AtEnd()) return std::string();
    const std::size_t start = position_;
    while (position_ < size_ && data_[position_] != '\r' && data_[position_] != '\n') ++position_;
    std::string line(reinterpret_cast<const char*>(data_) + start, position_ - start);
    if (position_ < size_ && data_[position_] == '\r') {
        ++position_;
        // CR LF counts as one line end, so "a\r\nb" gives "a", then "b".
        if (position_ < size_ && data_[position_] == '\n') ++position_;
    } else if (position_ < size_ && data_[position_] == '\n') {
        ++position_;
    }
    return line;
}
