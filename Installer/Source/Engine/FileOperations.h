// The operations that deal with files and folders as such, without writing any data: delete plans
// the removal of a file, an empty folder or a folder with everything in it, create_folder plans a new
// folder, and must_exist demands that a file or folder is present before the install starts.
//
// None of them touches the disk while the script runs: delete and create_folder register what they
// want with the conflict manager in the conflict check (which makes the folders before the install
// and removes the deleted objects at the commit), and must_exist looks at the disk then. Their paths
// are relative to the current target path (delete with __use_source_path__: the source path) and are
// checked before anything is planned with them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/Operation.h"
#include "Installer/Source/Engine/UninstallInfo.h"

// delete
class DeleteFile : public Operation {
public:
    enum Type : uint32_t { kFile = 0, kFolder = 1, kRecursiveFolder = 2 };

    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    // type: file, folder or recursive_folder, as written; another keyword is an error and leaves it.
    OpResult SetType(const char* keyword);

    OpResult Validate() override;
    OpResult CalculateDiskSpace() override;
    OpResult ConflictCheck() override;
    OpResult Execute() override;

    std::string path;
    OpResult warning;
    uint8_t optional = 0;
    uint8_t useSourcePath = 0;
    uint32_t type = kFile;
};

// create_folder
class CreateFolder : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    OpResult Validate() override;
    OpResult ConflictCheck() override;
    OpResult Execute() override;

    ConflictResolution conflict;
    std::string path;
    UninstallInfo uninstall;
};

// must_exist
class MustExist : public Operation {
public:
    enum ItemType : uint32_t { kNotGiven = 0, kFile = 1, kFolder = 2 };

    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    // type: file or folder, as written; another keyword is an error and leaves it.
    OpResult SetItemType(const char* keyword);

    OpResult Validate() override;
    OpResult ConflictCheck() override;
    OpResult Execute() override;

    std::string path;
    uint32_t type = kNotGiven;
    // What a missing item reports: warning (2) or error (3) with its text; the later attribute wins.
    OpResult result;
};
