// The plan: objects, their pass entries, working names and the planning operations. Carrying the plan
// out is in ConflictManagerCommit.cpp.
#include "Installer/Source/Engine/ConflictManager.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"
#include "Source/System/Using/Using.h"

using namespace Tarnwick;

namespace {

constexpr int kFolderSearchDepth = 15;

const char* const kStateNames[] = {
    "nothingIsHere",
    "fileWillBeRemoved",
    "fileWillBeCreated",
    "fileWillBeReplacedByFile",
    "fileWillBeReplacedByFolder",
    "fileIsHere",
    "folderWillBeRemoved",
    "folderWillBeCreated",
    "folderWillBeReplacedByFile",
    "folderIsHere",
};

// Engine form without trailing separators: the form that keys the model.
std::string KeyForm(const std::string& path)
{
    std::string key = ToInternalPath(path);
    key.erase(key.find_last_not_of('\\') + 1);
    return key;
}

OpResult PassError(const char* operation)
{
    return OpResult(
        kResultError,
        LocalizedFormat("File operations must be wrapped inside a <pass> block. (ConflictManager::%s)", operation));
}

// The path must be absolute, and none of its components empty, "." or "..": the model's key has to be
// the one place the path names on disk, and nothing planned may leave the root it was joined to.
OpResult CheckPath(const std::string& path, const char* operation)
{
    if (File::GetRootLength((path + "\\").c_str()) == 0) {
        return OpResult(kResultError, LocalizedFormat("{File%sNotFound} {ContactTechSupport} "
                                                      "(IsAbsolutePath/path is not absolute)",
                                                      ToNativePath(path)));
    }
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        const char* component = path.data() + start;
        const size_t length = end - start;
        if (length == 0 || (component[0] == '.' && (length == 1 || (length == 2 && component[1] == '.')))) {
            return OpResult(kResultError, LocalizedFormat("The path \"%s\" has an empty, \".\" or \"..\" component. "
                                                          "{ContactTechSupport} (ConflictManager::%s/path)",
                                                          ToNativePath(path), operation));
        }
        start = end + 1;
    }
    return OpResult();
}

// What every planning call does first: refuse pass 0, bring the path to its key form and check it.
OpResult StartPlanning(uint32_t pass, const std::string& rawPath, const char* operation, std::string* path)
{
    if (pass == 0) return PassError(operation);
    *path = KeyForm(rawPath);
    return CheckPath(*path, operation);
}

// With the optional flag, a refusal only warns: the caller skips what it could not plan.
OpResult LowerWhenOptional(OpResult result, bool optional)
{
    if (optional && result.code > kResultWarning) result.code = kResultWarning;
    return result;
}

// A name found in a folder on disk that can be joined to the folder's engine path as one component.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('\\') == std::string::npos &&
           name.find('/') == std::string::npos;
}

// Whether the object is a link on disk that leads to a folder and that no pass up to this one has
// planned anything for.
bool IsUntouchedLinkToFolder(const KnownObject& object, uint32_t pass, const std::string& path)
{
    for (uint32_t i = 0; i <= pass && i < object.entries.size(); ++i) {
        if (object.entries[i].state != fileIsHere) return false;
    }
    return ConflictDisk::PathTypeItself(path) == File::kPathFile && File::Exists(path.c_str()) == File::kPathDirectory;
}

void ClearOptional(KnownObject* object)
{
    for (; object; object = object->parent) object->optional = 0;
}

int KindOf(uint32_t state, uint32_t fileMask, uint32_t folderMask)
{
    if (IsStateIn(state, fileMask)) return ConflictManager::kKindFile;
    if (IsStateIn(state, folderMask)) return ConflictManager::kKindFolder;
    return ConflictManager::kKindNothing;
}

}  // namespace

const char* GetObjectStateName(uint32_t state)
{
    return state < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[state] : "???";
}

ConflictManager::ConflictManager() : lastPlaced_(objects_.end()), askedAhead_(new ConflictDisk::AskedAhead)
{
    Using::AddRef("Tarnwick::Using::GlobalUse");
}

ConflictManager::~ConflictManager() { Using::Release("Tarnwick::Using::GlobalUse"); }

ConflictManager& GetConflictManager()
{
    static ConflictManager manager;
    return manager;
}

// ---- Entry names

namespace {

constexpr char kTemporarySuffix[] = ".temp";
constexpr char kTrashSuffix[] = ".Trash";
constexpr size_t kTagLength = 9;  // "." and eight hexadecimal digits

// Writes "." and the tag's eight lower-case hexadecimal digits, as "%08x" prints them, at the text.
void WriteTag(uint32_t tag, char* text)
{
    static const char kDigits[] = "0123456789abcdef";
    text[0] = '.';
    for (size_t i = kTagLength; i-- > 1; tag >>= 4) text[i] = kDigits[tag & 15];
}

// Reads "." and eight lower-case hexadecimal digits, the form "%08x" prints, at the text.
bool ReadTag(const char* text, uint32_t* tag)
{
    if (text[0] != '.') return false;
    uint32_t value = 0;
    for (size_t i = 1; i < kTagLength; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
    }
    *tag = value;
    return true;
}

}  // namespace

