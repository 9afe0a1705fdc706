#include "Installer/Source/App/ReplacementInstaller.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "Installer/Source/App/SingleInstance.h"
#include "Installer/Source/Runtime/OpResult.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Shared/Version/Version.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Transport/Transport.h"

namespace File = Tarnwick::File;
namespace Contain = Tarnwick::Contain;

const char kPrepatchListName[] = "prepatch.lst";
const char kReplacementArchiveName[] = "replacement-installer.KEG";
const char kReplacementBundleName[] = "Installer.app";

namespace {

constexpr size_t kPathCapacity = 1024;
// The replacement text is one address; anything longer is not what the server is meant to send.
constexpr size_t kMaxReplacementText = 2048;
// A replacement archive is an updater, not a game: far larger bodies are refused.
constexpr uint64_t kMaxReplacementArchive = 256ull * 1024 * 1024;
constexpr uint32_t kFetchWaitMilliseconds = 1000;
// How long the quit waits for the download to stop and clear away what it made.
constexpr auto kStopWait = std::chrono::seconds(5);
const char kPlatformName[] = "OSX";

// The background download, as the quit sees it: whether it runs and whether it has been asked to
// stop. A download asked to stop ends its transfer, skips what is left and removes its folder.
struct DownloadState {
    std::mutex lock;
    std::condition_variable ended;
    bool running = false;
    std::atomic<bool> stopping{false};
};

DownloadState& TheDownload()
{
    static DownloadState* state = new DownloadState;  // never destroyed: the thread may outlive main
    return *state;
}

bool DownloadStopping() { return TheDownload().stopping.load(); }

std::string OwnBundlePath()
{
    char bundle[kPathCapacity] = {};
    if (!Tarnwick::System::GetBundlePath(bundle, sizeof bundle)) return std::string();
    return bundle;
}

std::string ProductType()
{
    const ProductSymbolTable& product = GetProductSymbolTable();
    if (!product.HasSymbol("ProductType")) return std::string();
    return product.Substitute("{ProductType}");
}

// The replacement text comes from a web server and is used as an address: white space around it
// goes, and only one line of it counts.
std::string TrimmedAddress(const std::string& text)
{
    const char* const space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    const size_t end = text.find_first_of("\r\n", first);
    std::string line = text.substr(first, end == std::string::npos ? std::string::npos : end - first);
    line.erase(line.find_last_not_of(space) + 1);
    return line;
}

class DownloadSinkToString : public Tarnwick::DownloadCallback {
public:
    explicit DownloadSinkToString(std::string address) : address_(std::move(address)) {}
    void SetStatusCode(int status) override { status_ = status; }
    bool IsSynchronous() override { return true; }
    uint32_t GetTimeout() override { return kFetchWaitMilliseconds; }
    uint64_t GetBodyLimit() override { return kMaxReplacementText; }
    bool IsDone() override { return DownloadStopping(); }
    bool OnData(const void* bytes, size_t length) override
    {
        if (length == 0) return true;
        body_.append(static_cast<const char*>(bytes), length);
        return true;
    }
    void SetResult(int code) override
    {
        result_ = code;
        if (code == File::Transport::kFinished && status_ == 204) body_.clear();
        done_ = true;
    }
    // The body of a request that ended well; empty otherwise.
    std::string Body() const { return done_ && result_ == File::Transport::kFinished ? body_ : std::string(); }

private:
    std::string address_;
    std::string body_;
    int status_ = 0;
    int result_ = -1;
    bool done_ = false;
};

class DownloadSinkToFile : public Tarnwick::DownloadCallback {
public:
    DownloadSinkToFile(std::string address, std::string target)
        : address_(std::move(address)), target_(std::move(target))
    {
    }
    ~DownloadSinkToFile() override { CloseFile(); }
    void SetContentLength(uint64_t length) override { contentLength_ = length; }
    void SetStatusCode(int status) override { status_ = status; }
    bool IsSynchronous() override { return true; }
    uint64_t GetBodyLimit() override { return kMaxReplacementArchive; }
    bool IsDone() override { return DownloadStopping(); }
    bool OnData(const void* bytes, size_t length) override
    {
        if (target_.empty()) return false;
        written_ += length;
        if (file_ == nullptr &&
            !File::Open(target_.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenCreateOrTruncate, &file_)) {
            file_ = nullptr;
            return false;
        }
        // The transport hands a synchronous body over in one piece, of any size.
        return File::WriteAll(file_, bytes, length);
    }
    void SetResult(int code) override
    {
        CloseFile();
        result_ = code;
        done_ = true;
    }
    // Whether the whole archive arrived.
    bool Finished() const { return done_ && result_ == File::Transport::kFinished && written_ > 0; }

private:
    void CloseFile()
    {
        if (file_ != nullptr) File::Close(file_);
        file_ = nullptr;
    }

