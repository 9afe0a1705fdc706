#include "Source/System/File/NativePath.h"

#include "Source/System/File/File.h"
#include "Source/System/File/FinderInfo.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Tarnwick {
namespace Posix {

const char kForkSuffix[] = ".rsrc";
const char kFinderInfoSuffix[] = ".finderinfo";
const char kFinderInfoAttribute[] = "user.tarnwick.finderinfo";

namespace {

constexpr size_t kFinderInfoBytes = File::kFinderInfoSize;

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// For a name of the form of a companion (".<owner>.rsrc", ".<owner>.finderinfo"): the length of its
// owner's name; 0 for any other name.
size_t CompanionOwnerLength(const char* name)
{
    if (name[0] != '.') return 0;
    const size_t length = strlen(name);
    for (const char* suffix : {kForkSuffix, kFinderInfoSuffix}) {
        const size_t suffixLength = strlen(suffix);
        if (length > suffixLength + 1 && strcmp(name + length - suffixLength, suffix) == 0)
            return length - suffixLength - 1;
    }
    return 0;
}

bool LooksLikeCompanion(const char* name) { return CompanionOwnerLength(name) != 0; }

// A lock held for a moment at a time by many threads (the layer's calls on the commit's threads): a
// thread that finds it taken tries again for a while before it sleeps, as the sleep and the wake
// cost more than the wait.
class SpinningMutex {
public:
    SpinningMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// The names of folders already listed, for the case-insensitive resolution: a run that creates many
// files in one folder would otherwise list the whole folder again for every new name, which grows
// with the square of the files in the folder.
//
// A listing stays correct through the kernel's change notices on its folder, whoever makes the
// change (this process, a child it forked, another program): before every use the notices queued so
// far are applied (within a batch, at its first use and every few hundred calls, the batch's own
// changes applied as it makes them), and a notice arrives before the call that made the change
// returns. A listing is used only while the folder at its path is still the folder listed (same
// device and inode). Where notices cannot be had (no instance, no watch left), folders are listed
// every time, as before.
//
// The names the process itself moved or deleted away are remembered while a case variant of them
// stays in the folder: a name just emptied by a move must not be taken for its sibling, or the move
// back (or the next file moved there) would land on the sibling.
class FolderNames;
FolderNames& GetFolderNames();

// The names of one folder, each once: their characters in one block in the order they were met,
// found through an open table of 8-byte slots (where a name begins, and the hash of its lower-case
// form). Some 20 bytes a name besides its characters, where a node-based hash map took some 40 and
// a map of texts to lists of texts some 250: a folder of a hundred thousand files holds as many
// names, and more while working copies stand beside them.
class FolderListing {
public:
    // The first name met that equals name ignoring case; null when none. Valid until the next change.
    const char* FindI(const char* name) const
    {
        const char* first = nullptr;
        uint32_t firstAt = 0;
        const uint32_t hash = HashI(name);
        if (slots_.empty()) return nullptr;
        for (size_t i = Home(hash);; i = Next(i)) {
            const Slot& slot = slots_[i];
            if (slot.at == 0) break;
            const uint32_t at = slot.at - 1;
            if (slot.hash == hash && String::EqualI(text_.data() + at, name) && (!first || at < firstAt)) {
                first = text_.data() + at;
                firstAt = at;
            }
        }
        return first;
    }

    bool Has(const char* name) const { return Exact(name, HashI(name)) != kNone; }

    // False when the name is there already.
    bool Add(const char* name)
    {
        const uint32_t hash = HashI(name);
        if (Exact(name, hash) != kNone) return false;
        // At most seven slots in ten are taken, so that a miss ends soon at an empty one.
        if ((count_ + 1) * 10 > slots_.size() * 7) Grow();
        const size_t length = strlen(name) + 1;
        if (text_.size() + length > text_.capacity()) {
            // In a block of a few thousand names, the characters of removed names make room first
            // when they are a fair part of it (as when every file of a folder is replaced, one name
            // going as another comes); else the block grows by half, not double, and stays near the
            // size its names take. A larger block is compacted only when half of it went: each
            // compaction walks all its names.
            if (removed_ >= length && removed_ >= text_.capacity() / 8 && text_.capacity() <= kCompactBeforeGrowing)
                Compact();
            if (text_.size() + length > text_.capacity())
                text_.reserve(std::max(text_.size() + length, text_.capacity() + text_.capacity() / 2 + 64));
        }
        Place(Slot{static_cast<uint32_t>(text_.size()) + 1, hash});
        text_.insert(text_.end(), name, name + length);
        ++count_;
        return true;
    }