namespace {

uint16_t KeptLength(size_t length, uint16_t counted)
{
    return length < counted ? static_cast<uint16_t>(length) : counted;
}

}  // namespace

EntryName::EntryName(const char* own) : text_(own), length_(KeptLength(own ? std::strlen(own) : 0, kCounted)) {}

const char* EntryName::OwnPointer() const
{
    if (form_ != kWhole) return text_;
    const char* own;
    std::memcpy(&own, text_, sizeof own);
    return own;
}

const char* EntryName::Own() const
{
    const char* own = OwnPointer();
    return own ? own : "";
}

size_t EntryName::Length() const
{
    if (length_ != kCounted) return length_;
    return std::strlen(form_ == kWhole ? text_ + sizeof(const char*) : Own());
}

void EntryName::Release()
{
    if (form_ == kWhole) delete[] text_;
}

EntryName& EntryName::operator=(const EntryName& other)
{
    if (this == &other) return *this;
    if (other.form_ == kWhole) {
        // The own name is the other's: a copy names the same object.
        Release();
        text_ = other.OwnPointer();
        form_ = kOwn;
        return *this = other.str();
    }
    Release();
    text_ = other.text_;
    tag_ = other.tag_;
    form_ = other.form_;
    length_ = other.length_;
    return *this;
}

EntryName& EntryName::operator=(const std::string& name)
{
    const char* own = OwnPointer();
    const char* ownText = own ? own : "";
    const size_t length = std::strlen(ownText);
    Form form = kWhole;
    uint32_t tag = 0;
    if (name.size() >= length && name.compare(0, length, ownText) == 0) {
        const char* rest = name.c_str() + length;
        const size_t restLength = name.size() - length;
        if (restLength == 0) {
            form = kOwn;
        } else if (restLength == sizeof kTrashSuffix - 1 && std::strcmp(rest, kTrashSuffix) == 0) {
            form = kTrash;
        } else if (restLength == kTagLength + sizeof kTemporarySuffix - 1 && ReadTag(rest, &tag) &&
                   std::strcmp(rest + kTagLength, kTemporarySuffix) == 0) {
            form = kTemporary;
        } else if (restLength == kTagLength + sizeof kTrashSuffix - 1 && ReadTag(rest, &tag) &&
                   std::strcmp(rest + kTagLength, kTrashSuffix) == 0) {
            form = kTaggedTrash;
        }
    }
    const char* text = own;
    if (form == kWhole) {
        char* block = new char[sizeof own + name.size() + 1];
        std::memcpy(block, &own, sizeof own);
        std::memcpy(block + sizeof own, name.c_str(), name.size() + 1);
        text = block;
    }
    Release();
    text_ = text;
    tag_ = tag;
    form_ = form;
    length_ = KeptLength(form == kWhole ? name.size() : length, kCounted);
    return *this;
}

size_t EntryName::size() const
{
    switch (form_) {
    case kTemporary: return Length() + kTagLength + sizeof kTemporarySuffix - 1;
    case kTrash: return Length() + sizeof kTrashSuffix - 1;
    case kTaggedTrash: return Length() + kTagLength + sizeof kTrashSuffix - 1;
    default: return Length();
    }
}

char* EntryName::CopyTo(char* at) const
{
    if (form_ == kWhole) return std::copy_n(text_ + sizeof(const char*), Length(), at);
    at = std::copy_n(Own(), Length(), at);
    if (form_ == kOwn) return at;
    if (form_ != kTrash) {
        WriteTag(tag_, at);
        at += kTagLength;
    }
    if (form_ == kTemporary) return std::copy_n(kTemporarySuffix, sizeof kTemporarySuffix - 1, at);
    return std::copy_n(kTrashSuffix, sizeof kTrashSuffix - 1, at);
}

void EntryName::AppendTo(std::string* path) const
{
    const size_t at = path->size();
    path->resize(at + size());
    CopyTo(&(*path)[at]);
}

std::string EntryName::str() const
{
    std::string name;
    AppendTo(&name);
    return name;
}

// ---- The model

namespace {

// A hash of the text's lower-case form, in which ASCII letters are folded as CompareI folds them
// and every other byte stays: texts equal ignoring case hash alike. Eight bytes at a time.
uint64_t HashIgnoringCase(const char* text, size_t length)
{
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
    const auto fold = [](uint64_t word) {
        // In each byte below 0x80, adding 0x3f sets the high bit from 'A' up and adding 0x25 from
        // '[' up, without a carry into the next byte; the letters get bit 5 (0x80 >> 2).
        const uint64_t low = word & ~kHigh;
        const uint64_t letters = (low + 0x3f3f3f3f3f3f3f3full) & ~(low + 0x2525252525252525ull) & ~word & kHigh;
        return word | (letters >> 2);
    };
    uint64_t hash = length * kMultiplier;
    const auto mix = [&hash](uint64_t word) {
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 32;
    };
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        std::memcpy(&word, text + at, 8);
        mix(fold(word));
    }
    if (at < length) {
        uint64_t word = 0;
        std::memcpy(&word, text + at, length - at);
        mix(fold(word));
    }
    return (hash * kMultiplier) ^ (hash >> 29);
}

}  // namespace

