#include "Shared/KRegCompat/KRegCompat.h"

#include "Source/System/Contain/Contain.h"
#include "Source/System/Debug/Debug.h"
#include "Source/System/File/File.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Tarnwick;

namespace {

constexpr size_t kMapKeyLimit = 1023;
constexpr size_t kFileKeyLimit = 16383;
// A preference file is a handful of lines; anything this large is not one of ours.
constexpr uint64_t kFileSizeLimit = 64u << 20;

struct Hive {
    const char* name;
    bool shared;          // under the shared folder, else the user's preferences folder
    const char* sub;      // folder below the base
    mode_t permissions;   // of that folder and the folders made for it, set at flush
    mode_t fileMode;      // of a new preference file
};

// The user's own values are the user's alone. Shared folders are readable by every user but
// writable by their owner only: values there steer where things get installed.
const Hive kCurrentUser = {"Current User", false, "", 0700, 0600};
const Hive kLocalMachine = {"Local Machine", true, "/Tarnwick", 0755, 0644};
const Hive kGatewire = {"Gatewire", true, "/Gatewire", 0755, 0644};

const Hive& HiveOfFlags(uint32_t flags) {
    if (flags & kKRegHiveGatewire)
        return kGatewire;
    if (flags & kKRegHiveLocalMachine)
        return kLocalMachine;
    return kCurrentUser;
}

const Hive* HiveNamed(const std::string& name) {
    for (const Hive* hive : {&kCurrentUser, &kLocalMachine, &kGatewire}) {
        if (String::EqualI(name.c_str(), hive->name))
            return hive;
    }
    return nullptr;
}

struct LessIgnoringCase {
    bool operator()(const std::string& a, const std::string& b) const {
        return String::CompareI(a.c_str(), b.c_str()) < 0;
    }
};

struct KRegValue {
    uint32_t type = kKRegTypeCleared;
    uint32_t dword = 0;
    std::string bytes;    // string (without its zero) or binary data