    // False when the name is not there.
    bool Remove(const char* name)
    {
        size_t hole = Exact(name, HashI(name));
        if (hole == kNone) return false;
        removed_ += strlen(name) + 1;
        --count_;
        // The slots after the hole, up to the next empty one, move back over it when their home
        // allows, so that every name stays reachable from its home without markers of removal.
        slots_[hole] = Slot{};
        for (size_t i = Next(hole); slots_[i].at != 0; i = Next(i)) {
            const size_t home = Home(slots_[i].hash);
            // The slot may move when its home does not lie in the wrapped range (hole, i].
            const bool homeAfterHole = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
            if (homeAfterHole) continue;
            slots_[hole] = slots_[i];
            slots_[i] = Slot{};
            hole = i;
        }
        // Each compaction at least halves the names' characters, so that its cost stays in
        // proportion to the removals that made it due.
        if (removed_ > 1024 && removed_ > text_.size() / 2) Compact();
        return true;
    }

    size_t Count() const { return count_; }

private:
    struct Slot {
        uint32_t at = 0;  // where the name begins in text_, plus one; 0 for an empty slot
        uint32_t hash = 0;
    };
    static constexpr size_t kNone = ~size_t(0);
    static constexpr size_t kCompactBeforeGrowing = 64 * 1024;

    static uint32_t HashI(const char* name)
    {
        uint64_t hash = 1469598103934665603ull;
        for (const char* c = name; *c; ++c)
            hash = (hash ^ static_cast<unsigned char>(String::LowerASCII(*c))) * 1099511628211ull;
        return static_cast<uint32_t>(hash ^ (hash >> 32));
    }

    size_t Home(uint32_t hash) const { return (hash * 2654435761u) & (slots_.size() - 1); }
    size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    size_t Exact(const char* name, uint32_t hash) const
    {
        if (slots_.empty()) return kNone;
        for (size_t i = Home(hash);; i = Next(i)) {
            const Slot& slot = slots_[i];
            if (slot.at == 0) return kNone;
            if (slot.hash == hash && strcmp(text_.data() + slot.at - 1, name) == 0) return i;
        }
    }

    void Place(const Slot& slot)
    {
        size_t i = Home(slot.hash);
        while (slots_[i].at != 0) i = Next(i);
        slots_[i] = slot;
    }

    void Grow()
    {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (const Slot& slot : old)
            if (slot.at != 0) Place(slot);
    }

    // Drops the characters of removed names within the block, keeping the order in which the others
    // were met; a block left mostly empty is given back for a smaller one.
    void Compact()
    {
        std::vector<std::pair<uint32_t, size_t>> live;  // where a name begins, its slot
        live.reserve(count_);
        for (size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].at != 0) live.push_back({slots_[i].at - 1, i});
        std::sort(live.begin(), live.end());
        size_t to = 0;
        for (const auto& item : live) {
            const size_t length = strlen(text_.data() + item.first) + 1;
            // Names only move towards the start, each past the end of the one before it.
            std::memmove(text_.data() + to, text_.data() + item.first, length);
            slots_[item.second].at = static_cast<uint32_t>(to) + 1;
            to += length;
        }
        text_.resize(to);
        removed_ = 0;
        if (text_.capacity() > 4096 && text_.size() < text_.capacity() / 4) text_.shrink_to_fit();
    }

    // The names, each ended by a NUL; a removed one's characters stay until Compact. Not a string:
    // its growth is chosen here.
    std::vector<char> text_;
    size_t removed_ = 0;
    std::vector<Slot> slots_;  // a power of two of them, or none
    size_t count_ = 0;
};

class FolderNames {
public:
    FolderNames() { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); }