ConflictManager::ObjectMap::value_type* ConflictManager::ObjectIndex::Find(const char* path) const
{
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = HashIgnoringCase(path, std::strlen(path)) & mask;; i = (i + 1) & mask) {
        ObjectMap::value_type* item = slots_[i];
        if (!item || String::EqualI(item->first.GetString(), path)) return item;
    }
}

void ConflictManager::ObjectIndex::Add(ObjectMap::value_type* item)
{
    if ((count_ + 1) * 2 > slots_.size()) {
        std::vector<ObjectMap::value_type*> old(std::max<size_t>(64, slots_.size() * 2), nullptr);
        old.swap(slots_);
        for (ObjectMap::value_type* each : old) {
            if (each) Place(each);
        }
    }
    Place(item);
    ++count_;
}

void ConflictManager::ObjectIndex::Place(ObjectMap::value_type* item)
{
    const char* path = item->first.GetString();
    const size_t mask = slots_.size() - 1;
    size_t i = HashIgnoringCase(path, std::strlen(path)) & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = item;
}

void ConflictManager::ObjectIndex::Clear()
{
    std::vector<ObjectMap::value_type*>().swap(slots_);
    count_ = 0;
}

KnownObject* ConflictManager::LookUp(const std::string& path)
{
    ObjectMap::value_type* item = index_.Find(path.c_str());
    return item ? &item->second : nullptr;
}

const KnownObject* ConflictManager::GetObject(const std::string& path) const
{
    const ObjectMap::value_type* item = index_.Find(KeyForm(path).c_str());
    return item ? &item->second : nullptr;
}

namespace {

// A pass entry that changes nothing: the path as the pass before left it.
void LeaveAsBefore(const PassEntry& before, PassEntry* entry)
{
    entry->name = before.name;
    if (IsStateIn(before.state, kFileAfterPass)) {
        entry->state = fileIsHere;
        entry->uninstall = before.uninstall;
    } else if (IsStateIn(before.state, kFolderAfterPass)) {
        entry->state = folderIsHere;
        entry->uninstall = before.uninstall;
    } else {
        entry->state = nothingIsHere;
        entry->uninstall = &GetDefaultUninstallInfo();
    }
}

// Gives the object entries up to the pass, each leaving the path as the one before.
void ExtendTo(KnownObject* object, uint32_t pass)
{
    while (object->entries.size() <= pass) {
        PassEntry next;
        LeaveAsBefore(object->entries.back(), &next);
        object->entries.push_back(next);
    }
}

// The name of the object's last entry up to the pass.
const EntryName& NameAfter(const KnownObject* object, uint32_t pass)
{
    return object->entries[std::min<size_t>(pass, object->entries.size() - 1)].name;
}

// The length of WorkingPath's text.
size_t WorkingPathSize(const KnownObject* object, uint32_t pass)
{
    size_t size = 0;
    for (; object; object = object->parent) size += NameAfter(object, pass).size() + (object->parent ? 1 : 0);
    return size;
}

}  // namespace

KnownObject* ConflictManager::FindObject(uint32_t pass, const std::string& path, bool linkItself, KnownObject* parent)
{
    ObjectMap::value_type* known = index_.Find(path.c_str());
    KnownObject* object;
    if (known) {
        object = &known->second;
    } else {
        // The map checks the place offered against its neighbours and searches only when it is
        // wrong.
        const auto placed = objects_.emplace_hint(lastPlaced_ == objects_.end() ? lastPlaced_ : std::next(lastPlaced_),
                                                  SharedString::CreateCopy(path.c_str()), KnownObject());
        lastPlaced_ = placed;
        index_.Add(&*placed);
        object = &placed->second;
        object->entries.reserve(pass + 1);
        // The entries' names point at the key's characters, which stay while the object does.
        const char* keyText = placed->first.GetString();
        PassEntry disk;
        disk.uninstall = &GetDefaultUninstallInfo();
        if (path.size() <= File::GetRootLength(path.c_str())) {
            disk.name = EntryName(keyText);
        } else {
            disk.name = EntryName(Path::FindFileName(keyText));
            object->parent = parent ? parent : FindObject(0, StripTrailingSeparators(FolderOfPath(path)), false);
        }
        // Probed as itself, a link is planned (and later removed or replaced) as one file and never
        // as the folder it leads to.
        const std::string probe = path.empty() ? "\\" : path;
        uint32_t type = File::kPathNone;
        bool readOnly = false;
        if (!linkItself || !askedAhead_->Take(probe, &type, &readOnly)) {
            type = linkItself ? ConflictDisk::PathTypeItself(probe) : File::Exists(probe.c_str());
            readOnly = type == File::kPathFile && File::IsReadOnly(probe.c_str());
        }
        if (type == File::kPathFile) {
            disk.state = fileIsHere;
            object->readOnly = readOnly ? 1 : 0;
        } else if (type == File::kPathDirectory) {
            // What is a folder here, followed through links or not, is a folder to the read-only test
            // too, which never finds one read-only: its question would be one more look at the disk.
            disk.state = folderIsHere;
        }
        object->entries.push_back(disk);
    }
    ExtendTo(object, pass);
    return object;
}

