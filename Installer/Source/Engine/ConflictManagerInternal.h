// Inside the conflict manager: what it asks of the disk beyond the File functions (what a path itself
// is, a symbolic link counting as an entry of its own, a file, never as what it points to), and the
// retry limits that each run fixes anew; and the name of a path's last component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Source/System/Path/Path.h"

namespace Tarnwick::Thread {
struct Record;
}

// The path's last component: how a message names a file, and an entry's name in its folder.
inline std::string NameOf(const std::string& path) { return Tarnwick::Path::FindFileName(path.c_str()); }

namespace ConflictDisk {

// File::PathType of the path with links not followed: a link, dangling or not, is a file.
uint32_t PathTypeItself(const std::string& path);

// What stands at the path itself (as PathTypeItself) and, for an entry that stands there, its serial
// number in its file system, whether it stands under the name exactly as written, and whether its
// file system trades names (File::Exchange).
struct Identified {
    uint32_t type = 0;
    uint64_t identity = 0;
    bool asWritten = false;
    bool tradesNames = false;
};
Identified IdentifyItself(const std::string& path);

// The entries of a folder, links reported as files. False when the folder cannot be listed.
bool ListFolder(const std::string& path, std::vector<std::string>* files, std::vector<std::string>* folders);

// What the disk says of files the planning is about to meet, asked ahead on several threads: what
// each path itself is (as PathTypeItself) and, for a file, whether it is read-only. An answer is
// taken once, by the first look at its path; Ask forgets the answers not taken.
class AskedAhead {
public:
    // The paths in the model's key form.
    void Ask(std::vector<std::string> paths);
    bool Take(const std::string& path, uint32_t* type, bool* readOnly);
    void Clear() { answers_.clear(); }

private:
    std::unordered_map<std::string, uint32_t> answers_;  // the type, kReadOnly added for a read-only file
};

// Runs work(i) for each i below count, taken in turn by up to threads threads, the calling one
// among them; returns when all are done. Where each call waits for the disk, the waits overlap. The
// file calls of each thread are one File::Batch: the work is on the installation's own names.
void RunOnThreads(size_t count, size_t threads, const std::function<void(size_t)>& work);

// Runs one piece of work on a thread of its own while the caller goes on (on the caller's thread at
// once if no thread can be started); Wait, or the end of the object, returns when it is done.
class Background {
public:
    explicit Background(std::function<void()> work);
    ~Background() { Wait(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void Wait();

private:
    std::function<void()> work_;
    Tarnwick::Thread::Record* record_ = nullptr;
};

// Forgets the time limits of DeleteWithRetry and MoveWithRetry, so that the next call fixes them from
// the bytes written by then.
void ResetRetryLimits();

}  // namespace ConflictDisk