    std::string address_;
    std::string target_;
    File::Handle* file_ = nullptr;
    int status_ = 0;
    uint64_t contentLength_ = ~uint64_t(0);
    uint64_t written_ = 0;
    int result_ = -1;
    bool done_ = false;
};

// An archive opened for the prepatch list; closed when the object goes.
class ReplacementArchive {
public:
    enum Opened { kOpen, kNotOpened, kNotSigned };

    ~ReplacementArchive()
    {
        if (list_ != nullptr) KFileUnloadFile(list_);
        if (handle_ != nullptr) KFileCloseArchive(handle_);
    }
    // A download is opened only once its strong signature holds: until then it stays out of the
    // archive registry, where the searches over all archives would find its files.
    Opened Open(const std::string& path)
    {
        if (KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_AUTHENTICATED, &handle_)) return kOpen;
        handle_ = nullptr;
        return KFileGetLastError() == KFILE_ERROR_NOT_AUTHENTICATED ? kNotSigned : kNotOpened;
    }
    bool LoadList()
    {
        uint32_t size = 0;
        if (!KFileLoadFile(handle_, kPrepatchListName, &list_, &size, 1, 0)) {
            list_ = nullptr;
            return false;
        }
        listSize_ = size;
        return true;
    }
    // The list's complete lines (each ended by CR LF), up to a zero byte.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        const char* text = static_cast<const char*>(list_);
        size_t position = 0;
        while (position < listSize_ && text[position] != '\0') {
            const void* found = nullptr;
            for (size_t i = position; i + 1 < listSize_; ++i) {
                if (text[i] == '\r' && text[i + 1] == '\n') {
                    found = text + i;
                    break;
                }
            }
            if (found == nullptr) break;
            const size_t end = static_cast<const char*>(found) - text;
            lines.emplace_back(text + position, end - position);
            position = end + 2;
        }
        return lines;
    }
    // The archived file's bytes; false when it cannot be read.
    bool Load(const std::string& name, std::string* out) const
    {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!KFileLoadFile(handle_, name.c_str(), &buffer, &size, 0, 0)) return false;
        out->assign(static_cast<const char*>(buffer), size);
        KFileUnloadFile(buffer);
        return true;
    }

private:
    KFileArchiveHandle handle_ = nullptr;
    void* list_ = nullptr;
    size_t listSize_ = 0;
};

bool StartsWith(const std::string& text, const char* prefix, std::string* rest)
{
    const size_t length = std::strlen(prefix);
    if (text.compare(0, length, prefix) != 0) return false;
    *rest = text.substr(length);
    return true;
}

// A file unpacked into a bundle's executable folder is a program: only its owner may run it.
bool IsBundleProgram(const std::string& name)
{
    return Tarnwick::Path::ToForwardSlashes(name).find("Contents/MacOS/") != std::string::npos;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes)
{
    File::Handle* file = nullptr;
    if (!File::Open(path.c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, &file)) return false;
    const bool written = File::WriteAll(file, bytes.data(), bytes.size());
    return File::Close(file) && written;
}

