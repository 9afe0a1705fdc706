// Replacement installers kept on this machine: the running updater's version, a stored replacement
// checked file by file, the newest one found and started in this copy's place.
#include "Installer/Source/App/ReplacementInstaller.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "Installer/Source/App/ReplacementParts.h"
#include "Installer/Source/App/SingleInstance.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Shared/Version/Version.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"

namespace File = Tarnwick::File;
namespace Contain = Tarnwick::Contain;

const char kPrepatchListName[] = "prepatch.lst";
const char kReplacementArchiveName[] = "replacement-installer.KEG";
const char kReplacementBundleName[] = "Installer.app";

namespace ReplacementParts {

std::string OwnBundlePath()
{
    char bundle[kPathCapacity] = {};
    if (!Tarnwick::System::GetBundlePath(bundle, sizeof bundle)) return std::string();
    return bundle;
}

std::string ProductType()
{
    const ProductSymbolTable& product = GetProductSymbolTable();
    // A product without the symbol gives an empty type, which GetReplacementsFolder refuses, so no
    // replacement is looked for.
    if (!product.HasSymbol("ProductType")) return std::string();
    return product.Substitute("{ProductType}");
}

bool StartsWith(const std::string& text, const char* prefix, std::string* rest)
{
    const size_t length = std::strlen(prefix);
    // A text shorter than the prefix just compares unequal. "extract a.txt" with the prefix
    // "extract " leaves "a.txt", and "extract " alone leaves an empty rest. On a mismatch *rest is
    // untouched.
    if (text.compare(0, length, prefix) != 0) return false;
    *rest = text.substr(length);
    return true;
}

// The folder of a native path, its separators as they stand; the current folder for a bare name.
std::string FolderOrCurrent(const std::string& path)
{
    const std::string folder = Tarnwick::Path::FolderOf(path);
    return folder.empty() ? std::string("./") : folder;
}

}  // namespace ReplacementParts

using namespace ReplacementParts;

namespace {

// Whether a stored file or folder is this user's own and nobody else may change it.
bool IsPrivate(const struct stat& status)
{
    // Mode 0755 passes and 0775 fails, since only the write bits of group and others count;
    // reading by others is allowed.
    return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks the bundle: every entry must be a private folder or a private regular file named in
// expected; links and anything else make it fail.
bool BundleHoldsOnly(const std::string& folder, const std::string& relative, const std::set<std::string>& expected)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool good = true;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        // The walk starts with an empty relative path, so names here begin with a slash, as in
        // "/Contents/Info.plist". The entries of expected must have the same form.
        const std::string inside = relative + "/" + name;
        struct stat status;
        // lstat looks at a link itself, not at its target, so a link is neither a folder nor a
        // regular file and fails below.
        if (lstat(path.c_str(), &status) != 0 || !IsPrivate(status)) {
            good = false;
        } else if (S_ISDIR(status.st_mode)) {
            good = BundleHoldsOnly(path, inside, expected);
        } else if (!S_ISREG(status.st_mode) || expected.count(inside) == 0) {
            good = false;
        }
        // Leaves the loop instead of returning, so that the folder is closed on failure too.
        if (!good) break;
    }
    closedir(dir);
    return good;
}

}  // namespace

Version GetRunningUpdaterVersion()
{
    Version version;
    const std::string bundle = OwnBundlePath();
    if (bundle.empty() || !Version::LoadFromBundle(bundle.c_str(), &version)) return Version();
    return version;
}

