// What the files of the transport share: the plan of a request, read from its callback before
// anything is sent, and the transfer that carries it out (TransportTransfer.cpp) for the synchronous
// and asynchronous deliveries (TransportDelivery.cpp).
#pragma once

#include "Source/System/Transport/Transport.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarnwick {
namespace File {
namespace Transport {

const uint32_t kDefaultTimeout = 60000;

// The calls of the HTTP library. It is loaded at the first request rather than when the program
// starts: most runs ask nothing over HTTP, and loading it and the libraries it needs costs every
// start several milliseconds.
struct HttpLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_global_cleanup) global_cleanup;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
};

// The library, loaded and set up on the first call; null when it cannot be (the reason goes to the
// debug log), and every request then fails as one that reached no server.
const HttpLibrary* Http();

// Transfers still running, on any thread: the library stays while there is one.
extern std::atomic<int> gTransfersRunning;

inline bool IsSuccess(const Response& response)
{
    return response.isHttp && response.status >= 200 && response.status <= 299;
}

// What the callback asked for, read on the calling thread before anything is sent.
struct Plan {
    std::string url;
    bool head = false;
    uint32_t timeout = kDefaultTimeout;
    std::vector<std::string> headers;
    uint64_t rangeLength = 0;    // bytes a 206 answer may carry; 0 when no closed range was asked
    uint64_t bodyLimit = ~0ull;  // bytes of body taken at most
};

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

// Carries out the plan, handing its events to the sink on the calling thread.
Outcome RunTransfer(const Plan& plan, TransferSink* sink);

// The body is collected, then handed over whole.
bool RequestSynchronously(const Plan& plan, DownloadCallback* callback);
// The transfer runs on a thread of its own; every event is handed to the main thread through the
// poster.
void RequestAsynchronously(const Plan& plan, DownloadCallback* callback, MainThreadPoster poster);

}  // namespace Transport
}  // namespace File
}  // namespace Tarnwick
