// The background download of a replacement installer: the address asked of the server, the archive
// fetched and unpacked beside the stored replacements, and the quit's wait for it to stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Installer/Source/App/ReplacementParts.h"
#include "Installer/Source/Runtime/OpResult.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Shared/Version/Version.h"
#include "Source/System/File/File.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Transport/Transport.h"

namespace File = Tarnwick::File;

using namespace ReplacementParts;

namespace {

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
    {}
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

int DownloadThread(void*)
{
    DownloadReplacementInstaller();
    return 0;
}

}  // namespace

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