void Extract(const ReplacementArchive& archive, const std::string& name, PrepatchResult& result)
{
    if (name.empty()) {
        result.code = PrepatchResult::kExtractFailed;
        result.detail.clear();
        return;
    }
    std::string bytes;
    if (!archive.Load(name, &bytes)) {
        result.code = PrepatchResult::kExtractFailed;
        result.detail = result.archivePath;
        return;
    }
    char target[kPathCapacity];
    const Contain::Refusal refused =
        Contain::PrepareContainedFile(target, sizeof target, result.folder.c_str(), name.c_str());
    // A file that is not written whole leaves an updater that must never be stored.
    if (refused != Contain::Refusal::None) {
        result.code = PrepatchResult::kExtractFailed;
        result.detail = result.folder + name;
        return;
    }
    if (!WriteWholeFile(target, bytes) || chmod(target, IsBundleProgram(name) ? 0700 : 0600) != 0) {
        result.code = PrepatchResult::kExtractFailed;
        result.detail = target;
    }
}

// The list's name joined to the archive's folder; a name that is empty or would leave the folder
// fails the line with the code.
bool JoinListName(const std::string& name, int32_t failure, PrepatchResult& result, char (&target)[kPathCapacity])
{
    if (!name.empty() && Contain::JoinContained(target, sizeof target, result.folder.c_str(), name.c_str()) ==
                             Contain::Refusal::None)
        return true;
    result.code = failure;
    result.detail = name.empty() ? std::string() : result.folder + name;
    return false;
}

void Delete(const std::string& name, PrepatchResult& result)
{
    char target[kPathCapacity];
    if (!JoinListName(name, PrepatchResult::kDeleteFailed, result, target)) return;
    struct stat status;
    if (lstat(target, &status) != 0) return;
    if (!File::Delete(target)) {
        result.code = PrepatchResult::kDeleteFailed;
        result.detail = target;
    }
}

void Execute(const std::string& name, PrepatchResult& result)
{
    char target[kPathCapacity];
    if (!JoinListName(name, PrepatchResult::kExecuteFailed, result, target)) return;
    if (!Tarnwick::System::LaunchApplicationNoArgs(target, nullptr, nullptr)) {
        result.code = PrepatchResult::kExecuteFailed;
        result.detail = target;
    }
}

// The folder of a native path, its separators as they stand; the current folder for a bare name.
std::string FolderOrCurrent(const std::string& path)
{
    const std::string folder = Tarnwick::Path::FolderOf(path);
    return folder.empty() ? std::string("./") : folder;
}

// Whether a stored file or folder is this user's own and nobody else may change it.
bool IsPrivate(const struct stat& status)
{
    return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks the bundle: every entry must be a private folder or a private regular file named in
// expected; links and anything else make it fail.
bool BundleHoldsOnly(const std::string& folder, const std::string& relative, const std::set<std::string>& expected)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool good = true;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        const std::string inside = relative + "/" + name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !IsPrivate(status)) {
            good = false;
        } else if (S_ISDIR(status.st_mode)) {
            good = BundleHoldsOnly(path, inside, expected);
        } else if (!S_ISREG(status.st_mode) || expected.count(inside) == 0) {
            good = false;
        }
        if (!good) break;
    }
    closedir(dir);
    return good;
}

int DownloadThread(void*)
{
    DownloadReplacementInstaller();
    return 0;
}

}  // namespace

Version GetRunningUpdaterVersion()
{
    Version version;
    const std::string bundle = OwnBundlePath();
    if (bundle.empty() || !Version::LoadFromBundle(bundle.c_str(), &version)) return Version();
    return version;
}

PrepatchResult RunPrepatchList(const std::string& archivePath, uint32_t flags)
{
    PrepatchResult result;
    result.archivePath = archivePath;
    result.flags = flags;
    ReplacementArchive archive;
    const ReplacementArchive::Opened opened = archive.Open(archivePath);
    if (opened != ReplacementArchive::kOpen) {
        result.code = opened == ReplacementArchive::kNotSigned ? PrepatchResult::kNotSigned : PrepatchResult::kNotOpened;
        result.detail = archivePath;
        return result;
    }
    result.folder = FolderOrCurrent(archivePath);
    if (!archive.LoadList()) {
        result.code = PrepatchResult::kNoList;
        result.detail = archivePath;
        return result;
    }
    for (const std::string& line : archive.Lines()) {
        std::string name;
        if (StartsWith(line, "extract ", &name)) {
            if ((flags & kPrepatchSkipExtract) == 0) Extract(archive, name, result);
        } else if (StartsWith(line, "execute ", &name)) {
            if ((flags & kPrepatchSkipExecute) == 0) Execute(name, result);
        } else if (StartsWith(line, "delete ", &name)) {
            if ((flags & kPrepatchSkipDelete) == 0) Delete(name, result);
        }
        if (result.code != PrepatchResult::kRunning) return result;
    }
    result.code = PrepatchResult::kDone;
    result.detail.clear();
    return result;
}

