#include "Installer/Source/Engine/AttributeParser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Installer/Source/Runtime/SymbolTable.h"

OpResult UnrecognizedAttribute(const char* name)
{
    return OpResult(kResultError, PlainFormat("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name));
}

std::string ExpandAttribute(const char* value)
{
    return GetGlobalSymbolTable().Substitute(value != nullptr ? value : "");
}

namespace {

// strtoll reads what atoi reads; its result saturates at the 64-bit limits, which the callers then
// bring into their 32-bit range.
long long ReadAsAtoi(const std::string& text)
{
    errno = 0;
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

int32_t AttributeNumber(const std::string& text)
{
    const long long value = ReadAsAtoi(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t ExpandNumberAttribute(const char* value) { return AttributeNumber(ExpandAttribute(value)); }

uint32_t ExpandDwordAttribute(const char* value)
{
    const long long number = ReadAsAtoi(ExpandAttribute(value));
    if (number > static_cast<long long>(UINT32_MAX)) return UINT32_MAX;
    if (number < INT32_MIN) return static_cast<uint32_t>(INT32_MIN);
    return static_cast<uint32_t>(number);
}

bool ExpandFlagAttribute(const char* value) { return ExpandNumberAttribute(value) != 0; }

namespace {

// One "%x" field at text: true with the value when digits were read, the position after them.
bool ReadHex(const char*& text, uint32_t* out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 16);
    if (end == text) return false;
    text = end;
    *out = (errno == ERANGE || value > UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
    return true;
}

}  // namespace

int ExpandHexPairAttribute(const char* value, uint32_t* first, uint32_t* second)
{
    const std::string expanded = ExpandAttribute(value);
    const char* at = expanded.c_str();
    if (!ReadHex(at, first)) return 0;
    if (*at != ',') return 1;
    ++at;
    return ReadHex(at, second) ? 2 : 1;
}
