// The preference store: values held in memory, each group's file read the first time one of its
// values is asked for.
#include "Shared/KRegCompat/KRegCompat.h"

#include "Shared/KRegCompat/KRegCompatInternal.h"

#include "Source/System/Contain/Contain.h"
#include "Source/System/Debug/Debug.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace Tarnwick;
using namespace KRegStore;

namespace {

// The limit covers the whole map key, hive name and both joining backslashes included: under
// "Current User" (12 bytes), 1023 - 12 - 2 leaves 1009 bytes for key and value name together.
constexpr size_t kMapKeyLimit = 1023;
// Key lines found in a file are cut to this length. It is larger than kMapKeyLimit, so a longer
// key can be held and written back although Locate refuses to look it up.
constexpr size_t kFileKeyLimit = 16383;
// A preference file is a handful of lines; anything this large is not one of ours.
constexpr uint64_t kFileSizeLimit = 64u << 20;

// The user's own values are the user's alone. Shared folders are readable by every user but
// writable by their owner only: values there steer where things get installed.
const Hive kCurrentUser = {"Current User", false, "", 0700, 0600};
// The name is both the first part of every map key in the hive and what HiveNamed matches. The
// sub-folder starts with its own slash because HiveFolder appends it to the base as it stands.
const Hive kLocalMachine = {"Local Machine", true, "/Tarnwick", 0755, 0644};
const Hive kGatewire = {"Gatewire", true, "/Gatewire", 0755, 0644};

}  // namespace

namespace KRegStore {

// The result refers to a constant that lasts as long as the process, so a Location can keep its
// address.
const Hive& HiveOfFlags(uint32_t flags)
{
    if (flags & kKRegHiveGatewire) return kGatewire;
    if (flags & kKRegHiveLocalMachine) return kLocalMachine;
    return kCurrentUser;
}

const Hive* HiveNamed(const std::string& name)
{
    for (const Hive* hive : {&kCurrentUser, &kLocalMachine, &kGatewire}) {
        if (String::EqualI(name.c_str(), hive->name)) return hive;
    }
    return nullptr;
}

// Built on the first call. KRegFlush empties both maps, so a pointer to a held value must not be
// kept across a flush.
Registry& Held()
{
    static Registry registry;
    return registry;
}

// "Current User\App\Window\Left" gives "Current User\App"; "Current User\App" alone has one
// backslash and gives an empty string, which matches no group when a file is parsed.
std::string GroupOf(const std::string& mapKey)
{
    size_t first = mapKey.find('\\');
    if (first == std::string::npos) return std::string();
    size_t second = mapKey.find('\\', first + 1);
    return second == std::string::npos ? std::string() : mapKey.substr(0, second);
}

bool ComponentAllowed(const std::string& component)
{
    // The slash is tested on its own because FileName pastes the component into a path: "a/b"
    // would name a file "b.prefs" inside a folder "com.tarnwick.a".
    return component.find('/') == std::string::npos &&
           Contain::CheckRelativeName(component.c_str()) == Contain::Refusal::None;
}

bool HiveFolder(const Hive& hive, std::string* folder)
{
    char base[1024];
    bool found =
        hive.shared ? System::GetSharedFolder(base, sizeof base) : System::GetPreferencesFolder(base, sizeof base);
    if (!found) return false;
    *folder = std::string(base) + hive.sub;
    return true;
}

std::string FileName(const std::string& folder, const std::string& component)
{
    return folder + "/com.tarnwick." + component + ".prefs";
}

void Report(const std::string& path, const char* cause)
{
    Debug::Printf(Debug::Print, "Preferences file %s: %s\n", path.c_str(), cause);
}

}  // namespace KRegStore

