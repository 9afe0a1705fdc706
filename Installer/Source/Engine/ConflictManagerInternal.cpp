/*
 * Puts questions about paths and folders to the disk as Filestack requests that do not follow
 * links, and runs disk work on threads. AskedAhead::Ask spreads PathTypeItself over RunOnThreads
 * and keeps each answer, with a read-only bit, in a map that Take empties entry by entry.
 * RunOnThreads joins its threads before it returns, while Background holds its thread's record
 * until Wait. Where a thread cannot be started, the calling thread does the work.
 */
#include "Installer/Source/Engine/ConflictManagerInternal.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "Source/System/File/File.h"
#include "Source/System/Thread/Thread.h"

using namespace Tarnwick;

namespace ConflictDisk {

uint32_t PathTypeItself(const std::string& path)
{
    Filestack::Request request(Filestack::kPathType);
    request.path = path.c_str();
    request.noFollowLinks = 1;
    if (!Filestack::Dispatch(&request)) return File::kPathNone;
    return request.info->type;
}

Identified IdentifyItself(const std::string& path)
{
    Filestack::Request request(Filestack::kPathType);
    request.path = path.c_str();
    request.noFollowLinks = 1;
    request.identify = 1;
    Identified identified;
    // A failed request and an absent path give the same default result, so the caller cannot tell
    // them apart.
    if (!Filestack::Dispatch(&request) || request.info->type == File::kPathNone) return identified;
    identified.type = request.info->type;
    identified.identity = request.info->identity;
    identified.asWritten = request.info->asWritten != 0;
    identified.tradesNames = request.info->tradesNames != 0;
    return identified;
}

namespace {

struct Listing {
    std::vector<std::string>* files;
    std::vector<std::string>* folders;
};

bool SortEntry(File::EnumEntry* entry)
{
    Listing* listing = static_cast<Listing*>(entry->context);
    (entry->isDirectory ? listing->folders : listing->files)->push_back(entry->name);
    return true;
}

}  // namespace

bool ListFolder(const std::string& path, std::vector<std::string>* files, std::vector<std::string>* folders)
{
    Listing listing{files, folders};
    Filestack::Request request(Filestack::kEnumerate);
    request.path = path.c_str();
    request.context = &listing;
    request.callback = SortEntry;
    request.noFollowLinks = 1;
    return Filestack::Dispatch(&request);
}

// Runs work(i) for each i below count, taken in turn by up to threads threads, the calling one
// among them; returns when all are done. Where each call waits for the disk, the waits overlap.
void RunOnThreads(size_t count, size_t threads, const std::function<void(size_t)>& work)
{
    struct Shared {
        const std::function<void(size_t)>* work;
        std::atomic<size_t> next{0};
        size_t count;
        static int Run(void* argument)
        {
            Shared* shared = static_cast<Shared*>(argument);
            File::Batch batch;
            // The atomic increment hands each index to one thread only. Every thread stops on an
            // index past the end: with a count of 3 and two threads, next finishes at 5.
            for (size_t i = shared->next++; i < shared->count; i = shared->next++) (*shared->work)(i);
            return 0;
        }
    } shared;
    shared.work = &work;
    shared.count = count;
    std::vector<Thread::Record*> started;
    // Starts at 1 because the calling thread takes a share too: 8 threads for a count of 3 start
    // two.
    for (size_t i = 1; i < std::min(threads, count); ++i) {
        Thread::Record* record = nullptr;
        if (Thread::Create(Shared::Run, &shared, &record, "commit", 0, 0)) started.push_back(record);
    }
    Shared::Run(&shared);
    // The threads use shared, which lives in this stack frame, so each must have ended before the
    // return.
    for (Thread::Record* record : started) {
        Thread::Wait(record);
        Thread::Release(record);
    }
}

namespace {

// Shares one integer with the path type, so no path type may use this bit; Take masks it off
// again.
constexpr uint32_t kReadOnly = 0x100;

}  // namespace

void AskedAhead::Ask(std::vector<std::string> paths)
{
    constexpr size_t kPathsPerThread = 64;
    constexpr size_t kMostThreads = 8;
    std::vector<uint32_t> answers(paths.size(), File::kPathNone);
    // The division rounds down: 200 paths get 3 threads, fewer than 128 stay on the calling
    // thread. Each call writes only its own slot of answers, so no lock is needed.
    RunOnThreads(paths.size(), std::min(kMostThreads, paths.size() / kPathsPerThread), [&](size_t i) {
        const uint32_t type = PathTypeItself(paths[i]);
        answers[i] = type == File::kPathFile && File::IsReadOnly(paths[i].c_str()) ? type | kReadOnly : type;
    });
    answers_.clear();
    for (size_t i = 0; i < paths.size(); ++i) answers_[std::move(paths[i])] = answers[i];
}

bool AskedAhead::Take(const std::string& path, uint32_t* type, bool* readOnly)
{
    if (answers_.empty()) return false;
    const auto found = answers_.find(path);
    if (found == answers_.end()) return false;
    *type = found->second & ~kReadOnly;
    *readOnly = (found->second & kReadOnly) != 0;
    // A second Take of the same path returns false and leaves the outputs untouched.
    answers_.erase(found);
    return true;
}

Background::Background(std::function<void()> work) : work_(std::move(work))
{
    const auto run = [](void* argument) {
        (*static_cast<std::function<void()>*>(argument))();
        return 0;
    };
    // The thread gets a pointer to work_ inside this object, so the object must stay in place
    // until Wait returns.
    if (!Thread::Create(run, &work_, &record_, "commit", 0, 0)) {
        record_ = nullptr;
        work_();
    }
}

void Background::Wait()
{
    if (record_ == nullptr) return;
    Thread::Wait(record_);
    Thread::Release(record_);
    record_ = nullptr;
}

}  // namespace ConflictDisk
