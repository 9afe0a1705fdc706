// What the files of the preference store share: the hives, the values held in memory and the
// groups whose file was read (KRegCompat.cpp reads files, KRegFlush.cpp writes them back).
#pragma once

#include "Shared/KRegCompat/KRegCompat.h"
#include "Source/System/String/String.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

namespace KRegStore {

struct Hive {
    const char* name;
    bool shared;         // under the shared folder, else the user's preferences folder
    const char* sub;     // folder below the base
    mode_t permissions;  // of that folder and the folders made for it, set at flush
    mode_t fileMode;     // of a new preference file
};

// The hive the flags name; the Current User hive when they name none.
const Hive& HiveOfFlags(uint32_t flags);
// The hive of that name (ASCII case ignored), or null.
const Hive* HiveNamed(const std::string& name);

struct LessIgnoringCase {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return Tarnwick::String::CompareI(a.c_str(), b.c_str()) < 0;
    }
};

struct KRegValue {
    uint32_t type = kKRegTypeCleared;
    uint32_t dword = 0;
    std::string bytes;  // string (without its zero) or binary data

    void Clear()
    {
        type = kKRegTypeCleared;
        dword = 0;
        bytes.clear();
        bytes.shrink_to_fit();
    }
};

enum class FileState { Read, Unreadable };

// Everything held: the values by map key, and the groups ("<hive>\<first component>") whose file was
// looked at, by group.
struct Registry {
    std::map<std::string, KRegValue, LessIgnoringCase> values;
    std::map<std::string, FileState, LessIgnoringCase> files;
};

// The one registry of the process.
Registry& Held();

// The group of a map key: the text before its second backslash; empty when it has fewer than two.

std::string GroupOf(const std::string& mapKey);

// The first key component becomes part of a file name in the hive's folder: it must be one plain
// name, never a way into another folder.

bool ComponentAllowed(const std::string& component);

// The hive's folder: its base (the shared or the preferences folder) and its sub-folder.
bool HiveFolder(const Hive& hive, std::string* folder);
// The preference file of a first key component in a hive's folder.
std::string FileName(const std::string& folder, const std::string& component);
// Says on the debug output what went wrong with a preference file.
void Report(const std::string& path, const char* cause);

// Reads the file of a group once. A file that is not there is looked for again next time; one that is
// there but cannot be read is marked so, and the flush leaves it alone.

void ReadGroupFile(const Hive& hive, const std::string& component, const std::string& group);

}  // namespace KRegStore
