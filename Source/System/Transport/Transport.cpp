#include "Source/System/Transport/Transport.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Source/System/Debug/Debug.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Using/Using.h"

namespace Tarnwick {

DownloadCallback::~DownloadCallback() {}
const char* DownloadCallback::GetIfModifiedSince() { return nullptr; }
bool DownloadCallback::WantsBody() { return true; }
void DownloadCallback::SetLastModified(const char*) {}
void DownloadCallback::SetContentLength(uint64_t) {}
void DownloadCallback::OnResponseOK() {}
void DownloadCallback::SetStatusCode(int) {}
uint32_t DownloadCallback::GetTimeout() { return 60000; }
void DownloadCallback::GetRange(uint64_t* first, uint64_t* last) {
    *first = ~0ull;
    *last = ~0ull;
}
uint64_t DownloadCallback::GetBodyLimit() { return ~0ull; }
bool DownloadCallback::IsDone() { return false; }
bool DownloadCallback::IsSynchronous() { return false; }
void DownloadCallback::GetCookie(const char** name, const char** value) {
    *name = nullptr;
    *value = nullptr;
}

namespace File {
namespace Transport {

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kDefaultTimeout = 60000;
// Body bytes an asynchronous transfer may have queued for the main thread before it waits: a slow
// main thread must not make the process hold a whole download in memory.
const size_t kMaxQueuedBody = 4u * 1024 * 1024;

std::atomic<MainThreadPoster> gPoster{nullptr};
std::atomic<int> gTransfersRunning{0};
std::once_flag gLibraryOnce;
bool gLibraryReady = false;

void Shutdown() {
    // A detached transfer that is still running keeps the library; the process is ending anyway.
    if (gLibraryReady && gTransfersRunning.load() == 0) {
        curl_global_cleanup();
        gLibraryReady = false;
    }
}

Using::GlobalUse gModule("Tarnwick::File::Transport", Shutdown);

bool LibraryReady() {
    std::call_once(gLibraryOnce, [] { gLibraryReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return gLibraryReady;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

bool IsSuccess(const Response& response) {
    return response.isHttp && response.status >= 200 && response.status <= 299;
}

// What the callback asked for, read on the calling thread before anything is sent.
struct Plan {
    std::string url;
    bool head = false;
    uint32_t timeout = kDefaultTimeout;
    std::vector<std::string> headers;
    uint64_t rangeLength = 0;  // bytes a 206 answer may carry; 0 when no closed range was asked
    uint64_t bodyLimit = ~0ull;  // bytes of body taken at most
};

bool MakePlan(const char* address, DownloadCallback* callback, Plan* plan) {
    if (address == nullptr || callback == nullptr) {
        return false;
    }
    plan->url = EscapeAddress(address);
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        return false;
    }
    char* scheme = nullptr;
    const bool valid = curl_url_set(parsed, CURLUPART_URL, plan->url.c_str(), 0) == CURLUE_OK &&
                       curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                       (String::EqualI(scheme, "http") || String::EqualI(scheme, "https"));
    curl_free(scheme);
    curl_url_cleanup(parsed);
    if (!valid) {
        return false;
    }

    plan->head = !callback->WantsBody();
    plan->bodyLimit = callback->GetBodyLimit();
    if (callback->IsSynchronous() && plan->bodyLimit > kMaxSynchronousBody) {
        plan->bodyLimit = kMaxSynchronousBody;
    }
    const char* since = callback->GetIfModifiedSince();
    if (since != nullptr) {
        if (HasLineBreak(since)) {
            return false;
        }
        plan->headers.push_back(std::string("If-Modified-Since: ") + since);
    }
    uint64_t first = ~0ull;
    uint64_t last = ~0ull;
    callback->GetRange(&first, &last);
    if (first != ~0ull || last != ~0ull) {
        // An open end is written as one ("bytes=100-"): the all-ones marker printed as a number
        // would make a header every server ignores.
        if (first == ~0ull) {
            first = 0;
        }
        char range[64];
        if (last == ~0ull) {
            String::Format(range, sizeof range, "Range: bytes=%lld-", static_cast<long long>(first));
        } else {
            String::Format(range, sizeof range, "Range: bytes=%lld-%lld", static_cast<long long>(first),
                           static_cast<long long>(last));
            if (last >= first) {
                plan->rangeLength = last - first + 1;
            }
        }
        plan->headers.push_back(range);
    }
    const char* cookieName = nullptr;
    const char* cookieValue = nullptr;
    callback->GetCookie(&cookieName, &cookieValue);
    if (cookieName != nullptr && cookieValue != nullptr) {
        if (HasLineBreak(cookieName) || HasLineBreak(cookieValue)) {
            return false;
        }
        plan->headers.push_back(std::string("Cookie: ") + cookieName + "=" + cookieValue);
    }
    const uint32_t timeout = callback->GetTimeout();
    plan->timeout = timeout != 0 ? timeout : kDefaultTimeout;
    return true;
}

// Where one transfer's events go. The transfer calls these on its own thread.
class TransferSink {
public:
    virtual ~TransferSink() {}
    // The final response, before any of its body. False stops the transfer.
    virtual bool OnResponse(const Response& response) = 0;
    // A piece of body. False stops the transfer.
    virtual bool OnBody(const char* bytes, size_t length) = 0;
    // Asked between pieces: true stops the transfer.
    virtual bool ShouldStop() { return false; }
};

enum class Outcome {
    Completed,  // the whole response came, and the sink has had it
    Failed,     // the transfer broke off, timed out or never reached a server
    Stopped,    // the sink stopped it
};

class Transfer {
public:
    Transfer(const Plan& plan, TransferSink* sink) : plan_(plan), sink_(sink) {}

    Outcome Run() {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            return Outcome::Failed;
        }
        curl_slist* headers = nullptr;
        bool listMade = true;
        for (const std::string& header : plan_.headers) {
            curl_slist* longer = curl_slist_append(headers, header.c_str());
            if (longer == nullptr) {
                listMade = false;
                break;
            }
            headers = longer;
        }
        lastActivity_ = Clock::now();
        CURLcode code = CURLE_OUT_OF_MEMORY;
        if (listMade) {
            curl_easy_setopt(curl, CURLOPT_URL, plan_.url.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan_.timeout));
            curl_easy_setopt(curl, CURLOPT_NOBODY, plan_.head ? 1L : 0L);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::HeaderThunk);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::BodyThunk);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
            code = Perform(curl);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);