namespace {

// Where a value lives.
struct Location {
    const Hive* hive = nullptr;
    std::string mapKey;
    std::string component;
    std::string group;
};

// Every load, save and delete passes through here first. Key "App\Window" with value "Left" in the
// Current User hive gives the map key "Current User\App\Window\Left", component "App" and group
// "Current User\App". After a false return the location may be half filled and must not be used.
bool Locate(const char* keyname, const char* valuename, uint32_t flags, Location* location)
{
    TARNWICK_ASSERT(keyname);
    TARNWICK_ASSERT(valuename);
    if (!keyname[0] || !valuename[0]) return false;
    location->hive = &HiveOfFlags(flags);
    location->mapKey = std::string(location->hive->name) + "\\" + keyname + "\\" + valuename;
    if (location->mapKey.size() > kMapKeyLimit) return false;
    const char* backslash = std::strchr(keyname, '\\');
    location->component = backslash ? std::string(keyname, static_cast<size_t>(backslash - keyname)) : keyname;
    if (!ComponentAllowed(location->component)) return false;
    // This must equal GroupOf(mapKey), since parsing and flushing derive the group from the map
    // key and look it up under that text.
    location->group = std::string(location->hive->name) + "\\" + location->component;
    return true;
}

bool ReadWholeFile(File::Handle* handle, std::string* bytes)
{
    const File::Info* info = File::GetHandleInfo(handle);
    // The limit also keeps the size within 32 bits, so the narrowing cast below loses nothing.
    if (info->size > kFileSizeLimit) return false;
    bytes->resize(static_cast<size_t>(info->size));
    // An empty file counts as read, with no records, and skips the read call.
    return bytes->empty() || File::ReadExact(handle, &(*bytes)[0], 0, static_cast<uint32_t>(bytes->size()));
}

// A DWORD line: a signed decimal number, as written; anything else is no value.
bool ParseDword(const std::string& line, uint32_t* value)
{
    const char* start = line.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long long number = std::strtoll(start, &end, 10);
    // The range is that of a signed 32-bit number: "-1" becomes 0xFFFFFFFF, while "4294967295" is
    // refused.
    if (end == start || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
    *value = static_cast<uint32_t>(static_cast<int32_t>(number));
    return true;
}

// Takes the records of one group's file into the held values. Records of other groups have no
// business in this file and are passed over; a value already held keeps what it holds.
void ParseRecords(const std::string& text, const std::string& group)
{
    Registry& held = Held();
    size_t position = 0;
    while (position < text.size()) {
        char type = text[position];
        size_t end = text.find('\n', position);
        if (end == std::string::npos) end = text.size();
        // The type character is not part of the key, hence one byte less than the line. On a blank
        // line end equals position, and the condition keeps the unsigned subtraction from
        // wrapping.
        std::string key = text.substr(position + 1, end - position - (end > position ? 1 : 0));
        position = end < text.size() ? end + 1 : end;
        if (type == '\n') continue;
        // The maps compare keys as C strings, so bytes after a zero would be stored but take no
        // part in finding the value.
        size_t zero = key.find('\0');
        if (zero != std::string::npos) key.resize(zero);
        if (key.size() > kFileKeyLimit) key.resize(kFileKeyLimit);

        KRegValue value;
        if (type == '$' || type == '@') {
            // The value line is consumed before the group is checked below; otherwise the value of
            // a skipped record would be taken for the next key line.
            position += KRegReadEscapedLine(text.data() + position, text.size() - position, &value.bytes);
            value.type = type == '$' ? kKRegTypeString : kKRegTypeBinary;
            if (type == '$') {
                // An escaped zero can decode into the text: "ab%00%cd" becomes "ab", a zero and
                // "cd", and is held as "ab".
                size_t stringEnd = value.bytes.find('\0');
                if (stringEnd != std::string::npos) value.bytes.resize(stringEnd);
            }
        } else if (type == '#') {
            size_t lineEnd = text.find('\n', position);
            if (lineEnd == std::string::npos) lineEnd = text.size();
            // A number that does not parse leaves the value cleared, which the loads treat as
            // missing.
            if (ParseDword(text.substr(position, lineEnd - position), &value.dword)) value.type = kKRegTypeDword;
            position = lineEnd < text.size() ? lineEnd + 1 : lineEnd;
        }
        if (!String::EqualI(GroupOf(key).c_str(), group.c_str())) continue;
        // emplace never overwrites, so of two records whose keys differ at most in ASCII case, the
        // first counts.
        held.values.emplace(key, value);
    }
}

}  // namespace

namespace KRegStore {

void ReadGroupFile(const Hive& hive, const std::string& component, const std::string& group)
{
    std::string folder;
    if (!HiveFolder(hive, &folder)) return;
    std::string path = FileName(folder, component);
    Registry& held = Held();
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenExisting, &handle)) {
        // This tells a missing file from one that cannot be opened. A missing file gets no entry
        // in files, so the next lookup tries again.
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

}  // namespace KRegStore

namespace {

// Returns the held value, reading the group's file at most once per lookup. The result may be a
// cleared value, so callers check the type. The pointer survives later insertions, because map
// nodes do not move.
KRegValue* KRegFindValue(const Location& location)
{
    Registry& held = Held();
    auto found = held.values.find(location.mapKey);
    if (found != held.values.end()) return &found->second;
    // An unreadable file counts here too: it is not tried again until a flush has cleared the
    // entries.
    if (held.files.count(location.group)) return nullptr;
    ReadGroupFile(*location.hive, location.component, location.group);
    found = held.values.find(location.mapKey);
    return found == held.values.end() ? nullptr : &found->second;
}

// The held value for a save, emptied.
KRegValue* KRegInsertValue(const Location& location)
{
    // Looking the value up first brings in the rest of the group's file before the save changes
    // anything.
    KRegValue* value = KRegFindValue(location);
    if (value) {
        value->Clear();
        return value;
    }
    return &Held().values[location.mapKey];
}

}  // namespace

bool KRegLoadString(const char* keyname, const char* valuename, uint32_t hiveFlags, char* buffer, uint32_t buffersize)
{
    TARNWICK_ASSERT(buffer);
    TARNWICK_ASSERT(buffersize);
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location)) return false;
    const KRegValue* value = KRegFindValue(location);
    // Types are not converted: a DWORD or a cleared value fails here, and the buffer is left
    // untouched.
    if (!value || value->type != kKRegTypeString) return false;
    String::Copy(buffer, value->bytes.c_str(), buffersize);
    return true;
}