std::string ConflictManager::WorkingPath(const KnownObject* object, uint32_t pass) const
{
    // Written from the end, the object's name first and each folder's before it, between the
    // separators put there beforehand.
    std::string path(WorkingPathSize(object, pass), '\\');
    char* end = &path[0] + path.size();
    for (; object; object = object->parent) {
        const EntryName& name = NameAfter(object, pass);
        end -= name.size();
        name.CopyTo(end);
        if (object->parent) --end;
    }
    return path;
}

std::string ConflictManager::ChooseWorkingName(const KnownObject* object, const std::string& path, size_t entry,
                                               bool file) const
{
    const std::string base = object->entries[0].name.str();
    // "<own>.%08x.temp" with a new random part.
    const auto temporary = [&base] {
        char tag[kTagLength];
        WriteTag(InstallerRandom(), tag);
        std::string name;
        name.reserve(base.size() + kTagLength + sizeof kTemporarySuffix - 1);
        name += base;
        name.append(tag, kTagLength);
        name += kTemporarySuffix;
        return name;
    };
    // A new file is never written at its final name: until the commit moves it there, a run cut
    // short must leave nothing half made where the game looks.
    std::string candidate = file ? temporary() : base;
    // A file's working name is not looked for on disk: its creation is exclusive, refuses a name that
    // stands there in any letter case, and draws another. A folder is made in its own place when that
    // is free, so its place is asked about, except in a folder that was not there when the plan first
    // met it: nothing stands there, and what another program puts there meanwhile meets the creation,
    // which never takes a place that is not free.
    const bool ask = !file && (!object->parent || object->parent->entries[0].state != nothingIsHere);
    const std::string folder = ask ? FolderOfPath(path) : std::string();
    for (;;) {
        bool taken = ask && ConflictDisk::PathTypeItself(folder + candidate) != File::kPathNone;
        for (size_t i = 0; i < object->entries.size() && !taken; ++i) {
            taken = i != entry && object->entries[i].state != nothingIsHere &&
                    String::EqualI(object->entries[i].name.c_str(), candidate.c_str());
        }
        if (!taken) return candidate;
        candidate = temporary();
    }
}

OpResult ConflictManager::CheckLength(const KnownObject* object, uint32_t pass, const std::string& name) const
{
    // Every path the install will use for the object must fit: its working path, and, when it is
    // written beside something that stands in its place, the trash name that occupant gets at the
    // commit (".%08x.Trash").
    const size_t folder = object->parent ? WorkingPathSize(object->parent, pass) + 1 : 0;
    const std::string own = object->entries[0].name.str();
    const uint32_t before = object->entries[pass].state;
    const bool occupied = IsStateIn(before, kFileBeforePass) || IsStateIn(before, kFolderBeforePass);
    const size_t trash = occupied && !String::EqualI(name.c_str(), own.c_str()) ? own.size() + 15 : 0;
    if (folder + std::max(name.size(), trash) > kMaxPathLength)
        return OpResult(kResultError, LocalizedFormat("{PathTooLong}"));
    return OpResult();
}

uint32_t ConflictManager::GetPassCount() const
{
    size_t most = 1;
    for (const auto& item : objects_) most = std::max(most, item.second.entries.size());
    return static_cast<uint32_t>(most - 1);
}

uint64_t ConflictManager::GetReplacedBytes() const
{
    uint64_t bytes = 0, files = 0;
    // The sizes are asked on several threads, a batch at a time: each question waits for the disk
    // when the file's entry is not in memory.
    constexpr size_t kBatch = 4096;
    constexpr size_t kFilesPerThread = 256;
    constexpr size_t kMostThreads = 8;
    std::vector<const char*> paths;
    std::vector<uint64_t> sizes;
    const auto askBatch = [&] {
        constexpr uint64_t kUnknown = UINT64_MAX;
        sizes.assign(paths.size(), kUnknown);
        ConflictDisk::RunOnThreads(paths.size(), std::min(kMostThreads, paths.size() / kFilesPerThread), [&](size_t i) {
            File::Info info;
            if (File::GetFileInfo(paths[i], &info)) sizes[i] = info.size;
        });
        for (uint64_t size : sizes) {
            if (size == kUnknown) continue;
            bytes += size;
            ++files;
        }
        paths.clear();
    };
    for (const auto& item : objects_) {
        const KnownObject& object = item.second;
        if (object.entries.empty() || object.entries[0].state != fileIsHere) continue;
        bool replaced = false;
        for (size_t i = 1; i < object.entries.size() && !replaced; ++i)
            replaced = object.entries[i].state == fileWillBeReplacedByFile ||
                       object.entries[i].state == fileWillBeReplacedByFolder;
        if (!replaced) continue;
        paths.push_back(item.first.GetString());
        if (paths.size() == kBatch) askBatch();
    }
    askBatch();
    replacedBytes_ = bytes;
    replacedFiles_ = files;
    return bytes;
}

