/*
 * Holds the record of one script run and unwinds it. Both archive stacks draw on one priority
 * counter, so a pop can tell which channel's top was opened last. A phase end closes archives and
 * releases the repack target; a full reset does that first, then clears what outlives a phase, and
 * destruction goes through the full reset.
 */
#include "Installer/Source/Runtime/InstallerState.h"

#include "Installer/Source/Runtime/InstallerStrings.h"

InstallerState::InstallerState() = default;

InstallerState::~InstallerState() { Reset(); }

// The entry takes the counter as it stands, so the caller raises archivePriority beforehand. The
// returned reference holds only until the channel's stack next changes, since the vector may move
// its entries.
ArchiveStackEntry& InstallerState::PushArchive(int channel, KFileArchiveHandle archive)
{
    std::vector<ArchiveStackEntry>& stack = GetArchiveStack(channel);
    stack.emplace_back();
    stack.back().archive = archive;
    stack.back().priority = archivePriority;
    return stack.back();
}

std::vector<ArchiveStackEntry>& InstallerState::GetArchiveStack(int channel) { return archives_[channel == 0 ? 0 : 1]; }

const std::vector<ArchiveStackEntry>& InstallerState::GetArchiveStack(int channel) const
{
    return archives_[channel == 0 ? 0 : 1];
}

// Every archive open raises the priority, so the top with the higher priority is the archive
// opened last across both channels. A top of priority 0 on channel 0 does not count.
OpResult InstallerState::PopArchive()
{
    std::vector<ArchiveStackEntry>* chosen = nullptr;
    uint32_t priority0 = 0;
    if (!archives_[0].empty() && archives_[0].back().priority != 0) {
        priority0 = archives_[0].back().priority;
        chosen = &archives_[0];
    }
    // Tops of 6003 on channel 0 and 6005 on channel 1 pick channel 1; a channel 1 top of priority
    // 0 never wins.
    if (!archives_[1].empty() && archives_[1].back().priority > priority0) chosen = &archives_[1];
    if (chosen == nullptr) return OpResult(kResultError, "Archive stack is unbalanced. (InstallerState::PopArchive)");

    const KFileArchiveHandle archive = chosen->back().archive;
    // The entry leaves the stack before the close, so a failed close cannot leave it there.
    chosen->pop_back();
    if (archive == nullptr) return OpResult();

    // Read before the close, while the handle still stands for an open archive.
    const std::string name = GetArchiveDisplayName(archive);
    if (!KFileCloseArchive(archive)) {
        return OpResult(kResultError, LocalizedFormat("{Error%dClosing%s} {ContactTechSupport} "
                                                      "(InstallerState::PopArchive)",
                                                      KFileGetLastError(), name));
    }
    return OpResult();
}

OpResult InstallerState::ReleaseRepackTarget()
{
    RepackTarget* target = repackTarget_;
    // Cleared before the callback, so the target is forgotten even when its release fails.
    repackTarget_ = nullptr;
    if (target == nullptr || releaseRepackTarget_ == nullptr) return OpResult();
    return releaseRepackTarget_(target);
}

void InstallerState::ResetPass()
{
    // Counted up front, because the pops shrink the stacks while the loop runs.
    const std::size_t open = archives_[0].size() + archives_[1].size();
    for (std::size_t i = 0; i < open; ++i) PopArchive();
    if (repackTarget_ != nullptr) ReleaseRepackTarget();
    discs_.clear();
    sourcePath.clear();
    basePath.clear();
    targetPath.clear();
    archivePriority = kFirstArchivePriority;
    passNumber = 0;
}

void InstallerState::Reset()
{
    ResetPass();
    installFolder.clear();
    uninstallFolder.clear();
    shortcutFlag = true;
    uninstallLines.clear();
    nonfatalDepth_ = 0;
    bytesWritten = 0;
    runningProgramsTaken = false;
}

InstallerState& GetInstallerState()
{
    static InstallerState state;
    return state;
}