    // The entry of folder (as the kernel sees it; "" for the working directory) whose name equals name
    // ignoring case, the first in directory order; empty when there is none. folderStat is a stat of the
    // folder made by the caller.
    std::string Find(const std::string& folder, const struct stat& folderStat, const std::string& name)
    {
        std::lock_guard<SpinningMutex> lock(mutex_);
        Listing* listing = Current(Key(folder), folderStat);
        if (!listing) return ListAndFind(folder, name);
        const char* found = listing->names.FindI(name.c_str());
        return found ? std::string(found) : std::string();
    }

    // True when the folder's listing is current and none of the names stands in it exactly; false
    // when that cannot be told without asking the kernel.
    bool SurelyAbsent(const std::string& folder, const std::vector<std::string>& wanted)
    {
        struct stat st;
        if (!OneOperation::FolderStat(folder, &st) || !S_ISDIR(st.st_mode)) return false;
        std::lock_guard<SpinningMutex> lock(mutex_);
        Listing* listing = Current(Key(folder), st);
        if (!listing) return false;
        for (const std::string& name : wanted)
            if (listing->names.Has(name.c_str())) return false;
        return true;
    }

    bool IsVacated(const std::string& folder, const std::string& name)
    {
        std::lock_guard<SpinningMutex> lock(mutex_);
        if (vacated_.empty()) return false;
        Drain();
        return vacated_.count(Key(folder) + '/' + name) != 0;
    }

    // After the process moved or deleted the entry at path away.
    void NoteVacated(const std::string& path)
    {
        std::string folder, name;
        if (!SplitPath(path, &folder, &name)) return;
        struct stat st;
        if (!OneOperation::FolderStat(folder, &st)) return;
        std::lock_guard<SpinningMutex> lock(mutex_);
        const std::string key = Key(folder);
        Listing* listing = Current(key, st);
        if (listing) {
            // The notice of the change may not have been read yet (the operation reads them once, at its
            // start): what this process did itself is applied here, and again, to no effect, with the notice.
            Remove(*listing, name.c_str());
            DropBelow(folder == "/" ? "/" + name : key + '/' + name);
            if (!listing->names.FindI(name.c_str())) return;
        } else if (ListAndFind(folder, name).empty()) {
            return;
        }
        vacated_.insert(key + '/' + name);
    }

    // After the process made the entry at path: its name goes into the folder's listing, when one is
    // kept, as the notice of it will put it. A listing kept for a folder that went is dropped at its
    // next use, as the folder's stat no longer matches it.
    void NoteMade(const std::string& path)
    {
        std::string folder, name;
        if (!SplitPath(path, &folder, &name)) return;
        std::lock_guard<SpinningMutex> lock(mutex_);
        const std::string key = Key(folder);
        auto it = listings_.find(key);
        if (it == listings_.end()) return;
        Add(it->second, name.c_str());
        if (!vacated_.empty()) vacated_.erase(key + '/' + name);
    }

    // True when the folder's listing is current and holds no name of the form of a companion.
    bool HoldsNoCompanions(const std::string& folder)
    {
        struct stat st;
        if (!OneOperation::FolderStat(folder, &st) || !S_ISDIR(st.st_mode)) return false;
        std::lock_guard<SpinningMutex> lock(mutex_);
        Listing* listing = Current(Key(folder), st);
        return listing && listing->companions == 0;
    }

    // A guess, from the folder's listing as last read and without a look at the kernel: false when the
    // folder is listed and held no name equal to name ignoring case at the last reading of the notices.
    bool MayHold(const std::string& folder, const char* name)
    {
        std::lock_guard<SpinningMutex> lock(mutex_);
        auto it = listings_.find(Key(folder));
        return it == listings_.end() || it->second.names.FindI(name) != nullptr;
    }

    // For a name about to be made in folder (folderStat a stat of it): kPresent when it stands there as
    // written, kUnknown with *match when a case variant does, kMissing when neither; -1 when the folder
    // has no kept listing.
    int FindForNew(const std::string& folder, const struct stat& folderStat, const char* name, std::string* match)
    {
        std::lock_guard<SpinningMutex> lock(mutex_);
        const std::string key = Key(folder);
        Listing* listing = Current(key, folderStat);
        if (!listing) return -1;
        if (listing->names.Has(name)) return NativePath::kPresent;
        if (!vacated_.empty() && vacated_.count(key + '/' + name)) return NativePath::kMissing;
        const char* found = listing->names.FindI(name);
        if (!found) return NativePath::kMissing;
        *match = found;
        return NativePath::kUnknown;
    }

private:
    // The path of an entry as the listings name paths: its folder's key, "/", its name.
    static std::string EntryKey(const std::string& folderKey, const char* name)
    {
        std::string path;
        EntryKeyInto(folderKey, name, &path);
        return path;
    }
    static void EntryKeyInto(const std::string& folderKey, const char* name, std::string* path)
    {
        if (folderKey == "/") {
            path->assign(1, '/');
        } else {
            path->assign(folderKey);
            path->push_back('/');
        }
        path->append(name);
    }

