// What the files of the transport share: the plan of a request, read from its callback before
// anything is sent, and the transfer that carries it out (TransportTransfer.cpp) for the synchronous
// and asynchronous deliveries (TransportDelivery.cpp).
#pragma once

#include "Source/System/Transport/Transport.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarnwick {
namespace File {
namespace Transport {

const uint32_t kDefaultTimeout = 60000;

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
