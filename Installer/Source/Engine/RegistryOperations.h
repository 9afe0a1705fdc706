// The operations that set and remove values of the registry emulation: registry_key writes one
// value, remove_registry_key deletes one. Both act in the postflight, after the commit has put the
// installed files in place, so a value that names an installed file is written only once the file
// stands where it points. registry_key also adds, when it validates, the line of the uninstall record
// that removes its value again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/Operation.h"

// registry_key
class CreateRegistryKey : public Operation {
public:
    enum ValueType : uint32_t { kNoValue = 0, kString = 1, kDword = 2, kTargetPath = 3, kTargetAlias = 4 };

    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    // where: user, gatewire or machine, as written; another keyword is an error and leaves the flags.
    OpResult SetRegistryDestination(const char* keyword);

    OpResult Validate() override;
    OpResult CalculateDiskSpace() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    std::string keyName;
    std::string valueName;
    uint32_t flags = 0;  // the hive flag
    std::string data;
    uint32_t dword = 0;             // the DWORD's bits (ExpandDwordAttribute)
    uint32_t valueType = kNoValue;  // set by whichever of string, dword, target_path, target_alias comes last
};

// remove_registry_key
class RemoveRegistryKey : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    OpResult Validate() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    std::string keyName;
    std::string valueName;
    int32_t flags = 0;
    uint8_t optional = 0;
};
