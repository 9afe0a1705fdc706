#include "Installer/Source/Runtime/TemporaryData.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/ShowMessages.h"
#include "Source/System/File/File.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Time/Time.h"

namespace {

std::atomic<bool> gSkipCaseWarnings{false};

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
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
        const std::string name = PlainFormat("Tarnwick Installer Temporary Data - %08x", stamp);
        const std::string folder = prefix + name + "\\";
        const std::string native = ToNativePath(prefix + name);
        if (mkdir(native.c_str(), 0700) == 0) {
            // The process mask must not leave it open to others or closed to its owner.
            chmod(native.c_str(), 0700);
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
        for (size_t slash = base.find('/', top.size() + 1); slash != std::string::npos; slash = base.find('/', slash + 1))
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

const std::string& GetTemporaryDataFolder()
{
    return TheTemporaryData().folder;
}

const std::string& GetTemporaryDataFolderProblem()
{
    return TheTemporaryData().problem;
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
