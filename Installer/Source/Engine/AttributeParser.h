// Binding of names to setters: how an element's attributes reach its operation object, how the
// installer file list reader finds the handler of an element, and how an if element folds its
// condition attributes.
//
// A table maps each name (case-sensitive) to a handler called with the object and the value: an
// attribute's text for attribute tables, an element's attribute list for the element tables. A
// handler is a plain function, usually a captureless lambda that calls a setter of the object (or of
// one of its members); a virtual setter reaches the object's own override, so one table can serve a
// family of classes. Each class builds its table once, on first use, as a function-local static.
//
// The setter kinds every operation class follows:
//   text     ExpandAttribute: the value through the global symbol table
//   number   AttributeNumber of the expanded value
//   flag     AttributeFlag of the expanded value
//   keyword  the value as written, looked up in the class's own KeywordTable; never expanded
//   hex pair ReadHexPair of the expanded value
//   raw      the value as written
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/KeywordTable.h"
#include "Installer/Source/Runtime/OpResult.h"

// The error for a name that a table lacks: code 3, "Unrecognized attribute "name". (AttributeParser::Parse)".
OpResult UnrecognizedAttribute(const char* name);

template <class T, class Value = const char*>
class AttributeParser : public KeywordTable {
public:
    // A table holds at most this many names; any after them are ignored.
    static constexpr uint32_t kMaximumEntries = 1024;

    using Handler = OpResult (*)(T& object, Value value);
    struct Entry {
        const char* name;
        Handler handler;
    };

    // The rows up to the first null name.
    explicit AttributeParser(const Entry* entries)
    {
        if (entries == nullptr || entries[0].name == nullptr) return;
        handlers_.reserve(kMaximumEntries);
        for (uint32_t i = 0; i < kMaximumEntries && entries[i].name != nullptr; ++i) {
            handlers_.push_back(entries[i].handler);
            Add(entries[i].name, i);
        }
        handlers_.shrink_to_fit();
    }

    // Calls the handler of the name with the value.
    OpResult Parse(T& object, const char* name, Value value) const
    {
        uint32_t index = 0;
        if (name == nullptr || !Lookup(name, &index)) return UnrecognizedAttribute(name != nullptr ? name : "");
        return handlers_[index](object, value);
    }

    // Binds every name and value pair of an expat attribute list (ended by a null name) in document
    // order. A bad attribute does not stop the binding; the result is the worst one, the later among
    // equals.
    OpResult ParseAll(T& object, const char* const* attributes) const
    {
        OpResult result;
        if (attributes == nullptr) return result;
        for (const char* const* pair = attributes; pair[0] != nullptr; pair += 2) {
            result.Merge(Parse(object, pair[0], pair[1]));
        }
        return result;
    }

private:
    std::vector<Handler> handlers_;
};

// The text setter: the value with its symbols expanded through the global symbol table.
std::string ExpandAttribute(const char* value);

// The number setter's reading of a text, as the C library's atoi reads it (leading blanks, a sign,
// the decimal digits that follow; 0 when there are none), except that a number beyond the 32-bit
// range gives the nearest 32-bit value instead of overflowing.
int32_t AttributeNumber(const std::string& text);
// The number setter: AttributeNumber of the expanded value.
int32_t ExpandNumberAttribute(const char* value);
// A DWORD from the expanded value, read as atoi reads it: every unsigned 32-bit number stands as it
// is, a larger one gives 0xFFFFFFFF, a negative one its 32-bit two's complement (below the signed
// 32-bit range, that of its least value).
uint32_t ExpandDwordAttribute(const char* value);
// The flag setter: whether the expanded value's number is not 0.
bool ExpandFlagAttribute(const char* value);

// Reads two hexadecimal numbers separated by a comma ("%x,%x") from the expanded value into first
// and second; a number that is missing leaves its field as it was, and a number beyond 32 bits
// reads as 0xFFFFFFFF. Returns how many numbers were read (0 to 2).
int ExpandHexPairAttribute(const char* value, uint32_t* first, uint32_t* second);
