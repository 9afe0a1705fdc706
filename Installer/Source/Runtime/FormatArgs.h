// Typed arguments for the installer's printf-style formatters (PlainFormat, LocalizedFormat).
//
// Each argument remembers what it is (signed or unsigned integer, floating-point number, text,
// pointer), so the formatter can check every directive against the argument it takes before the C
// library sees it. Formats that come from data can therefore never read a missing argument, read an
// argument as the wrong type, or write through "%n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

class FormatArg {
public:
    enum class Kind : uint8_t { None, Signed, Unsigned, Real, Text, Pointer };

    FormatArg() : kind_(Kind::None), unsigned_(0) {}

    template <typename T, typename std::enable_if<std::is_integral<T>::value || std::is_enum<T>::value, int>::type = 0>
    FormatArg(T value)
    {
        using Value =
            typename std::conditional<std::is_enum<T>::value, std::underlying_type<T>, std::common_type<T>>::type::type;
        if (std::is_signed<Value>::value) {
            kind_ = Kind::Signed;
            signed_ = static_cast<int64_t>(static_cast<Value>(value));
        } else {
            kind_ = Kind::Unsigned;
            unsigned_ = static_cast<uint64_t>(static_cast<Value>(value));
        }
    }
    FormatArg(float value) : kind_(Kind::Real), real_(value) {}
    FormatArg(double value) : kind_(Kind::Real), real_(value) {}
    FormatArg(long double value) : kind_(Kind::Real), real_(static_cast<double>(value)) {}
    FormatArg(const char* text) : kind_(Kind::Text), text_(text) {}
    FormatArg(char* text) : kind_(Kind::Text), text_(text) {}
    FormatArg(const unsigned char* text) : kind_(Kind::Text), text_(reinterpret_cast<const char*>(text)) {}
    FormatArg(unsigned char* text) : kind_(Kind::Text), text_(reinterpret_cast<const char*>(text)) {}
    // The text must outlive the formatting call, which a temporary in the call's own expression does.
    FormatArg(const std::string& text) : kind_(Kind::Text), text_(text.c_str()) {}
    FormatArg(const void* pointer) : kind_(Kind::Pointer), pointer_(pointer) {}
    FormatArg(std::nullptr_t) : kind_(Kind::Pointer), pointer_(nullptr) {}

    Kind kind() const { return kind_; }
    int64_t AsSigned() const { return kind_ == Kind::Signed ? signed_ : static_cast<int64_t>(unsigned_); }
    uint64_t AsUnsigned() const { return kind_ == Kind::Signed ? static_cast<uint64_t>(signed_) : unsigned_; }
    double AsReal() const { return real_; }
    const char* AsText() const { return text_; }
    const void* AsPointer() const { return kind_ == Kind::Text ? static_cast<const void*>(text_) : pointer_; }

private:
    Kind kind_;
    union {
        int64_t signed_;
        uint64_t unsigned_;
        double real_;
        const char* text_;
        const void* pointer_;
    };
};

// Formats with the arguments (count of them) as PlainFormat does; without cut, as UncutFormat does.
std::string FormatWithArgs(const char* format, const FormatArg* args, std::size_t count, bool cut = true);

// Expands and formats as LocalizedFormat does.
std::string LocalizeWithArgs(const char* format, const FormatArg* args, std::size_t count);
