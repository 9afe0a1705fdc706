#include "Installer/Source/Runtime/TemporaryData.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/ShowMessages.h"
#include "Source/System/File/File.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/Time.h"

namespace {

std::atomic<bool> gSkipCaseWarnings{false};

using Tarnwick::String::IsSeparator;

const char kFolderPrefix[] = "Tarnwick Installer Temporary Data - ";

// Takes the folder's lock for the rest of the process's life; a kill lets go of it.
void HoldFolder(const std::string& native)
{
    const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) close(fd);
}

// Whether a run that lives holds the folder.
bool IsHeld(const std::string& native)
{
    const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return true;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

}  // namespace

std::string CreateTemporaryDataFolder(const std::string& base, uint32_t firstStamp)
{
    if (base.empty()) return std::string();
    const std::string prefix = EnsureTrailingChar(ToInternalPath(base), '\\');
    uint32_t stamp = firstStamp;
    // The folder holds what the installer runs (its script) and what the quit tasks delete, so it
    // must be one this run made: mkdir fails on any name that exists, a link included.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string name = PlainFormat("%s%08x", kFolderPrefix, stamp);
        const std::string folder = prefix + name + "\\";
        const std::string native = ToNativePath(prefix + name);
        if (mkdir(native.c_str(), 0700) == 0) {
            // The process mask must not leave it open to others or closed to its owner.
            chmod(native.c_str(), 0700);
            HoldFolder(native);
            return folder;
        }
        if (errno != EEXIST) return std::string();
        const uint32_t now = static_cast<uint32_t>(Tarnwick::Time::GetMicroseconds());
        stamp = now != stamp ? now : stamp + 1;
    }
    return std::string();
}

std::string CheckTemporaryDataParents(const std::string& top, const std::string& base, bool missingAllowed)
{
    std::vector<std::string> folders = {top};
    if (base.compare(0, top.size(), top) == 0 && (base.size() == top.size() || base[top.size()] == '/')) {
        for (size_t slash = base.find('/', top.size() + 1); slash != std::string::npos;
             slash = base.find('/', slash + 1))
            folders.push_back(base.substr(0, slash));
        if (base.size() > top.size()) folders.push_back(base);
    } else {
        folders.push_back(base);
    }
    for (const std::string& folder : folders) {
        // Others may read the folders (the cache folder is the user's to share) but never change what
        // is in them: whoever can rename an entry there can swap what the updater runs.
        const std::string cause = Tarnwick::System::ForeignFolderCause(folder.c_str(), S_IWGRP | S_IWOTH);
        if (cause.empty() || (missingAllowed && cause == "does not exist")) continue;
        return PlainFormat("The folder \"%s\" that holds the updater's temporary data %s, so nothing can be "
                           "unpacked there safely.",
                           folder, cause);
    }
    return std::string();
}

namespace {

struct TemporaryData {
    std::string folder;
    std::string problem;
};

const TemporaryData& TheTemporaryData()
{
    static const TemporaryData data = [] {
        TemporaryData made;
        char cache[PATH_MAX];
        char base[PATH_MAX];
        if (!Tarnwick::System::GetUserCacheFolder(cache, sizeof cache)) return made;
        // Looked at before anything is made below it, and again once the missing folders are made.
        made.problem = CheckTemporaryDataParents(cache, std::string(cache) + "/tarnwick/TemporaryItems", true);
        if (!made.problem.empty()) return made;
        if (!Tarnwick::System::GetTemporaryItemsFolder(base, sizeof base)) return made;
        made.problem = CheckTemporaryDataParents(cache, base, false);
        if (made.problem.empty())
            made.folder = CreateTemporaryDataFolder(base, static_cast<uint32_t>(Tarnwick::Time::GetMicroseconds()));
        return made;
    }();
    return data;
}

}  // namespace

const std::string& GetTemporaryDataFolder() { return TheTemporaryData().folder; }

const std::string& GetTemporaryDataFolderProblem() { return TheTemporaryData().problem; }

uint32_t RemoveLeftOverTemporaryDataFolders(const std::string& base)
{
    const std::string folder = StripTrailingSeparators(ToNativePath(base));
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return 0;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, sizeof kFolderPrefix - 1, kFolderPrefix) != 0) continue;
        const std::string native = folder + "/" + name;
        struct stat info;
        // Only a real folder of this user: a link or another's folder is not this run's to remove.
        if (lstat(native.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
        if (!IsHeld(native)) stale.push_back(native);
    }
    closedir(listing);
    uint32_t removed = 0;
    for (const std::string& native : stale)
        if (Tarnwick::File::RemoveDirectoryTree(native.c_str(), 0)) ++removed;
    return removed;
}

uint32_t RemoveLeftOverTemporaryDataFolders()
{
    // Only a folder that is there already and is this user's alone is looked into; nothing is made.
    char cache[PATH_MAX];
    if (!Tarnwick::System::GetUserCacheFolder(cache, sizeof cache)) return 0;
    const std::string base = std::string(cache) + "/tarnwick/TemporaryItems";
    if (!CheckTemporaryDataParents(cache, base, false).empty()) return 0;
    return RemoveLeftOverTemporaryDataFolders(base);
}

std::string FindDataFileIn(const std::string& name, const std::string& applicationFolder, const std::string& language,
                           const std::string& temporaryFolder)
{
    const std::string candidates[] = {
        applicationFolder + language + "/" + name,
        applicationFolder + name,
        temporaryFolder + language + "/" + name,
        temporaryFolder + name,
    };
    for (const std::string& candidate : candidates) {
        if (Tarnwick::File::FileExists(candidate.c_str())) {
            CheckFilenameCase(name, candidate);
            return ToNativePath(candidate);
        }
    }
    return name;
}

std::string FindDataFile(const std::string& name)
{
    return FindDataFileIn(name, GetApplicationFolder(), InstallerGetLanguage(), GetTemporaryDataFolder());
}

void CheckFilenameCase(const std::string& requestedName, const std::string& foundPath)
{
    if (gSkipCaseWarnings.load()) return;
    // The file layer finds a name whatever its letter case; the name it would open, with its links
    // resolved, is the file's actual name.
    const Tarnwick::Posix::NativePath opened(foundPath.c_str());
    char* real = realpath(opened.c_str(), nullptr);
    if (real == nullptr) return;
    const std::string resolved = real;
    std::free(real);
    if (requestedName.size() > resolved.size()) return;
    const std::string tail = resolved.substr(resolved.size() - requestedName.size());
    bool same = true;
    for (std::size_t i = 0; i < tail.size() && same; ++i)
        same = tail[i] == requestedName[i] || (IsSeparator(tail[i]) && IsSeparator(requestedName[i]));
    if (same) return;

    const OpResult warning(kResultWarning,
                           PlainFormat("A problem with filename case has been detected. The data references a file "
                                       "named \"%s\", but the actual filename is \"%s\".",
                                       requestedName, ToInternalPath(tail)));
    const std::string title = LocalizedFormat("{UnableToLoadData}");
    const std::string ok = LocalizedFormat("{OK}");
    if (ShowSingleMessage(warning, title.c_str(), ok.c_str(), "Skip Warnings", 1) == 2) gSkipCaseWarnings.store(true);
}
