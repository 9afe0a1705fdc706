#include "Source/System/File/NativePath.h"

#include "Source/System/File/File.h"
#include "Source/System/File/FinderInfo.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Tarnwick {
namespace Posix {

const char kForkSuffix[] = ".rsrc";
const char kFinderInfoSuffix[] = ".finderinfo";
const char kFinderInfoAttribute[] = "user.tarnwick.finderinfo";

namespace {

constexpr size_t kFinderInfoBytes = File::kFinderInfoSize;

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The entry of folder (as the kernel sees it; "" for the working directory) whose name equals name
// ignoring case, the first in directory order; empty when there is none.
std::string FindIgnoringCase(const std::string& folder, const std::string& name) {
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return std::string();
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (EqualIgnoringCase(entry->d_name, name.c_str())) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool ReadCompanionFile(const std::string& companion, uint8_t info[32], bool* present) {
    int fd = open(companion.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *present = false;
        return errno == ENOENT;
    }
    ssize_t got = pread(fd, info, kFinderInfoBytes, 0);
    close(fd);
    if (got < 0)
        return false;
    // A short companion holds the leading fields; the rest are zero.
    memset(info + got, 0, kFinderInfoBytes - static_cast<size_t>(got));
    *present = true;
    return true;
}

bool AttributesRefused(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

}  // namespace

bool EqualIgnoringCase(const char* a, const char* b) {
    while (*a && LowerAscii(*a) == LowerAscii(*b)) {
        ++a;
        ++b;
    }
    return *a == *b;
}

std::string ConvertSeparators(const char* path) {
    std::string converted(path);
    for (char& c : converted)
        if (c == '\\')
            c = '/';
    return converted;
}

void ResolveCase(std::string& path) {
    if (path.empty() || Exists(path) || errno != ENOENT)
        return;

    // Find the deepest folder that exists as written: usually the parent, so a new file costs one
    // more look-up and a single pass over its folder.
    size_t start = 0;   // everything before start exists as written
    for (size_t cut = path.size(); cut > 0;) {
        size_t slash = path.rfind('/', cut - 1);
        if (slash == std::string::npos)
            break;
        if (slash == 0) {
            start = 1;
            break;
        }
        if (Exists(path.substr(0, slash))) {
            start = slash + 1;
            break;
        }
        cut = slash;
    }

    // Walk the rest component by component.
    std::string result = path.substr(0, start);
    size_t position = start;
    while (position < path.size()) {
        size_t end = path.find('/', position);
        if (end == std::string::npos)
            end = path.size();
        std::string component = path.substr(position, end - position);
        std::string candidate = result + component;
        if (!component.empty() && component != "." && component != ".." && !Exists(candidate)) {
            std::string folder = result;
            if (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            std::string match = FindIgnoringCase(folder, component);
            if (match.empty()) {
                // Nothing further down can exist: keep the rest as written.
                result += path.substr(position);
                break;
            }
            candidate = result + match;
        }
        result = candidate;
        if (end < path.size())
            result += '/';
        position = end + 1;
    }
    path = result;
}

NativePath::NativePath(const char* path) {
    if (!path)
        return;
    valid_ = true;
    path_ = ConvertSeparators(path);
    static const size_t suffixLength = strlen(File::kResourceForkSuffix);
    if (path_.size() > suffixLength &&
        path_.compare(path_.size() - suffixLength, suffixLength, File::kResourceForkSuffix) == 0) {
        fork_ = true;
        data_ = path_.substr(0, path_.size() - suffixLength);
        ResolveCase(data_);
        path_ = CompanionPath(data_, kForkSuffix);
        if (path_.empty())
            valid_ = false;
        return;
    }
    ResolveCase(path_);
}

std::string NativePath::Display() const {
    return fork_ ? data_ + File::kResourceForkSuffix : path_;
}

std::string CompanionPath(const std::string& path, const char* suffix) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    size_t nameStart = (slash == std::string::npos || slash >= end) ? 0 : slash + 1;
    if (end == nameStart)
        return std::string();
    std::string name = path.substr(nameStart, end - nameStart);
    if (name == "." || name == "..")
        return std::string();
    return path.substr(0, nameStart) + "." + name + suffix;
}

bool IsHiddenCompanion(int dirFd, const char* name) {
    if (name[0] != '.')
        return false;
    size_t length = strlen(name);
    for (const char* suffix : {kForkSuffix, kFinderInfoSuffix}) {
        size_t suffixLength = strlen(suffix);
        if (length <= suffixLength + 1 || strcmp(name + length - suffixLength, suffix) != 0)
            continue;
        std::string owner(name + 1, length - suffixLength - 1);
        struct stat st;
        if (owner != "." && owner != ".." && fstatat(dirFd, owner.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
    }
    return false;
}

bool ReadFinderInfo(const std::string& path, uint8_t info[32]) {
    ssize_t got = getxattr(path.c_str(), kFinderInfoAttribute, info, kFinderInfoBytes);
    if (got >= 0) {
        memset(info + got, 0, kFinderInfoBytes - static_cast<size_t>(got));
        return true;
    }
    if (errno != ENODATA && !AttributesRefused(errno))
        return false;
    bool present = false;
    if (!ReadCompanionFile(CompanionPath(path, kFinderInfoSuffix), info, &present))
        return false;
    if (!present)
        memset(info, 0, kFinderInfoBytes);
    return true;
}

bool WriteFinderInfo(const std::string& path, const uint8_t info[32]) {
    if (setxattr(path.c_str(), kFinderInfoAttribute, info, kFinderInfoBytes, 0) == 0) {
        // An older companion would contradict the attribute once the attribute is gone.
        unlink(CompanionPath(path, kFinderInfoSuffix).c_str());
        return true;
    }
    if (!AttributesRefused(errno))
        return false;
    std::string companion = CompanionPath(path, kFinderInfoSuffix);
    if (companion.empty())
        return false;
    // Write beside, then rename, so a reader never sees half a record.
    std::string temporary = companion + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return false;
    bool written = write(fd, info, kFinderInfoBytes) == static_cast<ssize_t>(kFinderInfoBytes);
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), companion.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool HasFinderInfo(const std::string& path) {
    if (getxattr(path.c_str(), kFinderInfoAttribute, nullptr, 0) >= 0)
        return true;
    return Exists(CompanionPath(path, kFinderInfoSuffix));
}

bool MoveCompanions(const std::string& from, const std::string& to) {
    bool ok = true;
    for (const char* suffix : {kForkSuffix, kFinderInfoSuffix}) {
        std::string source = CompanionPath(from, suffix);
        if (source.empty() || !Exists(source))
            continue;
        std::string destination = CompanionPath(to, suffix);
        if (destination.empty() || rename(source.c_str(), destination.c_str()) != 0)
            ok = false;
    }
    return ok;
}

void RemoveCompanions(const std::string& path) {
    for (const char* suffix : {kForkSuffix, kFinderInfoSuffix}) {
        std::string companion = CompanionPath(path, suffix);
        if (!companion.empty())
            unlink(companion.c_str());
    }
}

}  // namespace Posix
}  // namespace Tarnwick
