#include "Source/System/Contain/Contain.h"

#include <cstring>

namespace Tarnwick {
namespace Contain {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

Refusal CheckRelativeName(const char* name) {
    if (name == nullptr || name[0] == '\0') return Refusal::Empty;
    if (IsSeparator(name[0])) return Refusal::LeadingSeparator;
    const char* component = name;
    for (const char* p = name;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\0' || IsSeparator(*p)) {
            const std::size_t length = static_cast<std::size_t>(p - component);
            if (length == 0) return Refusal::EmptyComponent;
            if (length == 1 && component[0] == '.') return Refusal::DotComponent;
            if (length == 2 && component[0] == '.' && component[1] == '.') return Refusal::DotDotComponent;
            if (c == '\0') return Refusal::None;
            component = p + 1;
            continue;
        }
        if (c < 0x20 || c == 0x7F) return Refusal::ControlByte;
        if (c == ':') return Refusal::DriveOrColon;
    }
}

const char* RefusalText(Refusal why) {
    switch (why) {
        case Refusal::None: return "accepted";
        case Refusal::Empty: return "the name is empty";
        case Refusal::LeadingSeparator: return "the name is absolute";
        case Refusal::EmptyComponent: return "the name has an empty component";
        case Refusal::DotComponent: return "the name has a \".\" component";
        case Refusal::DotDotComponent: return "the name has a \"..\" component";
        case Refusal::DriveOrColon: return "the name has a drive or colon form";
        case Refusal::ControlByte: return "the name has a control character";
        case Refusal::TooLong: return "the path is too long";
    }
    return "the name is refused";
}

Refusal JoinContained(char* destination, std::size_t size, const char* folder, const char* name) {
    if (size == 0) return Refusal::TooLong;
    destination[0] = '\0';
    const Refusal why = CheckRelativeName(name);
    if (why != Refusal::None) return why;
    const std::size_t folderLength = folder ? std::strlen(folder) : 0;
    const bool needSeparator = folderLength > 0 && !IsSeparator(folder[folderLength - 1]);
    const std::size_t nameLength = std::strlen(name);
    const std::size_t total = folderLength + (needSeparator ? 1 : 0) + nameLength;
    if (total + 1 > size) return Refusal::TooLong;
    char* out = destination;
    for (std::size_t i = 0; i < folderLength; ++i) *out++ = folder[i] == '\\' ? '/' : folder[i];
    if (needSeparator) *out++ = '/';
    for (std::size_t i = 0; i < nameLength; ++i) *out++ = name[i] == '\\' ? '/' : name[i];
    *out = '\0';
    return Refusal::None;
}

}  // namespace Contain
}  // namespace Tarnwick