        if (stopped_) {
            return Outcome::Stopped;
        }
        if (code != CURLE_OK || broken_) {
            // A refusal whose headers came whole is still a refusal, even when its body broke off.
            if (!responseGiven_ && blockComplete_ && block_.isHttp && !IsSuccess(block_)) {
                GiveResponse();
                return Outcome::Stopped;
            }
            return Outcome::Failed;
        }
        if (!responseGiven_ && !GiveResponse()) {
            return Outcome::Stopped;
        }
        return Outcome::Completed;
    }

private:
    static size_t HeaderThunk(char* bytes, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->OnHeaderLine(bytes, size * count);
    }
    static size_t BodyThunk(char* bytes, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->OnBodyPiece(bytes, size * count);
    }

    // Header lines come in blocks, one per response: interim answers and followed redirects each
    // have a block before the final one, which is the block still open when the body begins or the
    // transfer ends.
    size_t OnHeaderLine(const char* bytes, size_t length) {
        lastActivity_ = Clock::now();
        std::string line(bytes, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line.compare(0, 5, "HTTP/") == 0) {
            if (bodyBytes_ > 0) {
                Debug::Print("ERROR: URL redirected after some data was received!\n");
            }
            block_ = Response();
            const size_t space = line.find(' ');
            block_.isHttp = space != std::string::npos;
            block_.status = block_.isHttp ? std::atoi(line.c_str() + space + 1) : 0;
            blockComplete_ = false;
        } else if (line.empty()) {
            blockComplete_ = true;
        } else if ((line[0] == ' ' || line[0] == '\t') && !block_.headers.empty()) {
            block_.headers.back().second += " " + Trim(line);
        } else {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                block_.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
            }
        }
        return length;
    }

