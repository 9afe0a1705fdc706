// create_shortcut makes a shortcut (here a symbolic link) to an installed item; add_remove_programs
// registers the product with the system's list of installed programs (nothing on this platform) and
// adds the matching line to the uninstall record. The shortcut file is planned with the conflict
// manager like any new file, made empty before the install and moved into place at the commit; the
// postflight then writes the link over that empty file, and over nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/Operation.h"
#include "Installer/Source/Engine/UninstallInfo.h"

// create_shortcut
class CreateShortcut : public Operation {
public:
    enum Origin : uint32_t { kSource = 0, kUser = 1, kUninstall = 2 };

    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    // origin: source, user or uninstall, as written; another keyword is an error and leaves it.
    OpResult SetOrigin(const char* keyword);

    OpResult Validate() override;
    OpResult CalculateDiskSpace() override;
    OpResult ConflictCheck() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    std::string path;          // the item, relative to the origin's folder
    std::string shortcutName;  // the shortcut's name in the current target folder
    std::string tooltip;       // not used on this platform
    uint8_t isDesktopShortcut = 0;
    uint8_t optional = 0;
    uint32_t origin = kSource;
    UninstallInfo uninstall;
    ConflictResolution conflict;

private:
    // Whether the shortcut is wanted at all (a desktop one only while the shortcut flag is set).
    bool IsWanted() const;
    // The item S and the shortcut D; an error when a name could leave its folder.
    OpResult GetPaths(std::string* source, std::string* shortcut) const;
};

// add_remove_programs
class CreateAddRemoveProgramsEntry : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    OpResult Validate() override;
    OpResult CalculateDiskSpace() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    std::string product;
    std::string iconPath;         // relative to the current target path
    std::string uninstallerPath;  // relative to the uninstall folder
};