    struct Listing {
        dev_t device = 0;
        ino_t inode = 0;
        int watch = -1;
        FolderListing names;
        // The name of the folder's last notice when that was a move in, and the move's cookie.
        std::string movedIn;
        uint32_t movedInCookie = 0;
        size_t companions = 0;  // names of the form of a companion
    };

    // Bounds the names held; beyond it every listing is dropped and the folders are listed anew.
    static constexpr size_t kMostNames = 4000000;

    static std::string Key(const std::string& folder) { return folder.empty() ? std::string(".") : folder; }

    // The folder and the last component of a path, trailing separators ignored; false when the last
    // component is none, "." or "..".
    static bool SplitPath(const std::string& path, std::string* folder, std::string* name)
    {
        size_t end = path.size();
        while (end > 1 && path[end - 1] == '/') --end;
        if (end == 0) return false;
        const size_t slash = path.rfind('/', end - 1);
        const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        *folder = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
        *name = path.substr(nameStart, end - nameStart);
        return !name->empty() && *name != "." && *name != "..";
    }

    static std::string ListAndFind(const std::string& folder, const std::string& name)
    {
        DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
        if (!dir) return std::string();
        std::string found;
        while (dirent* entry = readdir(dir)) {
            if (String::EqualI(entry->d_name, name.c_str())) {
                found = entry->d_name;
                break;
            }
        }
        closedir(dir);
        return found;
    }

    // The valid listing of the folder, made when missing; null when the folder cannot be watched.
    Listing* Current(const std::string& key, const struct stat& folderStat)
    {
        if (!Ready()) return nullptr;
        Drain();
        auto it = listings_.find(key);
        if (it != listings_.end()) {
            if (it->second.device == folderStat.st_dev && it->second.inode == folderStat.st_ino) return &it->second;
            Drop(it);
        }
        if (names_ > kMostNames) DropAll();
        // Watch first, then list: a change made while the folder is read is applied afterwards.
        int watch = inotify_add_watch(notices_, key.c_str(),
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                          IN_MOVE_SELF | IN_ONLYDIR);
        if (watch < 0 || byWatch_.count(watch))
            return nullptr;  // no watch left, or the same folder listed under another path
        DIR* dir = opendir(key.c_str());
        struct stat listed;
        if (!dir || fstat(dirfd(dir), &listed) != 0 || listed.st_dev != folderStat.st_dev ||
            listed.st_ino != folderStat.st_ino) {
            if (dir) closedir(dir);
            inotify_rm_watch(notices_, watch);
            return nullptr;
        }
        const auto made = listings_.emplace(key, Listing()).first;
        Listing& listing = made->second;
        listing.device = listed.st_dev;
        listing.inode = listed.st_ino;
        listing.watch = watch;
        byWatch_[watch] = made;
        while (dirent* entry = readdir(dir)) {
            if (!IsDotOrDotDot(entry->d_name)) Add(listing, entry->d_name);
        }
        closedir(dir);
        return &listing;
    }

    void Add(Listing& listing, const char* name)
    {
        if (!listing.names.Add(name)) return;
        ++names_;
        if (LooksLikeCompanion(name)) ++listing.companions;
    }

    void Remove(Listing& listing, const char* name)
    {
        if (!listing.names.Remove(name)) return;
        --names_;
        if (LooksLikeCompanion(name)) --listing.companions;
    }

