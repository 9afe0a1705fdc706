// The one global record of a script run: the archives open on the two archive channels, the current
// repack target, the discs requested, the current source, base and target paths, the install and
// uninstall folders, the pass number, the depth of non-fatal blocks, the bytes written and the lines
// collected for the uninstall record.
//
// Operations set these fields at their open elements and undo them at their end tags, phase by
// phase; each phase driver calls ResetPass at the end of its phase, and the install flow calls Reset
// before a script is run. There is no lock: one thread at a time runs the script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/System/Process/Process.h"

// Where repack operations write (the engine's repack targets).
class RepackTarget;

constexpr uint32_t kFirstArchivePriority = 6000;

// The signature check an archive's open asked for, kept with its entry so that an archive opened
// again after a failure is checked again.
struct ArchiveSignatureCheck {
    bool wanted = false;
    // A key part that was not hexadecimal byte pairs: the check fails without being tried.
    bool keyUnreadable = false;
    std::vector<uint8_t> modulus;  // empty: the library's own key
    std::vector<uint8_t> exponent;
    std::string text;
};

struct ArchiveStackEntry {
    KFileArchiveHandle archive = nullptr;
    uint32_t priority = 0;
    // How the archive was opened, so that it can be opened again as the same thing: a view's
    // subfolder (empty for a whole archive) and the priority its parent archive was opened with.
    std::string view;
    uint32_t parentPriority = 0;
    ArchiveSignatureCheck signature;
    // An archive that could not be opened again: what it would have answered fails with this
    // result instead of being looked up in the older archives of the channel.
    bool lost = false;
    OpResult lostResult;
};

// A disc asked for by a disc element.
struct DiscRecord {
    std::string volumeTitle;
    std::string checkFile;
    std::string displayName;
};

// How the state reaches the repack target it holds: the engine's repack targets install their
// ReleaseTarget here. Without it a release only forgets the target.
using RepackTargetRelease = OpResult (*)(RepackTarget* target);

class InstallerState {
public:
    InstallerState();
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // Appends {archive, current archive priority} to the channel's stack (channel 0 or 1) and gives
    // the new entry.
    ArchiveStackEntry& PushArchive(int channel, KFileArchiveHandle archive);
    // Closes the archive opened last across both channels (the top with the higher priority);
    // "Archive stack is unbalanced. (InstallerState::PopArchive)" when there is none.
    OpResult PopArchive();
    std::vector<ArchiveStackEntry>& GetArchiveStack(int channel);
    const std::vector<ArchiveStackEntry>& GetArchiveStack(int channel) const;

    void SetRepackTarget(RepackTarget* target) { repackTarget_ = target; }
    RepackTarget* GetRepackTarget() const { return repackTarget_; }
    // Releases the current target (its ReleaseTarget), returns that result and clears the field.
    OpResult ReleaseRepackTarget();

    void AddDisc(const DiscRecord& disc) { discs_.push_back(disc); }
    void ClearDiscs() { discs_.clear(); }
    const std::vector<DiscRecord>& GetDiscs() const { return discs_; }

    // Inside a non-fatal block the engine lowers errors to information.
    void EnterNonfatal() { ++nonfatalDepth_; }
    void LeaveNonfatal() { --nonfatalDepth_; }
    bool IsNonfatal() const { return nonfatalDepth_ > 0; }
    int32_t GetNonfatalDepth() const { return nonfatalDepth_; }

    // End of a phase: closes every archive still open, releases the repack target, empties the
    // discs and the source, base and target paths, and sets the archive priority back to 6000 and
    // the pass number to 0. Never fails; the results of the closes are dropped.
    void ResetPass();
    // Before a run: ResetPass, then empties the install and uninstall folders and the uninstall
    // lines, sets the shortcut flag, and sets the non-fatal depth and the bytes written to 0.
    void Reset();

    void SetRepackTargetRelease(RepackTargetRelease release) { releaseRepackTarget_ = release; }

    // Read and written directly by the operations.
    std::string installFolder;                         // where the game is installed: location "user"
    std::string uninstallFolder;                       // location "uninstall"
    std::string sourcePath;                            // current source element
    std::string basePath;                              // current base element
    std::string targetPath;                            // current target element
    bool shortcutFlag = true;                          // desktop shortcuts are made only while set
    uint32_t archivePriority = kFirstArchivePriority;  // raised by 1 before each archive open
    uint32_t passNumber = 0;                           // pass elements add 1 in every phase
    uint64_t bytesWritten = 0;                         // by the repack targets, each output rounded up to 4096
    std::vector<std::string> uninstallLines;           // XML lines for the uninstall record
    // The programs running when the first file target of the run looked (Reset forgets them): one
    // look at the process table serves every file of the run.
    bool runningProgramsTaken = false;
    Tarnwick::System::RunningApplications runningPrograms;

private:
    std::vector<ArchiveStackEntry> archives_[2];
    RepackTarget* repackTarget_ = nullptr;
    std::vector<DiscRecord> discs_;
    int32_t nonfatalDepth_ = 0;
    RepackTargetRelease releaseRepackTarget_ = nullptr;
};

// The state of the run.
InstallerState& GetInstallerState();
