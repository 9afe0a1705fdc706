// Inside the POSIX layer: turning the system's paths into the paths the kernel sees.
//
// The installer was written for case-insensitive volumes with resource forks and Finder information;
// this is where those meet a Linux file system:
// - "\" becomes "/";
// - when the path does not exist exactly, each missing component is matched ignoring ASCII case in
//   its folder (the first match in directory order); components with no match stay as written, so a
//   file about to be created keeps the name it was given;
// - "<file>/..namedfork/rsrc" becomes the hidden companion ".<file>.rsrc" beside the file;
// - the Finder information lives in an extended attribute, or in the companion ".<file>.finderinfo"
//   where the file system has no user attributes.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace Tarnwick {
namespace Posix {

// Suffixes of the hidden companions of a file "name": ".name.rsrc" and ".name.finderinfo".
extern const char kForkSuffix[];
extern const char kFinderInfoSuffix[];
extern const char kFinderInfoAttribute[];

class NativePath {
public:
    // What the caller expects at the path: kExisting looks at the path itself first (it usually exists
    // as written); kNew, for a name about to be made, asks the kept listing of its folder first, so a
    // missing name costs one look at the folder instead of a look at the name and then the folder;
    // kEither, for a question whose answer may go either way, lets the kept listing as last read pick
    // which of the two to ask first. The answer is the same whichever is asked first.
    enum Expect { kExisting, kNew, kEither };
    // Converts and resolves path; a null path gives an empty, invalid NativePath.
    explicit NativePath(const char* path, Expect expect = kExisting);

    bool IsValid() const { return valid_; }
    // What the system calls get.
    const char* c_str() const { return path_.c_str(); }
    const std::string& str() const { return path_; }
    // True when the path named a resource fork; path_ is then the companion and DataFile() the file.
    bool IsFork() const { return fork_; }
    const std::string& DataFile() const { return data_; }
    // The path for texts and handle names: the resolved path, with a fork shown as "<file>/..namedfork/rsrc".
    std::string Display() const;
    // What the resolution found out on its way, so that an operation need not ask the kernel again:
    // kPresent with the entry's lstat when the path exists as written, kMissing when nothing stands
    // there in any letter case, kUnknown otherwise (a fork, a name matched in another case).
    enum Found { kUnknown, kPresent, kMissing };
    Found found() const { return found_; }
    const struct stat& lstatOf() const { return lstat_; }

private:
    std::string path_;
    std::string data_;
    bool valid_ = false;
    bool fork_ = false;
    Found found_ = kUnknown;
    struct stat lstat_ {};
};

// Resolves the missing components of a "/" path in place ignoring ASCII case. Nothing is done when the
// path exists as written (links not followed). The result says what was found (NativePath::Found);
// with kPresent, *found (when given) holds the path's lstat. With expect kNew (and kEither where the
// listing picked the folder first) the result is never kPresent: a name that stands as written is
// kept without a look at it.
int ResolveCase(std::string& path, struct stat* found = nullptr, NativePath::Expect expect = NativePath::kExisting);

// True when the "/" path names a resource fork ("<file>/..namedfork/rsrc").
bool NamesFork(const std::string& path);

// After this process moved or deleted the entry at path (as the kernel sees it) away: while a name that
// differs from it only in case stays in the folder, the resolution keeps the name as written.
void NoteVacated(const std::string& path);

// One operation of the layer, for the time it runs on this thread: its steps share what they learn,
// so the kernel's change notices are read once (at its first look into a kept listing) and the folder
// of its last look is stat'ed once. A name another program made before the operation began is seen
// by every step; what others do while it runs is as if done just after. Nested ones join the
// outermost.
//
// A batch (File::Batch) is an outermost operation that the calls made on its thread while it lives
// join: the notices are read at the first of them that needs them and again every kBatchCalls calls,
// and what the calls make is noted in the kept listings as they go (what they remove always is).
class OneOperation {
public:
    static constexpr unsigned kBatchCalls = 256;

    explicit OneOperation(bool batch = false);
    ~OneOperation();
    OneOperation(const OneOperation&) = delete;
    OneOperation& operator=(const OneOperation&) = delete;

    // The stat (links followed) of folder ("" for the working directory), shared within the operation.
    static bool FolderStat(const std::string& folder, struct stat* st);
    // Called by the drain of the notices: true when this operation has read them already.
    static bool AlreadyDrained();
    // After a call made the entry at path (as the kernel sees it): within a batch, the name goes into
    // its folder's kept listing at once, since the notice of it may be read only calls later.
    static void NoteMade(const std::string& path);
    // True when the folder's kept listing holds no companion of any entry: within a batch the
    // answer is kept for the folder until the notices are read again or the batch makes a companion.
    static bool FolderWithoutCompanions(const std::string& folder);

private:
    bool outer_ = false;
    bool batch_ = false;
    bool haveLonely_ = false;
    bool lonely_ = false;
    std::string lonelyFolder_;
    unsigned calls_ = 0;
    bool drained_ = false;
    bool haveFolder_ = false;
    std::string folder_;
    struct stat folderStat_ {};
};

// True for "." and "..".
bool IsDotOrDotDot(const char* name);

// The companion of the file or folder at path: ".<last component><suffix>" in the same folder. Trailing
// separators of path are ignored. Empty for a path with no last component (such as "/").
std::string CompanionPath(const std::string& path, const char* suffix);

// True when the entry name in the folder dirFd is the companion of an entry that exists there.
bool IsHiddenCompanion(int dirFd, const char* name);

// The Finder information of path: true with the bytes (zeros when it has none), false when it cannot
// be read. Symbolic links are followed.
bool ReadFinderInfo(const std::string& path, uint8_t info[32]);
// Writes it (in the attribute, else in the companion). True on success.
bool WriteFinderInfo(const std::string& path, const uint8_t info[32]);
// True when path carries Finder information (in either place).
bool HasFinderInfo(const std::string& path);

// After the files at first and second traded names: their companions trade along (one that only
// one of them has moves to the other's name). False when one could not be moved.
bool ExchangeCompanions(const std::string& first, const std::string& second);

// After the file or folder at from was moved to to: moves its companions along (a stale companion at
// the destination, which belongs to no file, is replaced). False when one could not be moved.
bool MoveCompanions(const std::string& from, const std::string& to);
// After the file or folder at path was removed: removes its companions.
void RemoveCompanions(const std::string& path);

}  // namespace Posix
}  // namespace Tarnwick