    // The notice instance of this process; a child made by fork shares its parent's and takes one of
    // its own, so that neither reads the other's notices.
    bool Ready()
    {
        if (forked_) {
            // The listings and the instance are the parent's; the parent's stays open for it.
            if (notices_ >= 0) close(notices_);
            listings_.clear();
            byWatch_.clear();
            names_ = 0;
            notices_ = -1;
            started_ = false;
            forked_ = false;
        }
        if (!started_) {
            notices_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            started_ = true;
        }
        return notices_ >= 0;
    }

    // fork copies the object as it stands: the lock is held across the fork, so that the child never
    // gets it locked by a thread it does not have, and the child drops what is the parent's.
    static void BeforeFork() { GetFolderNames().mutex_.lock(); }
    static void AfterForkInParent() { GetFolderNames().mutex_.unlock(); }
    static void AfterForkInChild()
    {
        FolderNames& names = GetFolderNames();
        names.forked_ = true;
        names.mutex_.unlock();
    }

    void Drain()
    {
        if (!Ready() || OneOperation::AlreadyDrained()) return;
        ReadNotices();
    }

    void ReadNotices()
    {
        alignas(struct inotify_event) char buffer[16384];
        for (;;) {
            ssize_t got = read(notices_, buffer, sizeof buffer);
            if (got <= 0) return;
            for (char* at = buffer; at < buffer + got;) {
                const struct inotify_event* notice = reinterpret_cast<const struct inotify_event*>(at);
                Apply(*notice);
                at += sizeof(struct inotify_event) + notice->len;
            }
            // A read hands over every notice that fits: one that left room for the longest notice
            // emptied the queue, and another read would find nothing.
            if (sizeof buffer - static_cast<size_t>(got) >= sizeof(struct inotify_event) + NAME_MAX + 1) return;
        }
    }

