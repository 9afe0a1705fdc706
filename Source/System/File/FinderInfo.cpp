/*
 * Resolves a caller's path to an existing file, then has the Posix layer read or write its Finder
 * information; failures set kErrorBadArgument.
 */
#include "Source/System/File/FinderInfo.h"

#include "Source/System/File/File.h"
#include "Source/System/File/NativePath.h"

#include <sys/stat.h>

namespace Tarnwick {
namespace File {

namespace {

// The file the information belongs to: for a fork path, its file.
bool Locate(const char* path, std::string* located)
{
    if (!path) return false;
    Posix::NativePath native(path);
    // "./..namedfork/rsrc" stops here: its file is ".", for which CompanionPath gives no name.
    if (!native.IsValid()) return false;
    *located = native.IsFork() ? native.DataFile() : native.str();
    struct stat st;
    // stat follows links, so a link whose target is gone fails.
    return stat(located->c_str(), &st) == 0;
}

}  // namespace

bool GetFinderInfo(const char* path, uint8_t info[kFinderInfoSize])
{
    std::string located;
    if (!info || !Locate(path, &located) || !Posix::ReadFinderInfo(located, info)) {
        SetLastError(kErrorBadArgument);
        return false;
    }
    return true;
}

bool SetFinderInfo(const char* path, const uint8_t info[kFinderInfoSize])
{
    std::string located;
    // Order matters: Locate fills located before the write uses it.
    if (!info || !Locate(path, &located) || !Posix::WriteFinderInfo(located, info)) {
        SetLastError(kErrorBadArgument);
        return false;
    }
    return true;
}

}  // namespace File
}  // namespace Tarnwick