void ConflictManager::AskAheadAboutFiles(const std::vector<std::string>& paths)
{
    std::vector<std::string> keys;
    keys.reserve(paths.size());
    for (const std::string& path : paths) {
        std::string key = KeyForm(path);
        // Only paths not met yet are looked up on disk.
        if (!key.empty() && LookUp(key) == nullptr) keys.push_back(std::move(key));
    }
    askedAhead_->Ask(std::move(keys));
}

void ConflictManager::Reset()
{
    journal_.Close();
    plannedFolder_.object = nullptr;
    index_.Clear();
    askedAhead_->Clear();
    objects_.clear();
    lastPlaced_ = objects_.end();
    committed_ = false;
    replacedBytes_ = replacedFiles_ = 0;
    ConflictDisk::ResetRetryLimits();
}

template <typename Visit>
void ConflictManager::VisitContents(uint32_t pass, const std::string& path, Visit visit)
{
    const std::string prefix = path + "\\";
    for (auto item = objects_.lower_bound(SharedString::CreateReference(prefix.c_str()));
         item != objects_.end() && String::EqualNI(item->first.GetString(), prefix.c_str(), prefix.size()); ++item) {
        ExtendTo(&item->second, pass);
        if (!visit(item->first.GetString(), item->second.entries[pass])) return;
    }
}

// ---- Planning

OpResult ConflictManager::CreateFoldersForPath(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                               KnownObject** folder)
{
    const uint32_t root = File::GetRootLength(path.c_str());
    std::vector<std::string> chain;
    for (std::string p = path;;) {
        p = StripTrailingSeparators(p);
        chain.push_back(p);
        if (p.size() <= root) break;
        p = FolderOfPath(p);
    }
    for (size_t i = chain.size(); i-- > 0;) {
        const std::string& p = chain[i];
        KnownObject* object = FindObject(pass, p, false);
        const uint32_t state = object->entries[pass].state;
        if (state == nothingIsHere || state == fileWillBeRemoved) {
            const std::string name = ChooseWorkingName(object, p, pass, false);
            OpResult fits = CheckLength(object, pass, name);
            if (fits.code >= kResultError) return fits;
            object->entries[pass].name = name;
        }
        PassEntry& entry = object->entries[pass];
        if ((state == nothingIsHere || state == fileWillBeRemoved || state == folderWillBeRemoved) &&
            !(uninstall.type == UninstallInfo::kRecursive && i != 0)) {
            // A folder made only to hold the path never inherits a recursive uninstallation.
            entry.uninstall = &uninstall;
        }
        if (state == nothingIsHere) {
            entry.state = folderWillBeCreated;
        } else if (state == fileWillBeRemoved) {
            entry.state = fileWillBeReplacedByFolder;
        } else if (state == folderWillBeRemoved) {
            entry.state = folderIsHere;
        } else if (IsStateIn(state, kNewFileInPass)) {
            return OpResult(kResultError, LocalizedFormat("{CouldntCreateFolder%s} {ContactTechSupport} "
                                                          "(ConflictManager::CreateFoldersForPath/overlapping)",
                                                          ToNativePath(p)));
        } else if (state == fileIsHere) {
            return OpResult(
                kResultError,
                LocalizedFormat("{CouldntCreateFolder%s} ", ToNativePath(p)) +
                    LocalizedFormat("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)", NameOf(p)));
        }
        if (i == 0 && folder) *folder = object;
    }
    return OpResult();
}

