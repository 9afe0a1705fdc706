#include "Installer/Source/Bridge/Accelerator.h"

namespace {

// Bytes of the UTF-8 character that starts at text[at], counting only bytes before the end; a stray
// byte counts as a character of its own.
size_t CharacterLength(const std::string& text, size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    if (lead >= 0xF0 && lead <= 0xF7) {
        length = 4;
    } else if (lead >= 0xE0) {
        length = lead <= 0xEF ? 3 : 1;
    } else if (lead >= 0xC0) {
        length = 2;
    }
    if (at + length > text.size()) {
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return length;
}

}  // namespace

std::string StripAccelerator(const char* title)
{
    if (title == nullptr) {
        return std::string();
    }
    std::string text(title);
    const size_t mark = text.find('&');
    if (mark == std::string::npos) {
        return text;
    }
    if (mark > 0 && text[mark - 1] == '(' && mark + 1 < text.size()) {
        const size_t letter = CharacterLength(text, mark + 1);
        const size_t close = mark + 1 + letter;
        if (close < text.size() && text[close] == ')') {
            text.erase(mark - 1, close - mark + 2);
            return text;
        }
    }
    text.erase(mark, 1);
    return text;
}
