// The operations that deal with programs outside the installed files: install_directx makes sure a
// runtime component is there in at least a given version (on this platform the install step itself
// has nothing to do), and launch_on_shutdown names the program the updater starts when it quits
// after a successful install.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/Operation.h"

// install_directx: all of its work happens in the validate phase, before the user has chosen to
// install; the execute phase only reports what validation decided.
class InstallDirectX : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    // The component's folder beside the installer, else its disc, else the user is asked whether
    // to go on without it; then the platform's install step.
    OpResult Validate() override;
    OpResult Execute() override;  // result

    OpResult result;
    uint32_t minimumVersionHigh = 0;  // minimum_version "high,low", hexadecimal
    uint32_t minimumVersionLow = 0;
    std::string versionString;  // version_string
    std::string cdTitle;        // using_cd_title
    std::string cdFile;         // cd_file
    std::string cdName;         // cd_name
};

// launch_on_shutdown: the program, relative to the current target path, is stored in the postflight
// phase, which runs only once the install is committed; a later element replaces an earlier one.
class LaunchOnShutdown : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    // A missing path is an error; notes whether the skippostlaunch option is given.
    OpResult Validate() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    std::string path;
    bool skip = false;
};