OpResult ConflictManager::AddFile(uint32_t pass, const std::string& rawPath, const UninstallInfo& uninstall,
                                  const ConflictResolution& strategy, bool optional)
{
    std::string path;
    OpResult result = StartPlanning(pass, rawPath, "AddFile", &path);
    if (result.code >= kResultError) return result;
    // The folder's path (what FolderOfPath gives) is the kept one followed by its separator.
    const size_t folderLength = path.find_last_of("\\/") + 1;
    KnownObject* folder = plannedFolder_.object;
    if (!folder || plannedFolder_.pass != pass || plannedFolder_.path.size() + 1 != folderLength ||
        path.compare(0, plannedFolder_.path.size(), plannedFolder_.path) != 0) {
        const std::string folderPath = FolderOfPath(path);
        plannedFolder_.object = nullptr;
        result.Merge(CreateFoldersForPath(pass, folderPath, uninstall, &folder));
        if (result.code >= kResultError) return result;
        plannedFolder_.object = folder;
        plannedFolder_.pass = pass;
        plannedFolder_.path = StripTrailingSeparators(folderPath);
    }

    KnownObject* object = FindObject(pass, path, true, folder);
    if (!optional) ClearOptional(object);
    const uint32_t state = object->entries[pass].state;
    if (IsStateIn(state, kFolderAfterPass)) {
        result.Merge(OpResult(kResultError,
                              LocalizedFormat("{CouldntCreateFile%s} ", ToNativePath(path)) +
                                  LocalizedFormat("{Folder%sAlreadyExists} (ConflictManager::AddFile)", NameOf(path))));
        return result;
    }
    if (IsStateIn(state, kNewFileInPass)) return result;  // registered before in this pass: the plan stands as it is

    const std::string name = ChooseWorkingName(object, path, pass, true);
    OpResult fits = CheckLength(object, pass, name);
    if (fits.code >= kResultError) {
        result.Merge(fits);
        return result;
    }
    PassEntry& entry = object->entries[pass];
    entry.uninstall = &uninstall;
    entry.name = name;
    if (state == nothingIsHere) {
        entry.state = fileWillBeCreated;
    } else if (state == fileWillBeRemoved) {
        entry.state = fileWillBeReplacedByFile;
    } else if (state == folderWillBeRemoved) {
        entry.state = folderWillBeReplacedByFile;
    } else {
        // fileIsHere: the strategy decides whether the old file may go; the plan stands either way.
        entry.state = fileWillBeReplacedByFile;
        result.Merge(strategy.ReplaceFile(path, object->readOnly != 0));
    }
    return result;
}

OpResult ConflictManager::TryAddFile(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                     const ConflictResolution& strategy, bool optional)
{
    return LowerWhenOptional(AddFile(pass, path, uninstall, strategy, optional), optional);
}

OpResult ConflictManager::AddFolder(uint32_t pass, const std::string& rawPath, const UninstallInfo& uninstall,
                                    const ConflictResolution& strategy, bool optional)
{
    std::string path;
    plannedFolder_.object = nullptr;
    OpResult result = StartPlanning(pass, rawPath, "AddFolder", &path);
    if (result.code >= kResultError) return result;
    const uint32_t stateBefore = FindObject(pass, path)->entries[pass].state;
    result.Merge(CreateFoldersForPath(pass, path, uninstall));
    if (result.code >= kResultError) return result;
    KnownObject* object = FindObject(pass, path);
    if (!optional) ClearOptional(object);
    if (WorkingPathSize(object, pass) > kMaxPathLength) {
        result.Merge(OpResult(kResultError, LocalizedFormat("{PathTooLong}")));
        return result;
    }
    if (IsStateIn(stateBefore, kFolderAfterPass))
        result.Merge(ResolveConflictsAgainstFolderContents(pass, path, strategy, true));
    return result;
}

OpResult ConflictManager::TryAddFolder(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                       const ConflictResolution& strategy, bool optional)
{
    return LowerWhenOptional(AddFolder(pass, path, uninstall, strategy, optional), optional);
}

OpResult ConflictManager::DeleteFile(uint32_t pass, const std::string& rawPath)
{
    std::string path;
    plannedFolder_.object = nullptr;
    OpResult result = StartPlanning(pass, rawPath, "DeleteFile", &path);
    if (result.code >= kResultError) return result;
    KnownObject* object = FindObject(pass, path);
    const std::string native = ToNativePath(path);
    if (object->readOnly)
        return OpResult(kResultError, LocalizedFormat("{File%sIsReadOnly} (ConflictManager::DeleteFile)", native));
    PassEntry& entry = object->entries[pass];
    if (entry.state == fileIsHere) {
        entry.state = fileWillBeRemoved;
    } else if (entry.state == nothingIsHere || entry.state == folderWillBeRemoved) {
        return OpResult(kResultWarning,
                        LocalizedFormat("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", native));
    } else if (IsStateIn(entry.state, kNewFileInPass)) {
        return OpResult(kResultError, LocalizedFormat("File \"%s\" is being created and deleted in the same pass. "
                                                      "{ContactTechSupport} (ConflictManager::DeleteFile)",
                                                      native));
    } else if (IsStateIn(entry.state, kFolderAfterPass)) {
        return OpResult(kResultError,
                        LocalizedFormat("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", native));
    }
    return result;
}