bool KRegLoadData(const char* keyname, const char* valuename, uint32_t hiveFlags, void* buffer, uint32_t bufferSize,
                  uint32_t* outSize)
{
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location)) return false;
    const KRegValue* value = KRegFindValue(location);
    if (!value || value->type != kKRegTypeBinary) return false;
    uint32_t stored = static_cast<uint32_t>(value->bytes.size());
    uint32_t reported = stored;
    if (buffer && bufferSize) {
        // With 10 bytes stored, a 4-byte buffer receives 4 and reports 4; a call without a buffer
        // reports 10, which lets a caller size its buffer first.
        reported = stored < bufferSize ? stored : bufferSize;
        String::MemCopy(buffer, value->bytes.data(), reported);
    }
    if (outSize) *outSize = reported;
    return true;
}

// Like the other saves, this changes memory only; the file changes at KRegFlush.
bool KRegSaveDword(const char* keyname, const char* valuename, uint32_t hiveFlags, uint32_t dword)
{
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location)) return false;
    KRegValue* value = KRegInsertValue(location);
    value->type = kKRegTypeDword;
    // Held unsigned but written as signed decimal: 0xFFFFFFFF goes to the file as -1 and reads
    // back as the same bits.
    value->dword = dword;
    return true;
}

bool KRegSaveString(const char* keyname, const char* valuename, uint32_t hiveFlags, const char* string)
{
    TARNWICK_ASSERT(string);
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location)) return false;
    KRegValue* value = KRegInsertValue(location);
    value->type = kKRegTypeString;
    value->bytes = string;
    return true;
}

bool KRegSaveData(const char* keyname, const char* valuename, uint32_t hiveFlags, const void* bytes, uint32_t size)
{
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location)) return false;
    KRegValue* value = KRegInsertValue(location);
    value->type = kKRegTypeBinary;
    // Null bytes or a zero size still store a value: it is empty binary data, which loads
    // successfully with size 0.
    if (bytes && size) value->bytes.assign(static_cast<const char*>(bytes), size);
    return true;
}

bool KRegDeleteValue(const char* keyname, const char* valuename, uint32_t hiveFlags)
{
    Location location;
    if (!Locate(keyname, valuename, hiveFlags, &location)) return false;
    // The file is read first: a value that is only on disk must leave the file too.
    KRegValue* value = KRegFindValue(location);
    // The cleared entry stays in the map, so a later read of the file cannot bring the old value
    // back, and the flush still visits the group and deletes its file if nothing else is left.
    if (value) value->Clear();
    // No entry means no file was found, which counts as success. For an unreadable file the held
    // value is cleared, yet the result is false because the flush will leave that file alone.
    auto state = Held().files.find(location.group);
    return state == Held().files.end() || state->second != FileState::Unreadable;
}
