// Making an operation from an element: the object is made, its attributes are bound through its
// class's table, and it is handed out even when binding fails, so that the script reader reports the
// error and the element keeps its place in the list.
#pragma once

#include <memory>
#include <string>

#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/Operation.h"

// T's table may be that of a base class (Table's T), whose setters reach T's overrides.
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

// The text setter of a field: the value expanded through the global symbol table.
template <class T, std::string T::*field>
OpResult SetTextAttribute(T& operation, const char* value)
{
    operation.*field = ExpandAttribute(value);
    return OpResult();
}
