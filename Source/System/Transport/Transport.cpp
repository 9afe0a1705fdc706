// Requests over HTTP: the callback's defaults, the plan read from it, the address escaped, the final
// response handed on, and the request started the way the callback asks.
#include "Source/System/Transport/Transport.h"
#include "Source/System/Transport/TransportInternal.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Source/System/Debug/Debug.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Using/Using.h"

namespace Tarnwick {

// Turns a caller's DownloadCallback into one HTTP request. Request makes sure the HTTP library is
// loaded, has MakePlan ask the callback how to shape the request, and then passes the plan to the
// synchronous or the asynchronous path. HandleResponse is the way back, giving status, headers and
// any failure code to the same callback. The library's function table is shared by the process and
// filled once, so nothing may call through it before LibraryReady has answered true. The methods
// below are the defaults a callback gets when it overrides only the two pure virtual ones.
DownloadCallback::~DownloadCallback() {}
const char* DownloadCallback::GetIfModifiedSince() { return nullptr; }
bool DownloadCallback::WantsBody() { return true; }
void DownloadCallback::SetLastModified(const char*) {}
void DownloadCallback::SetContentLength(uint64_t) {}
void DownloadCallback::OnResponseOK() {}
void DownloadCallback::SetStatusCode(int) {}
uint32_t DownloadCallback::GetTimeout() { return 60000; }
// All ones marks an unset end, because 0 is a real byte position. MakePlan sends no Range header
// while both ends still hold it.
void DownloadCallback::GetRange(uint64_t* first, uint64_t* last)
{
    *first = ~0ull;
    *last = ~0ull;
}
// In effect no limit for an asynchronous request; MakePlan still lowers it to kMaxSynchronousBody
// for a synchronous one.
uint64_t DownloadCallback::GetBodyLimit() { return ~0ull; }
bool DownloadCallback::IsDone() { return false; }
bool DownloadCallback::IsSynchronous() { return false; }
void DownloadCallback::GetCookie(const char** name, const char** value)
{
    *name = nullptr;
    *value = nullptr;
}

namespace File {
namespace Transport {

namespace {

std::atomic<MainThreadPoster> gPoster{nullptr};
// Guards the one load attempt. A failed load is not tried again, so every later request in the
// process fails as well.
std::once_flag gLibraryOnce;
HttpLibrary gLibrary;
bool gLibraryReady = false;

// The once flag stays used after this, so the library is not loaded a second time: LibraryReady
// answers false from here on and Http gives null.
void Shutdown()
{
    // A detached transfer that is still running keeps the library; the process is ending anyway.
    if (gLibraryReady && gTransfersRunning.load() == 0) {
        gLibrary.global_cleanup();
        gLibraryReady = false;
    }
}

Using::GlobalUse gModule("Tarnwick::File::Transport", Shutdown);

// Call is deduced from the table's field, so each looked-up address takes that field's function
// type. A missing name leaves the field null and is logged.
template <typename Call>
bool Find(void* library, const char* name, Call* call)
{
    *call = reinterpret_cast<Call>(dlsym(library, name));
    if (*call == nullptr) Debug::Printf(Debug::Print, "Transport: the HTTP library has no %s\n", name);
    return *call != nullptr;
}

bool Load()
{
    // Never unloaded: a detached transfer may outlive every other user.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        Debug::Printf(Debug::Print, "Transport: the HTTP library could not be loaded: %s\n",
                      why != nullptr ? why : "?");
        return false;
    }
    HttpLibrary& l = gLibrary;
    // The chain stops at the first missing function, so the log names only that one and the later
    // fields are not looked up. The table is then incomplete, which is why callers reach it
    // through LibraryReady or Http.
    const bool found =
        Find(library, "curl_global_init", &l.global_init) && Find(library, "curl_global_cleanup", &l.global_cleanup) &&
        Find(library, "curl_url", &l.url) && Find(library, "curl_url_set", &l.url_set) &&
        Find(library, "curl_url_get", &l.url_get) && Find(library, "curl_url_cleanup", &l.url_cleanup) &&
        Find(library, "curl_free", &l.free) && Find(library, "curl_easy_init", &l.easy_init) &&
        Find(library, "curl_easy_setopt", &l.easy_setopt) && Find(library, "curl_easy_cleanup", &l.easy_cleanup) &&
        Find(library, "curl_slist_append", &l.slist_append) &&
        Find(library, "curl_slist_free_all", &l.slist_free_all) && Find(library, "curl_multi_init", &l.multi_init) &&
        Find(library, "curl_multi_add_handle", &l.multi_add_handle) &&
        Find(library, "curl_multi_remove_handle", &l.multi_remove_handle) &&
        Find(library, "curl_multi_cleanup", &l.multi_cleanup) &&
        Find(library, "curl_multi_perform", &l.multi_perform) &&
        Find(library, "curl_multi_info_read", &l.multi_info_read) && Find(library, "curl_multi_poll", &l.multi_poll);
    // The order matters: global_init is called only when every lookup succeeded, since its own
    // pointer could otherwise be null.
    return found && l.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

bool LibraryReady()
{
    std::call_once(gLibraryOnce, [] { gLibraryReady = Load(); });
    return gLibraryReady;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// Reads the callback's wishes into the plan, copying each text into a string at once. It needs the
// library loaded, because the address is parsed with it. False means no request can be made, and
// no result is reported to the callback.
bool MakePlan(const char* address, DownloadCallback* callback, Plan* plan)
{
    if (address == nullptr || callback == nullptr) {
        return false;
    }
    plan->url = EscapeAddress(address);
    CURLU* parsed = gLibrary.url();
    if (parsed == nullptr) {
        return false;
    }
    char* scheme = nullptr;
    const bool valid = gLibrary.url_set(parsed, CURLUPART_URL, plan->url.c_str(), 0) == CURLUE_OK &&
                       gLibrary.url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                       (String::EqualI(scheme, "http") || String::EqualI(scheme, "https"));
    // Runs on the failure path too: scheme is then still null, which curl_free accepts.
    gLibrary.free(scheme);
    gLibrary.url_cleanup(parsed);
    if (!valid) {
        return false;
    }

    plan->head = !callback->WantsBody();
    plan->bodyLimit = callback->GetBodyLimit();
    // The default limit of all ones becomes 536870912 bytes here. Request asks IsSynchronous again
    // later, so a callback must give the same answer both times or this cap is applied to the
    // wrong kind of request.
    if (callback->IsSynchronous() && plan->bodyLimit > kMaxSynchronousBody) {
        plan->bodyLimit = kMaxSynchronousBody;
    }
    const char* since = callback->GetIfModifiedSince();
    if (since != nullptr) {
        // A line break inside the value would end this header and let the rest of the text stand
        // as further headers, so the whole request is refused. The cookie below is held to the
        // same rule.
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
            // Both ends are inclusive: 100 to 199 gives "bytes=100-199" and a length of 100. The
            // test keeps the unsigned subtraction from wrapping when last lies below first.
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
    // A time-out of 0 does not mean waiting forever; it selects the default.
    plan->timeout = timeout != 0 ? timeout : kDefaultTimeout;
    return true;
}

}  // namespace

const HttpLibrary* Http() { return LibraryReady() ? &gLibrary : nullptr; }

// Shutdown leaves the library initialised while this is not zero.
std::atomic<int> gTransfersRunning{0};

std::string EscapeAddress(const char* address)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (address == nullptr) {
        return out;
    }
    for (const char* p = address; *p != '\0'; ++p) {
        // Unsigned, so that bytes from 0x80 up compare as large values and give a valid index into
        // kHex. "é" in UTF-8 becomes "%C3%A9".
        const unsigned char c = static_cast<unsigned char>(*p);
        // Existing escapes are kept, so escaping an address twice changes nothing more: "a
        // b%20c%2" becomes "a%20b%20c%252" and then stays so. The tests run left to right and stop
        // at the terminator, so a "%" at the very end does not read past the text.
        const bool keptPercent = c == '%' && IsHexDigit(p[1]) && IsHexDigit(p[2]);
        const bool escaped =
            c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr || (c == '%' && !keptPercent);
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

bool HandleResponse(const Response& response, DownloadCallback* callback)
{
    if (!response.isHttp) {
        callback->SetStatusCode(-1);
        callback->SetResult(kFailed);
        return false;
    }
    callback->SetStatusCode(response.status);
    // True leaves the result still to be given by whoever reads the body; every path that returns
    // false has already called SetResult.
    if (IsSuccess(response)) {
        callback->OnResponseOK();
        // A header that occurs twice is passed on twice, in the order received.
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
    case 403: callback->SetResult(kForbidden); break;
    case 404: callback->SetResult(kNotFound); break;
    case 304: callback->SetResult(kNotModified); break;
    default: callback->SetResult(kFailed); break;
    }
    return false;
}

bool Request(const char* address, DownloadCallback* callback)
{
    AutoreleasePoolScope pool;
    Plan plan;
    // The library check must come first, as MakePlan calls through the function table.
    if (!LibraryReady() || !MakePlan(address, callback, &plan)) {
        return false;
    }
    if (callback->IsSynchronous()) {
        return RequestSynchronously(plan, callback);
    }
    // Loaded once into a local, so the null test and the call use the same poster even if another
    // is set meanwhile.
    const MainThreadPoster poster = gPoster.load();
    if (poster == nullptr) {
        return false;
    }
    // True here says only that the request was started; how it ended reaches the callback through
    // SetResult.
    RequestAsynchronously(plan, callback, poster);
    return true;
}

void SetMainThreadPoster(MainThreadPoster poster) { gPoster.store(poster); }

}  // namespace Transport
}  // namespace File
}  // namespace Tarnwick
