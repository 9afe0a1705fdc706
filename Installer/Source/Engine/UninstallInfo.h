// The instruction for a later uninstallation that goes with every file or folder an installation
// script creates: remove it normally, leave it, defer its removal (the uninstall record itself is
// registered so), or remove the folder with everything in it. The operations that create things hold
// one filled from their uninstall attribute; the conflict manager keeps a pointer to it with every
// path planned, and the uninstall-data writer turns it into the attributes of the path's entry in
// Uninstall.xml.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"

class UninstallInfo {
public:
    enum Type : int32_t {
        kNormal = 0,     // listed with no type attribute
        kSkip = 1,       // left out of the uninstall record
        kDefer = 2,      // listed with type="defer"
        kRecursive = 3,  // listed with type="recursive"; folders only
    };

    UninstallInfo() = default;
    UninstallInfo(int32_t uninstallType, const std::string& message) : type(uninstallType), optionMessage(message) {}

    // The keyword (normal, skip, defer, recursive; case-sensitive) sets the type. A keyword not among
    // them sets the type to normal and is an error naming it. The owners expand their attribute
    // value before they call this, so the type may come from a symbol.
    OpResult SetUninstallType(const std::string& keyword);

    // For operations that create a file: neither the recursive type nor a message is allowed.
    OpResult ValidateForFile() const;
    // For create_folder: a message only with the recursive type.
    OpResult ValidateForFolder() const;

    // Whether the path has an entry in the uninstall record (every type but skip).
    bool IsListed() const { return type != kSkip; }

    // The attributes that follow the path in its entry of Uninstall.xml: nothing for normal (and
    // for any value outside the table), type="skip", type="defer", type="recursive", and
    // type="recursive" option_message="..." for a recursive folder with a message, the message
    // escaped for XML so that no message can break the record.
    std::string GetAttributeText() const;

    // The type's name in the conflict manager's dump: "" for normal, "skipUninstall",
    // "deferUninstall", "recursiveUninstall"; "" for any value outside the table.
    const char* GetTypeName() const;

    int32_t type = kNormal;
    std::string optionMessage;
};

// The two instances that live for the whole run, both without a message: type normal (the conflict
// manager's pass entries that record no change of their own, the HTML install log) and type defer
// (the uninstall record itself).
const UninstallInfo& GetDefaultUninstallInfo();
const UninstallInfo& GetDeferredUninstallInfo();