    void Clear() {
        type = kKRegTypeCleared;
        dword = 0;
        bytes.clear();
        bytes.shrink_to_fit();
    }
};

enum class FileState { Read, Unreadable };

// Everything held: the values by map key, and the groups ("<hive>\<first component>") whose file was
// looked at, by group.
struct Registry {
    std::map<std::string, KRegValue, LessIgnoringCase> values;
    std::map<std::string, FileState, LessIgnoringCase> files;
};

Registry& Held() {
    static Registry registry;
    return registry;
}

// The group of a map key: the text before its second backslash; empty when it has fewer than two.
std::string GroupOf(const std::string& mapKey) {
    size_t first = mapKey.find('\\');
    if (first == std::string::npos)
        return std::string();
    size_t second = mapKey.find('\\', first + 1);
    return second == std::string::npos ? std::string() : mapKey.substr(0, second);
}

// The first key component becomes part of a file name in the hive's folder: it must be one plain
// name, never a way into another folder.
bool ComponentAllowed(const std::string& component) {
    return component.find('/') == std::string::npos &&
           Contain::CheckRelativeName(component.c_str()) == Contain::Refusal::None;
}

bool HiveFolder(const Hive& hive, std::string* folder) {
    char base[1024];
    bool found = hive.shared ? System::GetSharedFolder(base, sizeof base) : System::GetPreferencesFolder(base, sizeof base);
    if (!found)
        return false;
    *folder = std::string(base) + hive.sub;
    return true;
}

std::string FileName(const std::string& folder, const std::string& component) {
    return folder + "/com.tarnwick." + component + ".prefs";
}

void Report(const std::string& path, const char* cause) {
    Debug::Printf(Debug::Print, "Preferences file %s: %s\n", path.c_str(), cause);
}

// Where a value lives.
struct Location {
    const Hive* hive = nullptr;
    std::string mapKey;
    std::string component;
    std::string group;
};

bool Locate(const char* keyname, const char* valuename, uint32_t flags, Location* location) {
    TARNWICK_ASSERT(keyname);
    TARNWICK_ASSERT(valuename);
    if (!keyname[0] || !valuename[0])
        return false;
    location->hive = &HiveOfFlags(flags);
    location->mapKey = std::string(location->hive->name) + "\\" + keyname + "\\" + valuename;
    if (location->mapKey.size() > kMapKeyLimit)
        return false;
    const char* backslash = std::strchr(keyname, '\\');
    location->component = backslash ? std::string(keyname, static_cast<size_t>(backslash - keyname)) : keyname;
    if (!ComponentAllowed(location->component))
        return false;
    location->group = std::string(location->hive->name) + "\\" + location->component;
    return true;
}

bool ReadWholeFile(File::Handle* handle, std::string* bytes) {
    const File::Info* info = File::GetHandleInfo(handle);
    if (info->size > kFileSizeLimit)
        return false;
    bytes->resize(static_cast<size_t>(info->size));
    return bytes->empty() || File::ReadExact(handle, &(*bytes)[0], 0, static_cast<uint32_t>(bytes->size()));
}

// A DWORD line: a signed decimal number, as written; anything else is no value.
bool ParseDword(const std::string& line, uint32_t* value) {
    const char* start = line.c_str();
    char* end = nullptr;
    errno = 0;
    long long number = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        return false;
    *value = static_cast<uint32_t>(static_cast<int32_t>(number));
    return true;
}

// Takes the records of one group's file into the held values. Records of other groups have no
// business in this file and are passed over; a value already held keeps what it holds.
void ParseRecords(const std::string& text, const std::string& group) {
    Registry& held = Held();
    size_t position = 0;
    while (position < text.size()) {
        char type = text[position];
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        std::string key = text.substr(position + 1, end - position - (end > position ? 1 : 0));
        position = end < text.size() ? end + 1 : end;
        if (type == '\n')
            continue;
        size_t zero = key.find('\0');
        if (zero != std::string::npos)
            key.resize(zero);
        if (key.size() > kFileKeyLimit)
            key.resize(kFileKeyLimit);

        KRegValue value;
        if (type == '$' || type == '@') {
            position += KRegReadEscapedLine(text.data() + position, text.size() - position, &value.bytes);
            value.type = type == '$' ? kKRegTypeString : kKRegTypeBinary;
            if (type == '$') {
                size_t stringEnd = value.bytes.find('\0');
                if (stringEnd != std::string::npos)
                    value.bytes.resize(stringEnd);
            }
        } else if (type == '#') {
            size_t lineEnd = text.find('\n', position);
            if (lineEnd == std::string::npos)
                lineEnd = text.size();
            if (ParseDword(text.substr(position, lineEnd - position), &value.dword))
                value.type = kKRegTypeDword;
            position = lineEnd < text.size() ? lineEnd + 1 : lineEnd;
        }
        if (!String::EqualI(GroupOf(key).c_str(), group.c_str()))
            continue;
        held.values.emplace(key, value);
    }
}

// Reads the file of a group once. A file that is not there is looked for again next time; one that is
// there but cannot be read is marked so, and the flush leaves it alone.
void ReadGroupFile(const Hive& hive, const std::string& component, const std::string& group) {
    std::string folder;
    if (!HiveFolder(hive, &folder))
        return;
    std::string path = FileName(folder, component);
    Registry& held = Held();
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenExisting, &handle)) {
        if (File::Exists(path.c_str()) != File::kPathNone) {
            held.files[group] = FileState::Unreadable;
            Report(path, "exists but could not be opened for reading");
        }
        return;
    }
    std::string text;
    bool read = ReadWholeFile(handle, &text);
    File::Close(handle);
    if (!read) {
        held.files[group] = FileState::Unreadable;
        Report(path, "could not be read");
        return;
    }
    held.files[group] = FileState::Read;
    ParseRecords(text, group);
}