    size_t OnBodyPiece(const char* bytes, size_t length) {
        lastActivity_ = Clock::now();
        if (!responseGiven_ && !GiveResponse()) {
            stopped_ = true;
            return 0;
        }
        // A body longer than the caller takes is cut off as soon as that is known: when the
        // response declares its length, else when the bytes come.
        if (bodyBytes_ == 0 && DeclaredLength() > plan_.bodyLimit) {
            broken_ = true;
            return 0;
        }
        bodyBytes_ += length;
        if (bodyBytes_ > plan_.bodyLimit) {
            broken_ = true;
            return 0;
        }
        // A partial answer longer than the range asked for is not what the caller expects.
        if (plan_.rangeLength != 0 && block_.status == 206 && bodyBytes_ > plan_.rangeLength) {
            broken_ = true;
            return 0;
        }
        if (!sink_->OnBody(bytes, length)) {
            stopped_ = true;
            return 0;
        }
        return length;
    }

    // Runs the transfer, looking at least every 100 ms whether the sink wants it stopped and whether
    // it has gone quiet for longer than the time-out.
    CURLcode Perform(CURL* curl) {
        CURLM* multi = curl_multi_init();
        if (multi == nullptr || curl_multi_add_handle(multi, curl) != CURLM_OK) {
            curl_multi_cleanup(multi);
            return CURLE_OUT_OF_MEMORY;
        }
        CURLcode code = CURLE_ABORTED_BY_CALLBACK;
        int running = 1;
        for (;;) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_RECV_ERROR;
                break;
            }
            if (running == 0) {
                int left = 0;
                CURLMsg* message = curl_multi_info_read(multi, &left);
                code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
                break;
            }
            if (sink_->ShouldStop()) {
                stopped_ = true;
                break;
            }
            const long long idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity_).count();
            const long long left = static_cast<long long>(plan_.timeout) - idle;
            if (left <= 0) {
                broken_ = true;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(left < 100 ? left : 100), nullptr);
        }
        curl_multi_remove_handle(multi, curl);
        curl_multi_cleanup(multi);
        return code;
    }

    // The final response's Content-Length; 0 when it has none that reads as a length.
    uint64_t DeclaredLength() const {
        for (const auto& header : block_.headers) {
            if (!String::EqualI(header.first.c_str(), "Content-Length")) continue;
            const char* text = header.second.c_str();
            if (*text < '0' || *text > '9') return 0;
            errno = 0;
            char* end = nullptr;
            const unsigned long long value = std::strtoull(text, &end, 10);
            return errno == 0 && *end == '\0' ? value : 0;
        }
        return 0;
    }

    bool GiveResponse() {
        responseGiven_ = true;
        if (!blockComplete_) {
            block_ = Response();
        }
        return sink_->OnResponse(block_);
    }

    static std::string Trim(const std::string& text) {
        size_t begin = 0;
        size_t end = text.size();
        while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
        while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
        return text.substr(begin, end - begin);
    }

    const Plan& plan_;
    TransferSink* sink_;
    Response block_;
    bool blockComplete_ = false;
    bool responseGiven_ = false;
    bool stopped_ = false;
    bool broken_ = false;
    uint64_t bodyBytes_ = 0;
    Clock::time_point lastActivity_;
};

// ---- Synchronous requests: the body is collected, then handed over whole.

class CollectingSink : public TransferSink {
public:
    explicit CollectingSink(DownloadCallback* callback) : callback_(callback) {}

    bool OnResponse(const Response& response) override {
        response_ = response;
        hasResponse_ = true;
        // The body of a refusal is never handed on, so it is not read.
        return IsSuccess(response);
    }

