// The setters that the file, registry, shortcut and uninstall-data operations share: a text or flag
// attribute stored after symbol expansion, a keyword looked up as written, and the making of an
// operation whose attributes are bound by its table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/Operation.h"
#include "Installer/Source/Runtime/KeywordTable.h"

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

// Makes the operation and binds its attributes; the operation is made even when binding fails.
template <class T>
OpResult CreateBound(std::unique_ptr<Operation>& out, const char* const* attributes, const AttributeParser<T>& table)
{
    T* operation = new T;
    out.reset(operation);
    return table.ParseAll(*operation, attributes);
}
