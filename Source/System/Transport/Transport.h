// HTTP requests: one GET or HEAD per call, shaped and answered through a DownloadCallback.
//
// The callback says how to ask (method, headers, time-out, synchronous or not) and receives the
// status, the Last-Modified and Content-Length headers of a 2xx response and the body, then exactly
// one result code. Only http and https addresses are fetched; redirects are followed, to http and
// https only. A synchronous request runs on the calling thread and hands over the whole body in one
// OnData call. An asynchronous request is started on the main thread (through the poster below) and
// every callback of it runs there, in order; the transfer itself runs on a thread of its own.
//
// Nothing of a request (address, cookie, headers) is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Tarnwick {

class DownloadCallback {
public:
    virtual ~DownloadCallback();

    // Before the request: the value of "If-Modified-Since", or null for none.
    virtual const char* GetIfModifiedSince();
    // Before the request: false sends HEAD instead of GET.
    virtual bool WantsBody();
    // For a 2xx response carrying "Last-Modified".
    virtual void SetLastModified(const char* text);
    // For a 2xx response carrying "Content-Length": its integer value, a negative one sign-extended.
    virtual void SetContentLength(uint64_t length);
    // For a 2xx response, before its headers are passed on.
    virtual void OnResponseOK();
    // For every response: its HTTP status, or -1 when the response is not an HTTP response.
    virtual void SetStatusCode(int status);
    // Before the request: how long, in milliseconds, the request may go without any progress.
    virtual uint32_t GetTimeout();
    // Before the request: the byte range to ask for; both all ones (the default) ask for everything.
    virtual void GetRange(uint64_t* first, uint64_t* last);
    // Before the request: the most body bytes the caller takes. A response that declares a longer
    // body, or sends one, is cut off as it arrives and fails (result 1). A synchronous request takes
    // at most kMaxSynchronousBody whatever this says.
    virtual uint64_t GetBodyLimit();
    // After each piece of body of an asynchronous request: true ends the request (result 9). A
    // synchronous request asks it on the calling thread while it waits, at least every tenth of a
    // second; true ends it there with result 9.
    virtual bool IsDone();
    // Chooses synchronous or asynchronous loading.
    virtual bool IsSynchronous();
    // Before the request: when both are set, the header "Cookie: name=value" is sent.
    virtual void GetCookie(const char** name, const char** value);
    // Body data; false cancels the request (result 5).
    virtual bool OnData(const void* bytes, size_t length) = 0;
    // Exactly once per request that was made, at its end: a File::Transport::Result code.
    virtual void SetResult(int code) = 0;
};

namespace File {
namespace Transport {

enum Result : int {
    kFinished = 0,     // the whole body was delivered
    kFailed = 1,       // no connection, no response, not HTTP, or a status not listed here
    kNotFound = 3,     // 404
    kNotModified = 4,  // 304
    kCancelled = 5,    // OnData answered false
    kForbidden = 6,    // 403
    kEndedEarly = 9,   // IsDone answered true
};

// The body a synchronous request may hold in memory. A longer body fails the request (result 1) as
// soon as it is longer, rather than exhausting memory on a server that never stops sending.
constexpr uint64_t kMaxSynchronousBody = 512ull * 1024 * 1024;

// The final response of a request, as HandleResponse reads it.
struct Response {
    bool isHttp = false;  // false: no status to read
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

// Sends the request. True when a synchronous request delivered its whole body, or when an
// asynchronous request was started. False otherwise; the callback has then had its result, except
// when the address or the request cannot be made at all (not http or https, not a valid address, or
// an asynchronous request with no main thread to deliver to), in which case no result is reported.
// The address is percent-escaped first: bytes that may not stand in an address (spaces, controls,
// quotes, non-ASCII, a "%" not followed by two hexadecimal digits) become "%XX".
bool Request(const char* address, DownloadCallback* callback);

// Passes the response to the callback: the status; for 2xx, OnResponseOK and then Last-Modified and
// Content-Length (names compared ignoring case). True to go on with the body; otherwise the result
// has been given (6 for 403, 3 for 404, 4 for 304, 1 for anything else, -1 as status and 1 when the
// response is not HTTP).
bool HandleResponse(const Response& response, DownloadCallback* callback);

// The address as Request sends it.
std::string EscapeAddress(const char* address);

// Where asynchronous requests run their callbacks: a function that queues a task for the main thread
// and returns at once, even on the main thread. The main-thread queue installs itself here when it is
// linked into the program; until a poster is set, asynchronous requests cannot be made.
typedef void (*MainThreadPoster)(std::function<void()> task);
void SetMainThreadPoster(MainThreadPoster poster);

}  // namespace Transport
}  // namespace File
}  // namespace Tarnwick