    void Apply(const struct inotify_event& notice)
    {
        if (notice.mask & IN_Q_OVERFLOW) {
            DropAll();
            return;
        }
        // A notice costs a look-up by its watch and the change to one listing: a commit's moves
        // bring four notices a file, read while the moves go on.
        auto watched = byWatch_.find(notice.wd);
        if (watched == byWatch_.end()) return;
        const auto it = watched->second;
        const std::string& folder = it->first;
        if (notice.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
            Drop(it);
            return;
        }
        if (notice.len == 0) return;
        const char* name = notice.name;
        Listing& listing = it->second;
        // An exchange of two names is told as a move of the first name to the second and one of the
        // second to the first, the very notices of two renames that leave the second name gone: a
        // name moved in and at once moved away again by another move is looked for.
        const bool movedBack = (notice.mask & IN_MOVED_FROM) && notice.cookie != listing.movedInCookie &&
                               !listing.movedIn.empty() && listing.movedIn == name;
        listing.movedIn.clear();
        if (notice.mask & (IN_CREATE | IN_MOVED_TO)) {
            Add(listing, name);
            if (!vacated_.empty()) vacated_.erase(folder + '/' + name);
            if (notice.mask & IN_MOVED_TO) {
                listing.movedIn = name;
                listing.movedInCookie = notice.cookie;
            }
        } else if (notice.mask & (IN_DELETE | IN_MOVED_FROM)) {
            struct stat st;
            bool stays = false;
            if (movedBack) {
                EntryKeyInto(folder, name, &entry_);
                stays = fstatat(AT_FDCWD, entry_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            }
            if (!stays) Remove(listing, name);
            // A folder that went, or traded names, takes the listings below it along: their paths name
            // something else now.
            if (notice.mask & IN_ISDIR) DropBelow(EntryKey(folder, name));
        }
    }

    void Drop(std::map<std::string, Listing>::iterator it)
    {
        if (it->second.watch >= 0) {
            inotify_rm_watch(notices_, it->second.watch);
            byWatch_.erase(it->second.watch);
        }
        names_ -= it->second.names.Count();
        listings_.erase(it);
    }

    void DropBelow(const std::string& path)
    {
        auto exact = listings_.find(path);
        if (exact != listings_.end()) Drop(exact);
        const std::string below = path + '/';
        for (auto it = listings_.lower_bound(below); it != listings_.end();) {
            if (it->first.compare(0, below.size(), below) != 0) break;
            Drop(it++);
        }
    }

    void DropAll()
    {
        while (!listings_.empty()) Drop(listings_.begin());
    }

    SpinningMutex mutex_;
    bool started_ = false;
    bool forked_ = false;
    int notices_ = -1;
    std::map<std::string, Listing> listings_;
    std::unordered_map<int, std::map<std::string, Listing>::iterator> byWatch_;
    size_t names_ = 0;
    std::unordered_set<std::string> vacated_;
    std::string entry_;  // the path of a notice's entry, built in place
};

// Made on first use and never destroyed, so that file calls from other objects' destructors at exit
// still find it.
FolderNames& GetFolderNames()
{
    static FolderNames* names = new FolderNames;
    return *names;
}

bool ReadCompanionFile(const std::string& companion, uint8_t info[32], bool* present)
{
    int fd = open(companion.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *present = false;
        return errno == ENOENT;
    }
    ssize_t got = pread(fd, info, kFinderInfoBytes, 0);
    close(fd);
    if (got < 0) return false;
    // A short companion holds the leading fields; the rest are zero.
    memset(info + got, 0, kFinderInfoBytes - static_cast<size_t>(got));
    *present = true;
    return true;
}

bool AttributesRefused(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM; }

}  // namespace

bool IsDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

namespace {

// A name about to be made, answered from its folder's kept listing without a look at the name itself;
// -1 when the listing cannot tell (no listing, the folder not there as written, a special name).
int ResolveNewName(std::string& path, NativePath::Expect expect)
{
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (nameStart >= path.size() || IsDotOrDotDot(path.c_str() + nameStart)) return -1;
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
    if (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') return -1;
    // A name the listing held at its last reading (or a folder not listed) is most likely there: the
    // look at the name itself answers that in one call.
    if (expect == NativePath::kEither && GetFolderNames().MayHold(folder, path.c_str() + nameStart)) return -1;
    struct stat folderStat;
    if (!OneOperation::FolderStat(folder, &folderStat) || !S_ISDIR(folderStat.st_mode)) return -1;
    std::string match;
    const int told = GetFolderNames().FindForNew(folder, folderStat, path.c_str() + nameStart, &match);
    if (told == NativePath::kPresent) return NativePath::kUnknown;  // kept as written, not looked at
    if (told == NativePath::kUnknown) path.replace(nameStart, std::string::npos, match);
    return told;
}

thread_local OneOperation* currentOperation = nullptr;

}  // namespace

OneOperation::OneOperation(bool batch)
{
    OneOperation* outer = currentOperation;
    outer_ = outer != nullptr;
    if (!outer_) {
        batch_ = batch;
        currentOperation = this;
    } else if (outer->batch_ && ++outer->calls_ >= kBatchCalls) {
        // A batch reads the notices again now and then, so that they do not pile up in the kernel's
        // queue beyond what it holds, and changes others made meanwhile are seen.
        outer->calls_ = 0;
        outer->drained_ = false;
        outer->haveFolder_ = false;
        outer->haveLonely_ = false;
    }
}

OneOperation::~OneOperation()
{
    if (!outer_) currentOperation = nullptr;
}

bool OneOperation::FolderStat(const std::string& folder, struct stat* st)
{
    OneOperation* operation = currentOperation;
    if (operation && operation->haveFolder_ && operation->folder_ == folder) {
        *st = operation->folderStat_;
        return true;
    }
    if (stat(folder.empty() ? "." : folder.c_str(), st) != 0) return false;
    if (operation) {
        operation->folder_ = folder;
        operation->folderStat_ = *st;
        operation->haveFolder_ = true;
    }
    return true;
}

bool OneOperation::AlreadyDrained()
{
    OneOperation* operation = currentOperation;
    if (!operation) return false;
    const bool drained = operation->drained_;
    operation->drained_ = true;
    return drained;
}

void OneOperation::NoteMade(const std::string& path)
{
    OneOperation* operation = currentOperation;
    if (!operation) return;
    const size_t slash = path.rfind('/');
    if (LooksLikeCompanion(path.c_str() + (slash == std::string::npos ? 0 : slash + 1))) operation->haveLonely_ = false;
    if (operation->batch_) GetFolderNames().NoteMade(path);
}

bool OneOperation::FolderWithoutCompanions(const std::string& folder)
{
    OneOperation* operation = currentOperation;
    if (operation && operation->batch_ && operation->haveLonely_ && operation->lonelyFolder_ == folder)
        return operation->lonely_;
    const bool lonely = GetFolderNames().HoldsNoCompanions(folder);
    if (operation && operation->batch_) {
        operation->haveLonely_ = true;
        operation->lonely_ = lonely;
        operation->lonelyFolder_ = folder;
    }
    return lonely;
}

bool NamesFork(const std::string& path)
{
    static const size_t suffixLength = strlen(File::kResourceForkSuffix);
    return path.size() > suffixLength &&
           path.compare(path.size() - suffixLength, suffixLength, File::kResourceForkSuffix) == 0;
}

int ResolveCase(std::string& path, struct stat* found, NativePath::Expect expect)
{
    if (path.empty()) return NativePath::kUnknown;
    if (expect != NativePath::kExisting) {
        const int told = ResolveNewName(path, expect);
        if (told >= 0) return told;
    }
    struct stat own;
    if (lstat(path.c_str(), found ? found : &own) == 0) return NativePath::kPresent;
    if (errno != ENOENT) return NativePath::kUnknown;

    // Find the deepest folder that exists as written: usually the parent, so a new file costs one
    // more look-up and a look into the parent's listing.
    size_t start = 0;  // everything before start exists as written
    struct stat folderStat;
    bool haveFolderStat = false;
    for (size_t cut = path.size(); cut > 0;) {
        size_t slash = path.rfind('/', cut - 1);
        if (slash == std::string::npos) break;
        if (slash == 0) {
            start = 1;
            break;
        }
        if (OneOperation::FolderStat(path.substr(0, slash), &folderStat)) {
            start = slash + 1;
            haveFolderStat = true;
            break;
        }
        cut = slash;
    }

    // Walk the rest component by component.
    FolderNames& names = GetFolderNames();
    std::string result = path.substr(0, start);
    size_t position = start;
    bool knownMissing = true;  // the search above found the first component after start missing
    while (position < path.size()) {
        size_t end = path.find('/', position);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(position, end - position);
        std::string candidate = result + component;
        bool special = component.empty() || component == "." || component == "..";
        bool missing = !special && (knownMissing || !Exists(candidate));
        knownMissing = false;
        if (missing) {
            std::string folder = result;
            if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            if (!haveFolderStat && !OneOperation::FolderStat(folder, &folderStat)) {
                result += path.substr(position);
                path = result;
                return NativePath::kUnknown;
            }
            std::string match;
            if (!names.IsVacated(folder, component)) match = names.Find(folder, folderStat, component);
            if (match.empty()) {
                // Nothing further down can exist: keep the rest as written.
                result += path.substr(position);
                path = result;
                return NativePath::kMissing;
            }
            candidate = result + match;
        }
        haveFolderStat = false;
        result = candidate;
        if (end < path.size()) result += '/';
        position = end + 1;
    }
    path = result;
    return NativePath::kUnknown;
}

void NoteVacated(const std::string& path) { GetFolderNames().NoteVacated(path); }

NativePath::NativePath(const char* path, Expect expect)
{
    if (!path) return;
    valid_ = true;
    path_ = Path::ToForwardSlashes(path);
    if (NamesFork(path_)) {
        fork_ = true;
        data_ = path_.substr(0, path_.size() - strlen(File::kResourceForkSuffix));
        ResolveCase(data_);
        path_ = CompanionPath(data_, kForkSuffix);
        if (path_.empty()) valid_ = false;
        return;
    }
    found_ = static_cast<Found>(ResolveCase(path_, &lstat_, expect));
}

std::string NativePath::Display() const { return fork_ ? data_ + File::kResourceForkSuffix : path_; }

std::string CompanionPath(const std::string& path, const char* suffix)
{
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    size_t nameStart = (slash == std::string::npos || slash >= end) ? 0 : slash + 1;
    if (end == nameStart) return std::string();
    std::string name = path.substr(nameStart, end - nameStart);
    if (name == "." || name == "..") return std::string();
    return path.substr(0, nameStart) + "." + name + suffix;
}

bool IsHiddenCompanion(int dirFd, const char* name)
{
    const size_t ownerLength = CompanionOwnerLength(name);
    if (ownerLength == 0) return false;
    const std::string owner(name + 1, ownerLength);
    struct stat st;
    return owner != "." && owner != ".." && fstatat(dirFd, owner.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ReadFinderInfo(const std::string& path, uint8_t info[32])
{
    ssize_t got = getxattr(path.c_str(), kFinderInfoAttribute, info, kFinderInfoBytes);
    if (got >= 0) {
        memset(info + got, 0, kFinderInfoBytes - static_cast<size_t>(got));
        return true;
    }
    if (errno != ENODATA && !AttributesRefused(errno)) return false;
    bool present = false;
    if (!ReadCompanionFile(CompanionPath(path, kFinderInfoSuffix), info, &present)) return false;
    if (!present) memset(info, 0, kFinderInfoBytes);
    return true;
}

bool WriteFinderInfo(const std::string& path, const uint8_t info[32])
{
    if (setxattr(path.c_str(), kFinderInfoAttribute, info, kFinderInfoBytes, 0) == 0) {
        // An older companion would contradict the attribute once the attribute is gone.
        unlink(CompanionPath(path, kFinderInfoSuffix).c_str());
        return true;
    }
    if (!AttributesRefused(errno)) return false;
    std::string companion = CompanionPath(path, kFinderInfoSuffix);
    if (companion.empty()) return false;
    // Write beside, then rename, so a reader never sees half a record.
    std::string temporary = companion + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    bool written = write(fd, info, kFinderInfoBytes) == static_cast<ssize_t>(kFinderInfoBytes);
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), companion.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool HasFinderInfo(const std::string& path)
{
    if (getxattr(path.c_str(), kFinderInfoAttribute, nullptr, 0) >= 0) return true;
    return Exists(CompanionPath(path, kFinderInfoSuffix));
}

namespace {

// True when the entry at path surely has no companion, told from its folder's listing: most files
// have none, and a look for a missing name costs a search of the folder in the kernel.
bool HasNoCompanions(const std::string& path)
{
    std::string fork = CompanionPath(path, kForkSuffix);
    std::string info = CompanionPath(path, kFinderInfoSuffix);
    if (fork.empty() || info.empty()) return false;
    size_t slash = fork.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : fork.substr(0, slash == 0 ? 1 : slash);
    if (OneOperation::FolderWithoutCompanions(folder)) return true;
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return GetFolderNames().SurelyAbsent(folder, {fork.substr(nameStart), info.substr(nameStart)});
}

}  // namespace

bool MoveCompanions(const std::string& from, const std::string& to)
{
    bool ok = true;
    if (HasNoCompanions(from)) return ok;
    for (const char* suffix : {kForkSuffix, kFinderInfoSuffix}) {
        std::string source = CompanionPath(from, suffix);
        if (source.empty() || !Exists(source)) continue;
        std::string destination = CompanionPath(to, suffix);
        if (destination.empty() || rename(source.c_str(), destination.c_str()) != 0)
            ok = false;
        else
            OneOperation::NoteMade(destination);
    }
    return ok;
}

bool ExchangeCompanions(const std::string& first, const std::string& second)
{
    const bool firstHasNone = HasNoCompanions(first), secondHasNone = HasNoCompanions(second);
    if (firstHasNone && secondHasNone) return true;
    bool ok = true;
    for (const char* suffix : {kForkSuffix, kFinderInfoSuffix}) {
        const std::string one = CompanionPath(first, suffix), other = CompanionPath(second, suffix);
        if (one.empty() || other.empty()) continue;
        const bool hasOne = !firstHasNone && Exists(one), hasOther = !secondHasNone && Exists(other);
        if (hasOne && hasOther) {
            ok = renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0 && ok;
        } else if (hasOne || hasOther) {
            const bool moved = rename((hasOne ? one : other).c_str(), (hasOne ? other : one).c_str()) == 0;
            if (moved) OneOperation::NoteMade(hasOne ? other : one);
            ok = moved && ok;
        }
    }
    return ok;
}

void RemoveCompanions(const std::string& path)
{
    if (HasNoCompanions(path)) return;
    for (const char* suffix : {kForkSuffix, kFinderInfoSuffix}) {
        std::string companion = CompanionPath(path, suffix);
        if (!companion.empty()) unlink(companion.c_str());
    }
}

}  // namespace Posix
}  // namespace Tarnwick
