// The escaped form that keeps a value's bytes on one line of a preference file.
#include "Shared/KRegCompat/KRegCompat.h"

#include <cstdint>
#include <string>

namespace {

bool IsSpecial(uint8_t byte) { return byte < 0x20 || byte > 0x7F; }

int HexValue(char digit)
{
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

void AppendHex(std::string* out, uint8_t byte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    *out += kDigits[byte >> 4];
    *out += kDigits[byte & 15];
}

}  // namespace

void KRegWriteEscaped(std::string* out, const void* data, size_t count)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    bool inRun = false;
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        if (!inRun) {
            if (byte == '%') {
                *out += "%%";
            } else if (IsSpecial(byte)) {
                *out += '%';
                AppendHex(out, byte);
                inRun = true;
            } else {
                *out += static_cast<char>(byte);
            }
        } else if (IsSpecial(byte) || byte == '%' ||
                   (i + 1 < count && (IsSpecial(bytes[i + 1]) || bytes[i + 1] == '%'))) {
            // An ordinary byte between two that need the run keeps it going: closing and reopening
            // would take more room.
            AppendHex(out, byte);
        } else {
            *out += '%';
            *out += static_cast<char>(byte);
            inRun = false;
        }
    }
    if (inRun) *out += '%';
    *out += '\n';
}

size_t KRegReadEscapedLine(const char* text, size_t length, std::string* out)
{
    size_t i = 0;
    bool inRun = false;
    while (i < length && text[i] != '\n') {
        char c = text[i];
        if (!inRun) {
            if (c == '%' && i + 1 < length && text[i + 1] == '%') {
                *out += '%';
                i += 2;
            } else if (c == '%') {
                inRun = true;
                ++i;
            } else {
                *out += c;
                ++i;
            }
        } else if (c == '%') {
            inRun = false;
            ++i;
        } else if (i + 1 < length && HexValue(c) >= 0 && HexValue(text[i + 1]) >= 0) {
            *out += static_cast<char>(HexValue(c) * 16 + HexValue(text[i + 1]));
            i += 2;
        } else {
            // Not a pair of digits: the run has ended without its "%"; the byte stands for itself.
            inRun = false;
            *out += c;
            ++i;
        }
    }
    return i < length ? i + 1 : i;
}