// Checks in two directions: each file the signed list extracts must be on disk with the archive's
// bytes, and then the bundle is walked so that a file the list does not name fails as well.
bool VerifyStoredReplacement(const std::string& versionFolder)
{
    const std::string folder =
        versionFolder.empty() || versionFolder.back() == '/' ? versionFolder : versionFolder + "/";
    ReplacementArchive archive;
    if (archive.Open(folder + kReplacementArchiveName) != ReplacementArchive::kOpen || !archive.LoadList())
        return false;
    std::set<std::string> expected;
    const std::string bundlePrefix = std::string(kReplacementBundleName) + "/";
    for (const std::string& line : archive.Lines()) {
        std::string name;
        // Only extract lines leave a file to compare; delete and execute lines are passed over.
        if (!StartsWith(line, "extract ", &name)) continue;
        char path[kPathCapacity];
        if (Contain::JoinContained(path, sizeof path, folder.c_str(), name.c_str()) != Contain::Refusal::None)
            return false;
        std::string bytes, stored;
        struct stat status;
        // The kind and owner are checked before the file is opened, so a link, a folder or a file
        // that others may write fails without being read.
        if (!archive.Load(name, &bytes) || lstat(path, &status) != 0 || !S_ISREG(status.st_mode) || !IsPrivate(status))
            return false;
        File::Handle* file = nullptr;
        if (!File::Open(path, File::kOpenRead, &file)) return false;
        stored.resize(bytes.size());
        const bool read = bytes.empty() || File::ReadExact(file, &stored[0], 0, static_cast<uint32_t>(bytes.size()));
        uint32_t extra = 1;
        char probe;
        // Reads one byte just past the expected length to catch a longer file. With 10 archived
        // bytes and 12 on disk, the first 10 may match, but the probe at offset 10 still gets a
        // byte and the file fails.
        const bool atEnd = !File::Read(file, &probe, bytes.size(), &extra) || extra == 0;
        File::Close(file);
        if (!read || !atEnd || stored != bytes) return false;
        // The part of the joined path after the folder is used, not the list's own spelling.
        // "Installer.app/Contents/Info.plist" is cut at 13, one less than the prefix's 14
        // characters, which keeps the slash: "/Contents/Info.plist", as BundleHoldsOnly builds it.
        const std::string relative = path + folder.size();
        if (relative.compare(0, bundlePrefix.size(), bundlePrefix) == 0)
            expected.insert(relative.substr(bundlePrefix.size() - 1));
    }
    struct stat status;
    const std::string bundle = folder + kReplacementBundleName;
    // The walk checks only what lies inside the bundle, so the bundle folder itself must be
    // checked here.
    if (lstat(bundle.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !IsPrivate(status)) return false;
    return BundleHoldsOnly(bundle, "", expected);
}

std::string GetReplacementsFolder(const std::string& productType)
{
    // The type becomes one folder name: a plain name only.
    if (productType.empty() || productType.find_first_of("/\\") != std::string::npos ||
        Contain::CheckRelativeName(productType.c_str()) != Contain::Refusal::None)
        return std::string();
    char shared[kPathCapacity] = {};
    if (!Tarnwick::System::GetSharedUserDataFolder(shared, sizeof shared)) return std::string();
    return PlainFormat("%s/Tarnwick/InstallerReplacements/%s", shared, productType);
}

std::string FindNewestReplacement(const std::string& productType)
{
    const std::string folder = GetReplacementsFolder(productType);
    if (folder.empty()) return std::string();
    // The callback captures nothing, so the best version so far travels through the context
    // pointer.
    struct Walk {
        Version newest;
    } walk;
    File::EnumerateFilesFirst(folder.c_str(), &walk, [](File::EnumEntry* entry) {
        Walk* w = static_cast<Walk*>(entry->context);
        if (!entry->isDirectory) return true;
        const Version version = Version::Parse(entry->name);
        // Folders whose names do not parse as a version are passed over; of the others, the
        // greatest is kept.
        if (version.IsValid() && (!w->newest.IsValid() || version > w->newest)) w->newest.CopyFrom(version);
        return true;
    });
    if (!walk.newest.IsValid()) return std::string();
    const std::string candidate = folder + "/" + walk.newest.ToString() + "/" + kReplacementBundleName;
    // Only the greatest version is tried: when its folder holds no bundle the result is empty,
    // even if an older version has one.
    return File::DirectoryExists(candidate.c_str()) ? candidate : std::string();
}

Tarnwick::System::ArgumentVector BuildRelaunchArguments()
{
    Tarnwick::System::ArgumentVector all, arguments;
    Tarnwick::System::GetCommandLine(&all);
    // Starts at 1 because argument 0 is the program itself.
    for (size_t i = 1; i < all.Count(); ++i) arguments.Add(all.Get(i));
    return arguments;
}

bool LaunchReplacementInstaller()
{
    const std::string candidate = FindNewestReplacement(ProductType());
    if (candidate.empty()) return false;
    Version version;
    // The version that counts is the one the bundle states, not the name of the folder it lies in.
    if (!Version::LoadFromBundle(candidate.c_str(), &version)) return false;
    // Only a newer updater takes over: an equal one is this copy, or one just like it, and launching
    // it would hand over for ever.
    if (!(version > GetRunningUpdaterVersion())) return false;
    char own[kPathCapacity] = {}, theirs[kPathCapacity] = {};
    // Both paths are resolved first, so that one bundle reached by two spellings or through a link
    // is known as the same. If either cannot be resolved, this test is passed over.
    if (realpath(OwnBundlePath().c_str(), own) != nullptr && realpath(candidate.c_str(), theirs) != nullptr &&
        std::strcmp(own, theirs) == 0)
        return false;
    // Reads every extracted file, so it comes after the cheaper tests; nothing is launched unless
    // it holds.
    if (!VerifyStoredReplacement(FolderOrCurrent(candidate))) return false;
    // Must come before the launch: the new copy would otherwise reach this one in
    // IsAnotherInstanceRunning and quit.
    ReleaseSingleInstanceConnection();
    const Tarnwick::System::ArgumentVector arguments = BuildRelaunchArguments();
    return Tarnwick::System::LaunchApplication(candidate.c_str(), &arguments, nullptr, nullptr);
}