OpResult ConflictManager::DeleteFolder(uint32_t pass, const std::string& rawPath)
{
    std::string path;
    plannedFolder_.object = nullptr;
    OpResult result = StartPlanning(pass, rawPath, "DeleteFolder", &path);
    if (result.code >= kResultError) return result;
    KnownObject* object = FindObject(pass, path);
    const std::string native = ToNativePath(path);
    if (object->readOnly)
        return OpResult(kResultError, LocalizedFormat("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", native));
    PassEntry& entry = object->entries[pass];
    if (entry.state == folderIsHere) {
        entry.state = folderWillBeRemoved;
    } else if (entry.state == nothingIsHere || entry.state == fileWillBeRemoved) {
        return OpResult(kResultWarning, LocalizedFormat("{RequiredFolder%sMissing} {ContactTechSupport} "
                                                        "(ConflictManager::DeleteFolder/missing)",
                                                        native));
    } else if (IsUntouchedLinkToFolder(*object, pass, path)) {
        // A link that leads to a folder goes as the link itself: nothing it leads to is listed.
        entry.state = fileWillBeRemoved;
        return result;
    } else if (IsStateIn(entry.state, kFileAfterPass)) {
        return OpResult(kResultError, LocalizedFormat("{ErrorDeletingFolder%s}", native) +
                                          LocalizedFormat(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)",
                                                          NameOf(path)));
    } else if (IsStateIn(entry.state, kNewFolderInPass)) {
        return OpResult(kResultError, LocalizedFormat("Folder \"%s\" is being created and deleted in the same "
                                                      "pass. {ContactTechSupport} (ConflictManager::DeleteFolder)",
                                                      native));
    }
    return ResolveConflictsAgainstFolderContents(pass, path, GetDefaultReplaceResolution(), false);
}