    bool OnBody(const char* bytes, size_t length) override {
        body_.append(bytes, length);
        return true;
    }

    // The caller may end the request while it waits (a quit, for instance).
    bool ShouldStop() override {
        endedByCaller_ = callback_->IsDone();
        return endedByCaller_;
    }

    DownloadCallback* callback_;
    Response response_;
    bool hasResponse_ = false;
    bool endedByCaller_ = false;
    std::string body_;
};

bool RequestSynchronously(const Plan& plan, DownloadCallback* callback) {
    CollectingSink sink(callback);
    ++gTransfersRunning;
    const Outcome outcome = Transfer(plan, &sink).Run();
    --gTransfersRunning;
    if (sink.hasResponse_ && !IsSuccess(sink.response_)) {
        return HandleResponse(sink.response_, callback);
    }
    if (sink.endedByCaller_) {
        callback->SetResult(kEndedEarly);
        return false;
    }
    if (outcome != Outcome::Completed) {
        callback->SetResult(kFailed);
        return false;
    }
    if (!HandleResponse(sink.response_, callback)) {
        return false;
    }
    if (!callback->OnData(sink.body_.data(), sink.body_.size())) {
        callback->SetResult(kCancelled);
        return false;
    }
    callback->SetResult(kFinished);
    return true;
}

// ---- Asynchronous requests: the transfer runs on a thread of its own and every event is handed to
// the main thread, where the delegate gives it to the callback.

class TarnwickCoreURLConnectionDelegate : public std::enable_shared_from_this<TarnwickCoreURLConnectionDelegate> {
public:
    TarnwickCoreURLConnectionDelegate(DownloadCallback* callback, const Plan& plan, MainThreadPoster poster)
        : callback_(callback), plan_(plan), poster_(poster) {}

    // Main thread: starts the transfer.
    void ConnectOnMainThread() {
        auto* self = new std::shared_ptr<TarnwickCoreURLConnectionDelegate>(shared_from_this());
        ++gTransfersRunning;
        if (!Thread::CreateDetached(&TarnwickCoreURLConnectionDelegate::TransferThread, self, "HTTP transfer")) {
            --gTransfersRunning;
            delete self;
            End(kFailed);
        }
    }

private:
    // The sink on the transfer's thread: posts each event and remembers nothing of the callback.
    class PostingSink : public TransferSink {
    public:
        explicit PostingSink(TarnwickCoreURLConnectionDelegate* owner) : owner_(owner) {}

        bool OnResponse(const Response& response) override {
            auto self = owner_->shared_from_this();
            owner_->poster_([self, response] { self->DidReceiveResponse(response); });
            return IsSuccess(response) && !owner_->cancelled_.load();
        }

        bool OnBody(const char* bytes, size_t length) override {
            {
                std::unique_lock<std::mutex> held(owner_->queueLock_);
                owner_->drained_.wait(held, [this] {
                    return owner_->queuedBytes_ < kMaxQueuedBody || owner_->cancelled_.load();
                });
                if (owner_->cancelled_.load()) {
                    return false;
                }
                owner_->queuedBytes_ += length;
            }
            auto self = owner_->shared_from_this();
            auto piece = std::make_shared<std::string>(bytes, length);
            owner_->poster_([self, piece] { self->DidReceiveData(*piece); });
            return true;
        }

        bool ShouldStop() override { return owner_->cancelled_.load(); }

    private:
        TarnwickCoreURLConnectionDelegate* owner_;
    };

    static int TransferThread(void* argument) {
        std::shared_ptr<TarnwickCoreURLConnectionDelegate> self(
            std::move(*static_cast<std::shared_ptr<TarnwickCoreURLConnectionDelegate>*>(argument)));
        delete static_cast<std::shared_ptr<TarnwickCoreURLConnectionDelegate>*>(argument);
        PostingSink sink(self.get());
        const Outcome outcome = Transfer(self->plan_, &sink).Run();
        if (outcome == Outcome::Completed) {
            self->poster_([self] { self->DidFinishLoading(); });
        } else if (outcome == Outcome::Failed) {
            self->poster_([self] { self->DidFailWithError(); });
        }
        --gTransfersRunning;
        return 0;
    }

