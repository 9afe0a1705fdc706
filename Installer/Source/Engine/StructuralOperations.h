// The operations that give an installation script its shape: the bracket of the whole
// installation (multipass_install, install), the passes in which files may change, the non-fatal
// blocks that lower errors to information, the source and target folders that the paths inside them
// are relative to, and the padding of the disk-space estimate. They change InstallerState, the HTML
// install log or the size total, and never touch the disk themselves.
//
// Every operation class makes its objects with a static
//     OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes)
// that may make the operation and return an error at the same time; the installer file list reader
// appends whatever was made. An element that takes no attributes refuses any with code 3.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/Operation.h"

// multipass_install, and the first of the two operations of install: writes the heading of the
// install log's entry.
class BeginInstall : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult Preflight() override;
    OpResult Execute() override;
};

// The end of multipass_install or install: plans the HTML install log with the conflict manager and
// gives the entry's last line.
class EndInstall : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult ConflictCheck() override;
    OpResult Execute() override;
    OpResult Postflight() override;
};

// pass, and the second operation of install: one more pass in every phase.
class OpenPass : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult CalculateDiskSpace() override;
    OpResult ConflictCheck() override;
    OpResult Preflight() override;
    OpResult Execute() override;
    OpResult Postflight() override;
};

// nonfatal and its end: errors of the execute phase between them are lowered to information.
class BeginNonfatal : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult Execute() override;
};

class EndNonfatal : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult Execute() override;
};

// source and target: the folder of the location keyword becomes the source or target path.
class OpenSourceOrTargetPath : public Operation {
public:
    enum Location : int32_t {
        kNoLocation = 0,     // not given: validation fails
        kRoot = 1,           // the empty text: paths inside are taken as they stand
        kUser = 2,           // the install folder
        kUninstall = 3,      // the uninstall folder
        kDesktop = 4,        // the desktop folder
        kStartMenu = 5,      // the start-menu folder
        kStartMenuUser = 6,  // the user's start-menu folder
    };

    // location and destination: the value as written, one of the keywords root, user, uninstall,
    // desktop, start_menu, start_menu_user. Another value is an error and leaves the location.
    OpResult SetLocation(const char* value);
    int32_t GetLocation() const { return location_; }

    OpResult Validate() override;
    OpResult ConflictCheck() override;
    OpResult Preflight() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    virtual void SetPath(const std::string& folder) = 0;

protected:
    OpenSourceOrTargetPath() = default;

private:
    OpResult InternalExecute();

    int32_t location_ = kNoLocation;
};

class OpenSourcePath : public OpenSourceOrTargetPath {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    void SetPath(const std::string& folder) override;
};

class OpenTargetPath : public OpenSourceOrTargetPath {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    void SetPath(const std::string& folder) override;
};

// The end of source and target: the path is emptied (paths do not nest).
class CloseSourceOrTargetPath : public Operation {
public:
    OpResult Validate() override;
    OpResult ConflictCheck() override;
    OpResult Preflight() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    virtual void ClearPath() = 0;

protected:
    CloseSourceOrTargetPath() = default;
};

class CloseSourcePath : public CloseSourceOrTargetPath {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    void ClearPath() override;
};

class CloseTargetPath : public CloseSourceOrTargetPath {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    void ClearPath() override;
};

// pad_install_size: megabytes added to the disk space the install needs, with no share of the
// progress bar.
class PadInstallSize : public Operation {
public:
    // The padding allowed at most.
    static constexpr uint32_t kMaximumMegabytes = 4000;
    // The megabytes of an element that does not give them.
    static constexpr uint32_t kNotGiven = 4294967295u;

    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    // megabytes: a number attribute, kept as an unsigned 32-bit number (so "-1" is far too large).
    OpResult SetMegabytes(const char* value);
    uint32_t GetMegabytes() const { return megabytes_; }

    OpResult Validate() override;
    OpResult CalculateDiskSpace() override;
    OpResult Execute() override;

private:
    uint32_t megabytes_ = kNotGiven;
};