KRegValue* KRegFindValue(const Location& location) {
    Registry& held = Held();
    auto found = held.values.find(location.mapKey);
    if (found != held.values.end())
        return &found->second;
    if (held.files.count(location.group))
        return nullptr;
    ReadGroupFile(*location.hive, location.component, location.group);
    found = held.values.find(location.mapKey);
    return found == held.values.end() ? nullptr : &found->second;
}

// The held value for a save, emptied.
KRegValue* KRegInsertValue(const Location& location) {
    KRegValue* value = KRegFindValue(location);
    if (value) {
        value->Clear();
        return value;
    }
    return &Held().values[location.mapKey];
}

// Replaces the file at path with text: a new file beside it, written and synced, then renamed over
// the old one, so that a failure at any point leaves the old file whole. The new file keeps the
// permissions of an older preference file; whatever else stood there (a link above all, whose
// target's mode could be anything, set-user-id included) gives it the hive's ordinary mode.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t ordinaryMode) {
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
        if (!File::Open(temporary.c_str(), File::kOpenWrite | File::kOpenExclusive, &handle))
            handle = nullptr;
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
std::vector<std::string> MissingFolders(const std::string& path) {
    std::vector<std::string> missing;
    std::string folder = path;
    while (!folder.empty() && File::Exists(folder.c_str()) == File::kPathNone) {
        missing.push_back(folder);
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            break;
        folder.resize(slash);
    }
    return missing;
}

// Sets the mode of a folder of ours: a link is never followed (the mode would land on whatever it
// leads to), and a folder someone else owns keeps its mode.
void SetFolderMode(const std::string& folder, mode_t mode) {
    const int descriptor = open(Posix::NativePath(folder.c_str()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

void AppendRecord(std::string* text, const std::string& mapKey, const KRegValue& value) {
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
    default:
        break;
    }
}

bool IsSpecial(uint8_t byte) {
    return byte < 0x20 || byte > 0x7F;
}

int HexValue(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    return -1;
}

void AppendHex(std::string* out, uint8_t byte) {
    static const char kDigits[] = "0123456789ABCDEF";
    *out += kDigits[byte >> 4];
    *out += kDigits[byte & 15];
}

}  // namespace

void KRegWriteEscaped(std::string* out, const void* data, size_t count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    bool inRun = false;
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        if (!inRun) {
            if (byte == '%') {
                *out += "%%";
            } else if (IsSpecial(byte)) {
                *out += '%';
                AppendHex(out, byte);
                inRun = true;
            } else {
                *out += static_cast<char>(byte);
            }
        } else if (IsSpecial(byte) || byte == '%' ||
                   (i + 1 < count && (IsSpecial(bytes[i + 1]) || bytes[i + 1] == '%'))) {
            // An ordinary byte between two that need the run keeps it going: closing and reopening
            // would take more room.
            AppendHex(out, byte);
        } else {
            *out += '%';
            *out += static_cast<char>(byte);
            inRun = false;
        }
    }
    if (inRun)
        *out += '%';
    *out += '\n';
}

size_t KRegReadEscapedLine(const char* text, size_t length, std::string* out) {
    size_t i = 0;
    bool inRun = false;
    while (i < length && text[i] != '\n') {
        char c = text[i];
        if (!inRun) {
            if (c == '%' && i + 1 < length && text[i + 1] == '%') {
                *out += '%';
                i += 2;
            } else if (c == '%') {
                inRun = true;
                ++i;
            } else {
                *out += c;
                ++i;
            }
        } else if (c == '%') {
            inRun = false;
            ++i;
        } else if (i + 1 < length && HexValue(c) >= 0 && HexValue(text[i + 1]) >= 0) {
            *out += static_cast<char>(HexValue(c) * 16 + HexValue(text[i + 1]));
            i += 2;
        } else {
            // Not a pair of digits: the run has ended without its "%"; the byte stands for itself.
            inRun = false;
            *out += c;
            ++i;
        }
    }
    return i < length ? i + 1 : i;
}

