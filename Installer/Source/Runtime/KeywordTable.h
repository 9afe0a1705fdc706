// Keyword tables: maps from a keyword to a number, through which the attribute setters decode their
// keyword values ("file" -> 1) and through which the folder extraction remembers what it has done.
//
// Keywords are owned copies compared byte for byte (case-sensitive). The first value stored under a
// keyword stays.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

class KeywordTable {
public:
    // One row of a built-in table; a row with a null keyword ends the list.
    struct Entry {
        const char* keyword;
        uint32_t value;
    };

    KeywordTable() = default;
    // The rows up to the first null keyword; a keyword listed twice keeps its first value.
    explicit KeywordTable(const Entry* entries);

    // Stores the value unless the keyword is already there (it keeps its first value).
    void Add(const std::string& keyword, uint32_t value);

    // True with *value set when the keyword is there; false, *value untouched, when not.
    bool Lookup(const std::string& keyword, uint32_t* value) const;

private:
    std::unordered_map<std::string, uint32_t> map_;
};
