/*
 * Fills a hash map from a row list or by single calls and answers lookups from it.
 */
#include "Installer/Source/Runtime/KeywordTable.h"

KeywordTable::KeywordTable(const Entry* entries)
{
    // A null list is accepted and gives an empty table.
    for (const Entry* entry = entries; entry != nullptr && entry->keyword != nullptr; ++entry)
        Add(entry->keyword, entry->value);
}

void KeywordTable::Add(const std::string& keyword, uint32_t value) { map_.emplace(keyword, value); }

bool KeywordTable::Lookup(const std::string& keyword, uint32_t* value) const
{
    const auto found = map_.find(keyword);
    if (found == map_.end()) return false;
    if (value != nullptr) *value = found->second;
    return true;
}
