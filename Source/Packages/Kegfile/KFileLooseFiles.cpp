// Loose files: files on disk, under the base path or a folder archive's folder, found, opened and made.
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/Kegfile/KFileFiles.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

#include <string>

using namespace Tarnwick;
using namespace Kegfile;

namespace Kegfile {

// The bare file name is tried before the full path when both flags are given, and path is written
// only on a hit.
bool FindDiskFile(const char* name, uint32_t lookupFlags, std::string* path)
{
    char candidate[kKFilePathBufferSize];
    if (lookupFlags & KFILE_LOOKUP_DISK_NAME) {
        if (JoinBasePath(Path::FindLastComponent(name), candidate, sizeof candidate) && File::FileExists(candidate)) {
            *path = candidate;
            return true;
        }
    }
    if (lookupFlags & KFILE_LOOKUP_DISK_PATH) {
        // An absolute name is used as it stands. Comparing lengths rejects a name cut short by the
        // buffer, which could otherwise match a different file.
        const bool fits = File::IsAbsolutePath(name)
                              ? String::Copy(candidate, name, sizeof candidate) == String::Length(name)
                              : JoinBasePath(name, candidate, sizeof candidate);
        if (fits && File::FileExists(candidate)) {
            *path = candidate;
            return true;
        }
    }
    return false;
}

// A folder archive's file: the name may never leave the folder.
bool FolderArchivePath(const KFileArchive* folder, const char* name, std::string* path)
{
    const std::string base = Path::ToForwardSlashes(folder->prefix);
    char joined[kKFilePathBufferSize];
    // Any refusal leaves path untouched, and FindFileInArchive then treats the name as not found.
    if (Contain::JoinContained(joined, sizeof joined, base.c_str(), name) != Contain::Refusal::None) return false;
    *path = joined;
    return true;
}

// Returns null without setting an error when the file does not open; CreateLooseFile adds its own.
LooseFileUnit* OpenLooseFile(const std::string& path, const char* name, KFileArchive* archive, uint32_t fileFlags)
{
    IOUnit* file = IOFileUnit::Create(path.c_str(), fileFlags);
    if (!file) return nullptr;
    return IOUnitContainer::New<LooseFileUnit>(nullptr, file, archive, name, path.c_str());
}

LooseFileUnit* CreateLooseFile(const std::string& path, const char* name, KFileArchive* archive, uint32_t createFlags)
{
    char folder[kKFilePathBufferSize];
    Path::Split(path.c_str(), folder, sizeof folder, nullptr, 0);
    // The result is not checked here: if the folder is still missing, the open below fails and
    // reports it. A path without a folder part needs no directory.
    if (folder[0]) File::CreateDirectory(folder, 1);
    // The two flag values differ only in bit 0x800, which is set when KFILE_CREATE_REPLACE is not
    // given.
    LooseFileUnit* unit = OpenLooseFile(path, name, archive, (createFlags & KFILE_CREATE_REPLACE) ? 0x407 : 0xC07);
    if (!unit) SetLastError(KFILE_ERROR_FILE_INVALID);
    return unit;
}

}  // namespace Kegfile