bool KRegLoadString(const char* keyname, const char* valuename, uint32_t hiveFlags, char* buffer, uint32_t buffersize) {
    TARNWICK_ASSERT(buffer);
    TARNWICK_ASSERT(buffersize);
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location))
        return false;
    const KRegValue* value = KRegFindValue(location);
    if (!value || value->type != kKRegTypeString)
        return false;
    String::Copy(buffer, value->bytes.c_str(), buffersize);
    return true;
}

bool KRegLoadData(const char* keyname, const char* valuename, uint32_t hiveFlags, void* buffer, uint32_t bufferSize,
                  uint32_t* outSize) {
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location))
        return false;
    const KRegValue* value = KRegFindValue(location);
    if (!value || value->type != kKRegTypeBinary)
        return false;
    uint32_t stored = static_cast<uint32_t>(value->bytes.size());
    uint32_t reported = stored;
    if (buffer && bufferSize) {
        reported = stored < bufferSize ? stored : bufferSize;
        String::MemCopy(buffer, value->bytes.data(), reported);
    }
    if (outSize)
        *outSize = reported;
    return true;
}

bool KRegSaveDword(const char* keyname, const char* valuename, uint32_t hiveFlags, uint32_t dword) {
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location))
        return false;
    KRegValue* value = KRegInsertValue(location);
    value->type = kKRegTypeDword;
    value->dword = dword;
    return true;
}

bool KRegSaveString(const char* keyname, const char* valuename, uint32_t hiveFlags, const char* string) {
    TARNWICK_ASSERT(string);
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location))
        return false;
    KRegValue* value = KRegInsertValue(location);
    value->type = kKRegTypeString;
    value->bytes = string;
    return true;
}

bool KRegSaveData(const char* keyname, const char* valuename, uint32_t hiveFlags, const void* bytes, uint32_t size) {
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location))
        return false;
    KRegValue* value = KRegInsertValue(location);
    value->type = kKRegTypeBinary;
    if (bytes && size)
        value->bytes.assign(static_cast<const char*>(bytes), size);
    return true;
}

bool KRegDeleteValue(const char* keyname, const char* valuename, uint32_t hiveFlags) {
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location))
        return false;
    // The file is read first: a value that is only on disk must leave the file too.
    KRegValue* value = KRegFindValue(location);
    if (value)
        value->Clear();
    auto state = Held().files.find(location.group);
    return state == Held().files.end() || state->second != FileState::Unreadable;
}

bool KRegFlush() {
    Registry& held = Held();
    bool ok = true;

    // Groups whose file was never read (it was missing then) but is there now get it read first, so
    // that writing the group cannot drop what the file holds.
    for (;;) {
        std::string unread;
        const Hive* unreadHive = nullptr;
        for (const auto& entry : held.values) {
            std::string group = GroupOf(entry.first);
            if (group.empty() || held.files.count(group))
                continue;
            const Hive* hive = HiveNamed(group.substr(0, group.find('\\')));
            if (!hive)
                continue;
            unread = group;
            unreadHive = hive;
            break;
        }
        if (unread.empty())
            break;
        std::string component = unread.substr(unread.find('\\') + 1);
        if (ComponentAllowed(component))
            ReadGroupFile(*unreadHive, component, unread);
        if (!held.files.count(unread))
            held.files[unread] = FileState::Read;   // there is no file: the group starts one
    }

    std::map<std::string, GroupOutput, LessIgnoringCase> groups;
    for (const auto& entry : held.values) {
        std::string group = GroupOf(entry.first);
        if (group.empty())
            continue;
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
        if (output.skip || entry.second.type == kKRegTypeCleared)
            continue;
        output.records = true;
        AppendRecord(&output.text, entry.first, entry.second);
    }

    held.values.clear();
    held.files.clear();

    for (auto& entry : groups) {
        GroupOutput& output = entry.second;
        if (output.skip)
            continue;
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
        for (const std::string& folder : made)
            SetFolderMode(folder, output.hive->permissions);
        SetFolderMode(output.folder, output.hive->permissions);
        if (!ReplaceFile(output.path, output.text, output.hive->fileMode))
            ok = false;
    }
    return ok;
}