    // The rest runs on the main thread. Once the request has ended, events still queued are dropped.

    void DidReceiveResponse(const Response& response) {
        if (ended_) {
            return;
        }
        if (!HandleResponse(response, callback_)) {
            Cancel();
        }
    }

    void DidReceiveData(const std::string& piece) {
        {
            std::lock_guard<std::mutex> held(queueLock_);
            queuedBytes_ -= piece.size();
        }
        drained_.notify_all();
        if (ended_) {
            return;
        }
        if (!callback_->OnData(piece.data(), piece.size())) {
            End(kCancelled);
            return;
        }
        if (callback_->IsDone()) {
            End(kEndedEarly);
        }
    }

    void DidFinishLoading() {
        if (!ended_) {
            End(kFinished);
        }
    }

    void DidFailWithError() {
        if (!ended_) {
            End(kFailed);
        }
    }

    void Cancel() {
        ended_ = true;
        {
            std::lock_guard<std::mutex> held(queueLock_);
            cancelled_.store(true);
        }
        drained_.notify_all();
    }

    void End(int result) {
        Cancel();
        callback_->SetResult(result);
    }

    DownloadCallback* callback_;
    const Plan plan_;
    const MainThreadPoster poster_;
    bool ended_ = false;  // main thread
    std::atomic<bool> cancelled_{false};
    std::mutex queueLock_;
    std::condition_variable drained_;
    size_t queuedBytes_ = 0;
};

}  // namespace

std::string EscapeAddress(const char* address) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (address == nullptr) {
        return out;
    }
    for (const char* p = address; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool keptPercent = c == '%' && IsHexDigit(p[1]) && IsHexDigit(p[2]);
        const bool escaped = c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr ||
                             (c == '%' && !keptPercent);
        if (escaped) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool HandleResponse(const Response& response, DownloadCallback* callback) {
    if (!response.isHttp) {
        callback->SetStatusCode(-1);
        callback->SetResult(kFailed);
        return false;
    }
    callback->SetStatusCode(response.status);
    if (IsSuccess(response)) {
        callback->OnResponseOK();
        for (const auto& header : response.headers) {
            if (String::EqualI(header.first.c_str(), "Last-Modified")) {
                callback->SetLastModified(header.second.c_str());
            } else if (String::EqualI(header.first.c_str(), "Content-Length")) {
                callback->SetContentLength(static_cast<uint64_t>(std::strtoll(header.second.c_str(), nullptr, 10)));
            }
        }
        return true;
    }
    switch (response.status) {
    case 403:
        callback->SetResult(kForbidden);
        break;
    case 404:
        callback->SetResult(kNotFound);
        break;
    case 304:
        callback->SetResult(kNotModified);
        break;
    default:
        callback->SetResult(kFailed);
        break;
    }
    return false;
}

bool Request(const char* address, DownloadCallback* callback) {
    AutoreleasePoolScope pool;
    Plan plan;
    if (!LibraryReady() || !MakePlan(address, callback, &plan)) {
        return false;
    }
    if (callback->IsSynchronous()) {
        return RequestSynchronously(plan, callback);
    }
    const MainThreadPoster poster = gPoster.load();
    if (poster == nullptr) {
        return false;
    }
    auto delegate = std::make_shared<TarnwickCoreURLConnectionDelegate>(callback, plan, poster);
    poster([delegate] { delegate->ConnectOnMainThread(); });
    return true;
}

void SetMainThreadPoster(MainThreadPoster poster) { gPoster.store(poster); }

}  // namespace Transport
}  // namespace File
}  // namespace Tarnwick
