// The write-back: every group's values into its preference file, each file replaced whole.
#include "Shared/KRegCompat/KRegCompatInternal.h"

#include "Source/System/Debug/Debug.h"
#include "Source/System/File/File.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Tarnwick;
using namespace KRegStore;

namespace {

// Replaces the file at path with text: a new file beside it, written and synced, then renamed over
// the old one, so that a failure at any point leaves the old file whole. The new file keeps the
// permissions of an older preference file; whatever else stood there (a link above all, whose
// target's mode could be anything, set-user-id included) gives it the hive's ordinary mode.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t ordinaryMode)
{
    Posix::NativePath target(path.c_str());
    struct stat old;
    mode_t permissions = lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 0777) : ordinaryMode;
    size_t slash = target.str().rfind('/');
    std::string folder = target.str().substr(0, slash + 1);
    std::string name = target.str().substr(slash + 1);

    File::Handle* handle = nullptr;
    std::string temporary;
    for (int attempt = 0; attempt < 3 && !handle; ++attempt) {
        char digits[16];
        String::Format(digits, sizeof digits, "%08X", System::UnpredictableNumber());
        temporary = folder + "." + name + "." + digits;
        if (!File::Open(temporary.c_str(), File::kOpenWrite | File::kOpenExclusive, &handle)) handle = nullptr;
    }
    if (!handle) {
        Report(path, "no new copy could be made beside it");
        return false;
    }
    bool written = fchmod(handle->descriptor, permissions) == 0 &&
                   (text.empty() || File::WriteBytes(handle, text.data(), static_cast<uint32_t>(text.size()))) &&
                   File::Flush(handle);
    written = File::Close(handle) && written;
    if (!written) {
        File::Delete(temporary.c_str());
        Report(path, "its new copy could not be written");
        return false;
    }
    if (rename(Posix::NativePath(temporary.c_str()).c_str(), target.c_str()) != 0) {
        File::Delete(temporary.c_str());
        Report(path, std::strerror(errno));
        return false;
    }
    return true;
}

// The folders of path, itself first, that are missing and a recursive creation would make.
std::vector<std::string> MissingFolders(const std::string& path)
{
    std::vector<std::string> missing;
    std::string folder = path;
    while (!folder.empty() && File::Exists(folder.c_str()) == File::kPathNone) {
        missing.push_back(folder);
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash == 0) break;
        folder.resize(slash);
    }
    return missing;
}

// Sets the mode of a folder of ours: a link is never followed (the mode would land on whatever it
// leads to), and a folder someone else owns keeps its mode.
void SetFolderMode(const std::string& folder, mode_t mode)
{
    const int descriptor =
        open(Posix::NativePath(folder.c_str()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        Report(folder, "its mode is left alone: it is no folder itself");
        return;
    }
    struct stat status;
    if (fstat(descriptor, &status) == 0 && status.st_uid == geteuid() && (status.st_mode & 07777) != mode)
        fchmod(descriptor, mode);
    close(descriptor);
}

struct GroupOutput {
    const Hive* hive = nullptr;
    std::string folder;
    std::string path;
    std::string text;
    bool records = false;
    bool skip = false;
};

void AppendRecord(std::string* text, const std::string& mapKey, const KRegValue& value)
{
    switch (value.type) {
    case kKRegTypeDword: {
        char number[16];
        String::Format(number, sizeof number, "%d", static_cast<int32_t>(value.dword));
        *text += '#' + mapKey + '\n' + number + '\n';
        break;
    }
    case kKRegTypeString:
        *text += '$' + mapKey + '\n';
        KRegWriteEscaped(text, value.bytes.data(), value.bytes.size());
        break;
    case kKRegTypeBinary:
        *text += '@' + mapKey + '\n';
        KRegWriteEscaped(text, value.bytes.data(), value.bytes.size());
        break;
    default: break;
    }
}

}  // namespace

bool KRegFlush()
{
    Registry& held = Held();
    bool ok = true;

    // Groups whose file was never read (it was missing then) but is there now get it read first, so
    // that writing the group cannot drop what the file holds.
    for (;;) {
        std::string unread;
        const Hive* unreadHive = nullptr;
        for (const auto& entry : held.values) {
            std::string group = GroupOf(entry.first);
            if (group.empty() || held.files.count(group)) continue;
            const Hive* hive = HiveNamed(group.substr(0, group.find('\\')));
            if (!hive) continue;
            unread = group;
            unreadHive = hive;
            break;
        }
        if (unread.empty()) break;
        std::string component = unread.substr(unread.find('\\') + 1);
        if (ComponentAllowed(component)) ReadGroupFile(*unreadHive, component, unread);
        if (!held.files.count(unread)) held.files[unread] = FileState::Read;  // there is no file: the group starts one
    }

    std::map<std::string, GroupOutput, LessIgnoringCase> groups;
    for (const auto& entry : held.values) {
        std::string group = GroupOf(entry.first);
        if (group.empty()) continue;
        auto inserted = groups.emplace(group, GroupOutput());
        GroupOutput& output = inserted.first->second;
        if (inserted.second) {
            std::string component = group.substr(group.find('\\') + 1);
            output.hive = HiveNamed(group.substr(0, group.find('\\')));
            if (!output.hive || !ComponentAllowed(component)) {
                output.skip = true;
                continue;
            }
            if (!HiveFolder(*output.hive, &output.folder)) {
                output.skip = true;
                ok = false;
                Debug::Printf(Debug::Print, "Preferences of %s: the folder could not be found\n", group.c_str());
                continue;
            }
            output.path = FileName(output.folder, component);
            if (held.files[group] == FileState::Unreadable) {
                output.skip = true;
                ok = false;
                Report(output.path, "left as it is, because it could not be read");
                continue;
            }
        }
        if (output.skip || entry.second.type == kKRegTypeCleared) continue;
        output.records = true;
        AppendRecord(&output.text, entry.first, entry.second);
    }

    held.values.clear();
    held.files.clear();

    for (auto& entry : groups) {
        GroupOutput& output = entry.second;
        if (output.skip) continue;
        if (!output.records) {
            if (File::Exists(output.path.c_str()) != File::kPathNone && !File::Delete(output.path.c_str())) {
                Report(output.path, "could not be deleted");
                ok = false;
            }
            continue;
        }
        const std::vector<std::string> made = MissingFolders(output.folder);
        if (!File::CreateDirectory(output.folder.c_str(), 1)) {
            Report(output.path, "its folder could not be made");
            ok = false;
            continue;
        }
        for (const std::string& folder : made) SetFolderMode(folder, output.hive->permissions);
        SetFolderMode(output.folder, output.hive->permissions);
        if (!ReplaceFile(output.path, output.text, output.hive->fileMode)) ok = false;
    }
    return ok;
}
