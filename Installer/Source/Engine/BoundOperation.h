// Making an operation from an element, and the setters its attribute table is built from.
//
// The object is made, its attributes are bound through its class's table, and it is handed out even
// when binding fails, so that the script reader reports the error and the element keeps its place in
// the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/Operation.h"
#include "Installer/Source/Runtime/KeywordTable.h"

// The table may be that of a base class of T (Bound), whose setters reach T's overrides.
template <class T, class Bound>
OpResult CreateBoundOperation(std::unique_ptr<Operation>& out, const char* const* attributes,
                              const AttributeParser<Bound>& table)
{
    std::unique_ptr<T> operation(new T);
    const OpResult result = table.ParseAll(*operation, attributes);
    out = std::move(operation);
    return result;
}

// An end tag's operation: attributes never reach it.
template <class T>
OpResult CreatePlainOperation(std::unique_ptr<Operation>& out)
{
    out.reset(new T);
    return OpResult();
}

// The text setter: the value expanded through the global symbol table.
inline OpResult StoreText(std::string& field, const char* value)
{
    field = ExpandAttribute(value);
    return OpResult();
}

inline OpResult StoreFlag(uint8_t& field, const char* value)
{
    field = ExpandFlagAttribute(value) ? 1 : 0;
    return OpResult();
}

// The keyword's code into field; a keyword not in the table leaves field and returns code 3 with
// the refusal text.
inline OpResult StoreKeyword(const KeywordTable& table, const char* keyword, uint32_t& field, std::string refusal)
{
    uint32_t code = 0;
    if (!table.Lookup(keyword, &code)) return OpResult(kResultError, std::move(refusal));
    field = code;
    return OpResult();
}
