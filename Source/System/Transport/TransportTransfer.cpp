// One transfer: the request sent, header blocks read until the final response, the body handed
// to the sink piece by piece, with the time-out, the body limit and a stop by the sink watched.
#include "Source/System/Transport/TransportInternal.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "Source/System/Debug/Debug.h"
#include "Source/System/String/String.h"

namespace Tarnwick {
namespace File {
namespace Transport {

namespace {

typedef std::chrono::steady_clock Clock;

class Transfer {
public:
    Transfer(const Plan& plan, TransferSink* sink) : plan_(plan), sink_(sink) {}

    Outcome Run()
    {
        const HttpLibrary* http = Http();
        CURL* curl = http != nullptr ? http->easy_init() : nullptr;
        if (curl == nullptr) {
            return Outcome::Failed;
        }
        curl_slist* headers = nullptr;
        bool listMade = true;
        for (const std::string& header : plan_.headers) {
            curl_slist* longer = http->slist_append(headers, header.c_str());
            if (longer == nullptr) {
                listMade = false;
                break;
            }
            headers = longer;
        }
        lastActivity_ = Clock::now();
        CURLcode code = CURLE_OUT_OF_MEMORY;
        if (listMade) {
            http->easy_setopt(curl, CURLOPT_URL, plan_.url.c_str());
            http->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            http->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            http->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            http->easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
            http->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            http->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan_.timeout));
            http->easy_setopt(curl, CURLOPT_NOBODY, plan_.head ? 1L : 0L);
            http->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            http->easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::HeaderThunk);
            http->easy_setopt(curl, CURLOPT_HEADERDATA, this);
            http->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::BodyThunk);
            http->easy_setopt(curl, CURLOPT_WRITEDATA, this);
            code = Perform(*http, curl);
        }
        http->slist_free_all(headers);
        http->easy_cleanup(curl);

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
    static size_t HeaderThunk(char* bytes, size_t size, size_t count, void* self)
    {
        return static_cast<Transfer*>(self)->OnHeaderLine(bytes, size * count);
    }
    static size_t BodyThunk(char* bytes, size_t size, size_t count, void* self)
    {
        return static_cast<Transfer*>(self)->OnBodyPiece(bytes, size * count);
    }

    // Header lines come in blocks, one per response: interim answers and followed redirects each
    // have a block before the final one, which is the block still open when the body begins or the
    // transfer ends.
    size_t OnHeaderLine(const char* bytes, size_t length)
    {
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

    size_t OnBodyPiece(const char* bytes, size_t length)
    {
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
    CURLcode Perform(const HttpLibrary& http, CURL* curl)
    {
        CURLM* multi = http.multi_init();
        if (multi == nullptr || http.multi_add_handle(multi, curl) != CURLM_OK) {
            http.multi_cleanup(multi);
            return CURLE_OUT_OF_MEMORY;
        }
        CURLcode code = CURLE_ABORTED_BY_CALLBACK;
        int running = 1;
        for (;;) {
            if (http.multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_RECV_ERROR;
                break;
            }
            if (running == 0) {
                int left = 0;
                CURLMsg* message = http.multi_info_read(multi, &left);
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
            http.multi_poll(multi, nullptr, 0, static_cast<int>(left < 100 ? left : 100), nullptr);
        }
        http.multi_remove_handle(multi, curl);
        http.multi_cleanup(multi);
        return code;
    }

    // The final response's Content-Length; 0 when it has none that reads as a length.
    uint64_t DeclaredLength() const
    {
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

    bool GiveResponse()
    {
        responseGiven_ = true;
        if (!blockComplete_) {
            block_ = Response();
        }
        return sink_->OnResponse(block_);
    }

    static std::string Trim(const std::string& text)
    {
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

}  // namespace

Outcome RunTransfer(const Plan& plan, TransferSink* sink) { return Transfer(plan, sink).Run(); }

}  // namespace Transport
}  // namespace File
}  // namespace Tarnwick
