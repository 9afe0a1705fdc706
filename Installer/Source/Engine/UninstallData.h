// The uninstall record Uninstall.xml: what an installation put on the disk, with each path's
// uninstall instruction, so that a later uninstaller can take it away again. create_uninstall_data
// writes a new record from the conflict manager's plan; update_uninstall_data rewrites an existing
// one, dropping the entries of paths this installation removes and adding the paths it creates. Both
// write under the record's working path, so the commit moves the record into place with every other
// file.
//
// Every line ends in CR LF, and every text from outside written into the record (paths, the product
// name, option messages, the old record's attributes and text) is escaped for XML, so nothing a
// script or a data file holds can plant an entry for a later uninstaller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/Operation.h"
#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/XMLParser.h"

// What the two record operations share: the record's path, from the attribute path (relative to
// the current target path), and the size estimate of a record.
class UninstallDataOperation : public Operation {
public:
    OpResult CalculateDiskSpace() override;

    std::string path;

protected:
    // Code 3 with the message when no path is given.
    OpResult ValidatePath(const char* message) const;
};

// create_uninstall_data
class CreateUninstallData : public UninstallDataOperation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    OpResult Validate() override;
    OpResult ConflictCheck() override;
    OpResult Execute() override;
};

// update_uninstall_data
class UpdateUninstallData : public UninstallDataOperation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    OpResult Validate() override;
    OpResult ConflictCheck() override;
    OpResult Execute() override;

    uint8_t skip = 0;  // nothing to update: no record stood there before this pass
};

// Writes "<uninstall_file path="..." attributes />" for each listed file, then the same with
// uninstall_folder for each listed folder, in the maps' order; the merged results of the writes.
OpResult WriteUninstallEntries(BufferedFileWriter& writer, const UninstallPathMap& files,
                               const UninstallPathMap& folders);

// Reads an old record and writes it anew into its own buffer: every element, attribute and text of
// the old record stays, except the entries of paths the installation removes (with everything inside
// them); before the root's end tag come the created files and folders that the old record does not
// list.
class UninstallDataRewriter : public XMLParser, public BufferedFileWriter {
public:
    // Collects the plan's six lists from the manager.
    explicit UninstallDataRewriter(const ConflictManager& manager);

    OpResult StartDocument() override;
    OpResult StartElement(const char* name, const char* const* attributes) override;
    OpResult CharacterData(const char* bytes, int length) override;
    OpResult EndElement(const char* name) override;
    OpResult EndDocument() override;

    static constexpr uint32_t kNoSkip = 0xFFFFFFFFu;

private:
    // Writes ">" when a start tag is still open.
    OpResult CloseOpenTag();

    uint8_t tagOpen_ = 0;
    uint32_t skipDepth_ = kNoSkip;
    uint32_t depth_ = 0;
    UninstallPathMap createdFiles_, changedFiles_;
    UninstallPathSet deletedFiles_;
    UninstallPathMap createdFolders_, changedFolders_;
    UninstallPathSet deletedFolders_;
};
