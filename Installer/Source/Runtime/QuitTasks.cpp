#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/ShowMessages.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Platform/NoFollow.h"
#include "Shared/KRegCompat/KRegCompat.h"
#include "Source/System/Process/Process.h"

namespace {

using Entries = std::vector<std::pair<std::string, bool>>;

bool CollectEntry(Tarnwick::File::EnumEntry* entry)
{
    static_cast<Entries*>(entry->context)->emplace_back(entry->name, entry->isDirectory != 0);
    return true;
}

// Records everything inside the folder (internal form ending in "\"), each folder's contents before
// the folder. Links are entries of their own: what they point to is never walked, so nothing outside
// the folder can end up in the list.
void RecordContents(const std::string& folder)
{
    Entries entries;
    Platform::EnumerateNoFollow(folder.c_str(), &entries, CollectEntry);
    for (const auto& entry : entries) {
        const std::string path = folder + entry.first;
        if (entry.second) RecordContents(path + "\\");
        InstallerDeleteOnQuit(path);
    }
}

}  // namespace

void PerformQuitTasks()
{
    const std::string launch = GetLaunchOnShutdownPath();
    if (!launch.empty() && !Tarnwick::System::LaunchApplicationNoArgs(launch.c_str(), nullptr, nullptr)) {
        const std::string title = LocalizedFormat("{UnableToLoadData}");
        const std::string ok = LocalizedFormat("{OK}");
        ShowSingleMessage(OpResult(kResultError, LocalizedFormat("{CouldntOpenFile%s}", launch)), title.c_str(),
                          ok.c_str(), nullptr, 1);
    }

    KRegFlush();

    // Without a folder of its own the walk would start in the working folder, which is the root.
    const std::string& folder = GetTemporaryDataFolder();
    if (folder.empty()) return;
    RecordContents(folder);
    InstallerDeleteOnQuit(folder);
}