bool VerifyStoredReplacement(const std::string& versionFolder)
{
    const std::string folder = versionFolder.empty() || versionFolder.back() == '/' ? versionFolder : versionFolder + "/";
    ReplacementArchive archive;
    if (archive.Open(folder + kReplacementArchiveName) != ReplacementArchive::kOpen || !archive.LoadList()) return false;
    std::set<std::string> expected;
    const std::string bundlePrefix = std::string(kReplacementBundleName) + "/";
    for (const std::string& line : archive.Lines()) {
        std::string name;
        if (!StartsWith(line, "extract ", &name)) continue;
        char path[kPathCapacity];
        if (Contain::JoinContained(path, sizeof path, folder.c_str(), name.c_str()) != Contain::Refusal::None)
            return false;
        std::string bytes, stored;
        struct stat status;
        if (!archive.Load(name, &bytes) || lstat(path, &status) != 0 || !S_ISREG(status.st_mode) ||
            !IsPrivate(status))
            return false;
        File::Handle* file = nullptr;
        if (!File::Open(path, File::kOpenRead, &file)) return false;
        stored.resize(bytes.size());
        const bool read = bytes.empty() || File::ReadExact(file, &stored[0], 0, static_cast<uint32_t>(bytes.size()));
        uint32_t extra = 1;
        char probe;
        const bool atEnd = !File::Read(file, &probe, bytes.size(), &extra) || extra == 0;
        File::Close(file);
        if (!read || !atEnd || stored != bytes) return false;
        const std::string relative = path + folder.size();
        if (relative.compare(0, bundlePrefix.size(), bundlePrefix) == 0)
            expected.insert(relative.substr(bundlePrefix.size() - 1));
    }
    struct stat status;
    const std::string bundle = folder + kReplacementBundleName;
    if (lstat(bundle.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !IsPrivate(status)) return false;
    return BundleHoldsOnly(bundle, "", expected);
}

std::string GetReplacementsFolder(const std::string& productType)
{
    // The type becomes one folder name: a plain name only.
    if (productType.empty() || productType.find_first_of("/\\") != std::string::npos ||
        Contain::CheckRelativeName(productType.c_str()) != Contain::Refusal::None)
        return std::string();
    char shared[kPathCapacity] = {};
    if (!Tarnwick::System::GetSharedUserDataFolder(shared, sizeof shared)) return std::string();
    return PlainFormat("%s/Tarnwick/InstallerReplacements/%s", shared, productType);
}

std::string FindNewestReplacement(const std::string& productType)
{
    const std::string folder = GetReplacementsFolder(productType);
    if (folder.empty()) return std::string();
    struct Walk {
        Version newest;
    } walk;
    File::EnumerateFilesFirst(folder.c_str(), &walk, [](File::EnumEntry* entry) {
        Walk* w = static_cast<Walk*>(entry->context);
        if (!entry->isDirectory) return true;
        const Version version = Version::Parse(entry->name);
        if (version.IsValid() && (!w->newest.IsValid() || version > w->newest)) w->newest.CopyFrom(version);
        return true;
    });
    if (!walk.newest.IsValid()) return std::string();
    const std::string candidate = folder + "/" + walk.newest.ToString() + "/" + kReplacementBundleName;
    return File::DirectoryExists(candidate.c_str()) ? candidate : std::string();
}

Tarnwick::System::ArgumentVector BuildRelaunchArguments()
{
    Tarnwick::System::ArgumentVector all, arguments;
    Tarnwick::System::GetCommandLine(&all);
    for (size_t i = 1; i < all.Count(); ++i) arguments.Add(all.Get(i));
    return arguments;
}

bool LaunchReplacementInstaller()
{
    const std::string candidate = FindNewestReplacement(ProductType());
    if (candidate.empty()) return false;
    Version version;
    if (!Version::LoadFromBundle(candidate.c_str(), &version)) return false;
    // Only a newer updater takes over: an equal one is this copy, or one just like it, and launching
    // it would hand over for ever.
    if (!(version > GetRunningUpdaterVersion())) return false;
    char own[kPathCapacity] = {}, theirs[kPathCapacity] = {};
    if (realpath(OwnBundlePath().c_str(), own) != nullptr && realpath(candidate.c_str(), theirs) != nullptr &&
        std::strcmp(own, theirs) == 0)
        return false;
    if (!VerifyStoredReplacement(FolderOrCurrent(candidate))) return false;
    ReleaseSingleInstanceConnection();
    const Tarnwick::System::ArgumentVector arguments = BuildRelaunchArguments();
    return Tarnwick::System::LaunchApplication(candidate.c_str(), &arguments, nullptr, nullptr);
}

void StartReplacementDownload() { Tarnwick::Thread::CreateDetached(DownloadThread, nullptr, "ReplacementDownload"); }

std::string FetchReplacementText()
{
    static std::once_flag once;
    static std::string text;
    std::call_once(once, [] {
        const ProductSymbolTable& product = GetProductSymbolTable();
        if (!product.HasSymbol("ReplacementInstallerURL")) return;
        const std::string format = product.Substitute("{ReplacementInstallerURL}");
        const Version own = GetRunningUpdaterVersion();
        const std::string address = PlainFormat(format.c_str(), own.Get(3), ProductType(), kPlatformName);
        DownloadSinkToString sink(address);
        File::Transport::Request(address.c_str(), &sink);
        text = TrimmedAddress(sink.Body());
    });
    return text;
}

namespace {

// The download's steps once it is known to run.
bool Download()
{
    const std::string address = FetchReplacementText();
    const std::string replacements = GetReplacementsFolder(ProductType());
    if (address.empty() || replacements.empty() || DownloadStopping()) return false;
    if (!File::CreateDirectory(replacements.c_str(), 1)) return false;
    // The download is unpacked beside the stored updaters, in a folder only this user may enter,
    // so that storing it is a rename on the same volume. Its name is no version, so nobody takes a
    // half-made updater for one.
    std::string temporary = replacements + "/.download-XXXXXX";
    if (mkdtemp(&temporary[0]) == nullptr) return false;
    bool stored = false;
    {
        const std::string target = temporary + "/" + kReplacementArchiveName;
        DownloadSinkToFile sink(address, target);
        const bool fetched = File::Transport::Request(address.c_str(), &sink) && sink.Finished();
        Version version;
        if (fetched && !DownloadStopping() &&
            RunPrepatchList(target, kPrepatchSkipExecute).code == PrepatchResult::kDone && !DownloadStopping() &&
            Version::LoadFromBundle((temporary + "/" + kReplacementBundleName).c_str(), &version)) {
            const std::string destination = replacements + "/" + version.ToString();
            stored = rename(temporary.c_str(), destination.c_str()) == 0;
        }
    }
    if (!stored) File::RemoveDirectoryTree(temporary.c_str(), 0);
    return stored;
}

}  // namespace

bool DownloadReplacementInstaller()
{
    DownloadState& state = TheDownload();
    {
        std::lock_guard<std::mutex> held(state.lock);
        if (state.running || state.stopping.load()) return false;
        state.running = true;
    }
    const bool stored = Download();
    {
        std::lock_guard<std::mutex> held(state.lock);
        state.running = false;
    }
    state.ended.notify_all();
    return stored;
}

void StopReplacementDownload()
{
    DownloadState& state = TheDownload();
    std::unique_lock<std::mutex> held(state.lock);
    state.stopping.store(true);
    state.ended.wait_for(held, kStopWait, [&state] { return !state.running; });
}