OpResult ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& path,
                                                                const ConflictResolution& strategy, bool warn)
{
    const std::string native = ToNativePath(path);
    const bool folderWasThere = IsStateIn(FindObject(pass, path)->entries[pass].state, kFolderBeforePass);
    switch (strategy.strategy) {
    case ConflictResolution::kWarn:
        if (!folderWasThere) return OpResult();
        return OpResult(kResultWarning, strategy.MessageOr("{Folder%sAlreadyExists}", native));
    case ConflictResolution::kAlreadyInstalled:
        if (!folderWasThere) return OpResult();
        return OpResult(kResultError, strategy.AlreadyInstalledMessage());
    case ConflictResolution::kReplace: {
        OpResult result = FindObjectsRecursive(pass, path, kFolderSearchDepth);
        if (result.code >= kResultError) return result;
        int erased = 0;
        VisitContents(pass, path, [&](const std::string& key, PassEntry& entry) {
            if (entry.state == fileIsHere || entry.state == folderIsHere) {
                entry.state = entry.state == fileIsHere ? fileWillBeRemoved : folderWillBeRemoved;
                ++erased;
            } else if (IsStateIn(entry.state, kNewFileInPass) || IsStateIn(entry.state, kNewFolderInPass)) {
                const bool file = IsStateIn(entry.state, kNewFileInPass);
                result.Merge(OpResult(kResultError,
                                      LocalizedFormat(file ? "File \"%s\" is being created and deleted in the same "
                                                             "pass. {ContactTechSupport} "
                                                             "(ConflictManager::ResolveConflictsAgainstFolderContents)"
                                                           : "Folder \"%s\" is being created and deleted in the same "
                                                             "pass. {ContactTechSupport} "
                                                             "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                      ToNativePath(key))));
                return false;
            }
            return true;
        });
        if (result.code >= kResultError) return result;
        if (warn) {
            std::string text = strategy.MessageOr("{Folder%sAlreadyExists}", native);
            if (erased > 0) text += LocalizedFormat(" {FolderContentsWillBeErased}");
            result.Merge(OpResult(kResultWarning, text));
        }
        return result;
    }
    default: return OpResult();  // overlay_folders: the folders are merged
    }
}

OpResult ConflictManager::FindObjectsRecursive(uint32_t pass, const std::string& path, int depth)
{
    const std::string native = ToNativePath(path);
    if (depth <= 0) {
        return OpResult(kResultError, LocalizedFormat("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                      "(ConflictManager::FindObjectsRecursive/too deep)",
                                                      native));
    }
    OpResult result = CheckPath(path, "FindObjectsRecursive");
    if (result.code >= kResultError) return result;
    if (FindObject(0, path)->entries[0].state != folderIsHere)
        return result;  // the folder was not there before the install: nothing on disk to register
    // A link to a folder is one object, removed as a link: what it leads to is not ours to list.
    if (ConflictDisk::PathTypeItself(path.empty() ? "\\" : path) != File::kPathDirectory) return result;

    std::vector<std::string> files;
    std::vector<std::string> folders;
    if (!ConflictDisk::ListFolder(path.empty() ? "\\" : path, &files, &folders)) {
        return OpResult(kResultError, LocalizedFormat("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                      "(ConflictManager::FindObjectsRecursive/no folder)",
                                                      native));
    }
    for (const std::string& name : files) {
        const std::string child = path + "\\" + name;
        if (!IsPlainName(name) || FindObject(pass, child)->entries[0].state != fileIsHere) {
            return OpResult(kResultError,
                            WithFileCause(LocalizedFormat("{ErrorDeletingFile%s} {ContactTechSupport} "
                                                          "(ConflictManager::FindObjectsRecursive/phantom file)",
                                                          ToNativePath(child))));
        }
    }
    for (const std::string& name : folders) {
        const std::string child = path + "\\" + name;
        if (!IsPlainName(name) || FindObject(pass, child)->entries[0].state != folderIsHere) {
            return OpResult(kResultError, LocalizedFormat("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                          "(ConflictManager::FindObjectsRecursive/phantom folder)",
                                                          ToNativePath(child)));
        }
        result.Merge(FindObjectsRecursive(pass, child, depth - 1));
        if (result.code >= kResultError) return result;
    }
    return result;
}

// ---- Queries

OpResult ConflictManager::IsFolderEmpty(uint32_t pass, const std::string& rawPath, bool* empty)
{
    *empty = true;
    const std::string path = KeyForm(rawPath);
    OpResult result = CheckPath(path, "IsFolderEmpty");
    if (result.code >= kResultError) return result;
    result = FindObjectsRecursive(pass, path, kFolderSearchDepth);
    if (result.code >= kResultError) return result;
    VisitContents(pass, path, [&](const std::string&, PassEntry& entry) {
        if (IsStateIn(entry.state, kSomethingAfterPass)) {
            *empty = false;
            return false;
        }
        return true;
    });
    return result;
}

int ConflictManager::GetTypeAfterPass(uint32_t pass, const std::string& rawPath)
{
    const std::string path = KeyForm(rawPath);
    if (CheckPath(path, "GetTypeAfterPass").code >= kResultError) return kKindNothing;
    return KindOf(FindObject(pass, path)->entries[pass].state, kFileAfterPass, kFolderAfterPass);
}

int ConflictManager::GetTypeBeforePass(uint32_t pass, const std::string& rawPath)
{
    const std::string path = KeyForm(rawPath);
    if (CheckPath(path, "GetTypeBeforePass").code >= kResultError) return kKindNothing;
    return KindOf(FindObject(pass, path)->entries[pass].state, kFileBeforePass, kFolderBeforePass);
}

bool ConflictManager::HasCreatedFileForPass(uint32_t pass, const std::string& rawPath)
{
    const std::string path = KeyForm(rawPath);
    if (CheckPath(path, "HasCreatedFileForPass").code >= kResultError) return false;
    const PassEntry& entry = FindObject(pass, path)->entries[pass];
    return entry.created && IsStateIn(entry.state, kFileAfterPass);
}

bool ConflictManager::IsChangedAfterPass(uint32_t pass, const std::string& rawPath)
{
    const std::string path = KeyForm(rawPath);
    if (CheckPath(path, "IsChangedAfterPass").code >= kResultError) return false;
    const KnownObject* object = FindObject(0, path);
    for (size_t i = static_cast<size_t>(pass) + 1; i < object->entries.size(); ++i) {
        if (IsStateIn(object->entries[i].state, kChangeInPass)) return true;
    }
    return false;
}

std::string ConflictManager::GetWorkingPath(uint32_t pass, const std::string& rawPath)
{
    const std::string path = KeyForm(rawPath);
    if (CheckPath(path, "GetWorkingPath").code >= kResultError) return std::string();
    return WorkingPath(FindObject(pass, path), pass);
}

OpResult ConflictManager::DropOutput(uint32_t pass, const std::string& rawPath)
{
    plannedFolder_.object = nullptr;
    const std::string path = KeyForm(rawPath);
    if (pass == 0 || CheckPath(path, "DropOutput").code >= kResultError) return OpResult();
    KnownObject* object = LookUp(path);
    if (!object || object->entries.size() <= pass || !IsStateIn(object->entries[pass].state, kNewFileInPass))
        return OpResult();
    PassEntry& entry = object->entries[pass];
    if (entry.created) {
        const std::string working = WorkingPath(object, pass);
        // An output that stays on the disk would be committed as it is: the install fails instead,
        // and its rollback removes the file with everything else it made.
        if (!File::Delete(working.c_str()))
            return OpResult(kResultError,
                            WithFileCause(LocalizedFormat("{ErrorDeletingFile%s} (ConflictManager::DropOutput)",
                                                          ToNativePath(working))));
        entry.created = 0;
    }
    LeaveAsBefore(object->entries[pass - 1], &entry);
    return OpResult();
}

std::string ConflictManager::GetWorkingPathBeforePass(uint32_t pass, const std::string& rawPath)
{
    if (pass > 0) return GetWorkingPath(pass - 1, rawPath);
    const std::string path = KeyForm(rawPath);
    return CheckPath(path, "GetWorkingPathBeforePass").code >= kResultError ? std::string() : path;
}
