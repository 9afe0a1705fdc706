/*
 * Sends real HTTP requests to a small server on the loopback address and checks what the transport
 * tells its callback. Recorder plays the callback: its first fields decide how it answers the
 * transport's questions, the rest store what comes back. Fetch starts the request and, for an
 * asynchronous one, runs the main loop until the result arrives, so results can be read as soon as
 * it returns. The TransportModes tests run once synchronously and once asynchronously, while the
 * plain tests cover what belongs to one mode or to neither.
 */
#include "Source/System/Transport/Transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/fixtures/LoopbackHttpServer.h"
#include "tests/fixtures/MainLoop.h"

using Tarnwick::DownloadCallback;
using TarnwickTest::HttpReply;
using TarnwickTest::HttpRequest;
using TarnwickTest::LoopbackHttpServer;
namespace Transport = Tarnwick::File::Transport;

namespace {

// A callback that asks as it is told and records everything it is given.
class Recorder : public DownloadCallback {
public:
    // How to ask.
    bool synchronous = true;
    // False turns the request into a HEAD.
    bool wantsBody = true;
    // Null sends no such header.
    const char* ifModifiedSince = nullptr;
    // All bits set means no bound. The first alone gives an open range, "bytes=100-", and both
    // left unset send no Range header.
    uint64_t first = ~0ull;
    uint64_t last = ~0ull;
    // A cookie is sent only when both its name and its value are set.
    const char* cookieName = nullptr;
    const char* cookieValue = nullptr;
    // Milliseconds without anything arriving, not a limit on the whole transfer.
    uint32_t timeout = 60000;
    size_t refuseDataAfter = ~size_t(0);  // OnData answers false once this many bytes have come
    size_t doneAfter = ~size_t(0);        // IsDone answers true once this many bytes have come

    // What came.
    std::vector<int> statuses;
    // A list and not a single value, so that a second result would be noticed.
    std::vector<int> results;
    std::vector<std::string> pieces;
    std::string body;
    std::string lastModified;
    // A marker that stays in place when no content length is reported.
    uint64_t contentLength = 12345;
    int okCalls = 0;

    const char* GetIfModifiedSince() override { return ifModifiedSince; }
    bool WantsBody() override { return wantsBody; }
    void SetLastModified(const char* text) override { lastModified = text; }
    void SetContentLength(uint64_t length) override { contentLength = length; }
    void OnResponseOK() override { ++okCalls; }
    void SetStatusCode(int status) override { statuses.push_back(status); }
    uint32_t GetTimeout() override { return timeout; }
    void GetRange(uint64_t* f, uint64_t* l) override
    {
        *f = first;
        *l = last;
    }
    // With the default limit of all bits set this stays false, as no body gets that long.
    bool IsDone() override { return body.size() >= doneAfter; }
    bool IsSynchronous() override { return synchronous; }
    void GetCookie(const char** name, const char** value) override
    {
        *name = cookieName;
        *value = cookieValue;
    }
    bool OnData(const void* bytes, size_t length) override
    {
        // The result has to be the last thing a callback hears.
        EXPECT_TRUE(results.empty()) << "data after the result";
        // The pieces are kept apart from the joined body so that tests can check how it was cut
        // up.
        pieces.emplace_back(static_cast<const char*>(bytes), length);
        body.append(static_cast<const char*>(bytes), length);
        // The bytes that reach the limit are recorded before the refusal, so the body includes the
        // refused piece.
        return body.size() < refuseDataAfter;
    }
    void SetResult(int code) override { results.push_back(code); }
};

// Runs the request to its result; asynchronous requests are served from the main loop, which is then
// run a little longer so that anything arriving after the result would be seen.
bool Fetch(const std::string& url, Recorder& recorder)
{
    const bool answer = Transport::Request(url.c_str(), &recorder);
    // A request that was not accepted brings no result, so waiting for one would only run out the
    // clock.
    if (!recorder.synchronous && answer) {
        EXPECT_TRUE(PumpMainThreadUntil([&] { return !recorder.results.empty(); }));
        Platform::MainThread::RunPending(50);
    }
    // Exactly one result is demanded, so addresses that are refused outright cannot be tested
    // through this helper.
    EXPECT_EQ(1u, recorder.results.size()) << url;
    return answer;
}

// The letters repeat every 26 bytes, but i / 251 shifts them along: byte 251 is "q" where the
// plain pattern would give "p". A piece lost, repeated or out of place is therefore likely to show
// in a comparison.
std::string Block(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// The parameter is true for the synchronous mode.
class TransportModes : public ::testing::TestWithParam<bool> {};

TEST_P(TransportModes, StatusesGiveTheirResultsAndOnlySuccessCarriesABody)
{
    struct Case {
        int status;
        int result;
        bool answer;  // what Request answers in the synchronous mode
    };
    const Case cases[] = {
        {200, Transport::kFinished, true},  {204, Transport::kFinished, true},   {206, Transport::kFinished, true},
        {404, Transport::kNotFound, false}, {403, Transport::kForbidden, false}, {304, Transport::kNotModified, false},
        {500, Transport::kFailed, false},   {401, Transport::kFailed, false},
    };
    for (const Case& c : cases) {
        // HTTP allows no body with a 204 or a 304.
        const std::string body = c.status == 204 || c.status == 304 ? "" : "body of " + std::to_string(c.status);
        LoopbackHttpServer server([&](const HttpRequest& request) {
            return HttpReply::Make(request, c.status, body, {{"Last-Modified", "Tue, 01 Feb 2011 10:00:00 GMT"}});
        });
        Recorder recorder;
        recorder.synchronous = GetParam();
        const bool answer = Fetch(server.Url("/s"), recorder);
        SCOPED_TRACE(c.status);
        // Asynchronously, Request answers only that the transfer was started, so even a 404 gives
        // true and the outcome comes through the result.
        EXPECT_EQ(recorder.synchronous ? c.answer : true, answer);
        ASSERT_EQ(1u, recorder.results.size());
        EXPECT_EQ(c.result, recorder.results[0]);
        EXPECT_EQ(std::vector<int>{c.status}, recorder.statuses);
        const bool success = c.status / 100 == 2;
        EXPECT_EQ(success ? 1 : 0, recorder.okCalls);
        EXPECT_EQ(success ? body : "", recorder.body);
        EXPECT_EQ(success ? "Tue, 01 Feb 2011 10:00:00 GMT" : "", recorder.lastModified);
        // The marker 12345 must survive for failures, and for a 204, which has no length to
        // report.
        EXPECT_EQ(success && c.status != 204 ? body.size() : 12345u, recorder.contentLength);
        if (recorder.synchronous && success) {
            EXPECT_EQ(1u, recorder.pieces.size()) << "a synchronous body comes in one piece";
        }
    }
}

TEST_P(TransportModes, TheCallbackShapesTheRequest)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table may not capture anything.
        void (*shape)(Recorder&);
        const char* method;
        const char* header;  // the header that must be sent, or null
        const char* value;
        const char* absent;  // a header that must not be sent, or null
    };
    const Case cases[] = {
        {"plain GET", [](Recorder&) {}, "GET", nullptr, nullptr, "Range"},
        {"no body wanted", [](Recorder& r) { r.wantsBody = false; }, "HEAD", nullptr, nullptr, nullptr},
        {"if modified since", [](Recorder& r) { r.ifModifiedSince = "Sat, 29 Oct 1994 19:43:31 GMT"; }, "GET",
         "If-Modified-Since", "Sat, 29 Oct 1994 19:43:31 GMT", nullptr},
        {"closed range",
         [](Recorder& r) {
             r.first = 0;
             r.last = 99;
         },
         "GET", "Range", "bytes=0-99", nullptr},
        {"open range", [](Recorder& r) { r.first = 100; }, "GET", "Range", "bytes=100-", nullptr},
        {"cookie",
         [](Recorder& r) {
             r.cookieName = "session";
             r.cookieValue = "abc";
         },
         "GET", "Cookie", "session=abc", nullptr},
        {"half a cookie", [](Recorder& r) { r.cookieName = "session"; }, "GET", nullptr, nullptr, "Cookie"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(
            [](const HttpRequest& request) { return HttpReply::Make(request, 200, "0123456789"); });
        Recorder recorder;
        recorder.synchronous = GetParam();
        c.shape(recorder);
        EXPECT_TRUE(Fetch(server.Url("/shaped"), recorder));
        // Checked before taking the first request, which would not exist if nothing had been sent.
        ASSERT_EQ(1u, server.Requests().size());
        const HttpRequest request = server.Requests()[0];
        EXPECT_EQ(c.method, request.method);
        if (c.header != nullptr) {
            EXPECT_EQ(c.value, request.Header(c.header));
        }
        if (c.absent != nullptr) {
            EXPECT_FALSE(request.HasHeader(c.absent));
        }
        EXPECT_EQ(std::string(c.method) == "HEAD" ? "" : "0123456789", recorder.body);
        // A HEAD brings no body but still reports the length the body would have had.
        EXPECT_EQ(10u, recorder.contentLength);
        EXPECT_EQ(Transport::kFinished, recorder.results.at(0));
    }
}

TEST_P(TransportModes, BrokenTransfersFailWithoutABody)
{
    struct Case {
        const char* name;
        HttpReply (*reply)(const HttpRequest&);
        uint32_t timeout;
    };
    const Case cases[] = {
        {"closes early",
         [](const HttpRequest&) {
             // Promises 100000 bytes and sends seven before the connection ends.
             return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", 0, false};
         },
         60000},
        {"not HTTP",
         [](const HttpRequest&) {
             return HttpReply{"hello there\r\n\r\n", 0, false};
         },
         60000},
        {"silent server",
         [](const HttpRequest&) {
             return HttpReply{"", 0, true};
         },
         400},
        {"silent after the headers",
         [](const HttpRequest&) {
             return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc", 0, true};
         },
         400},
        {"partial answer longer than asked",
         [](const HttpRequest& request) {
             // The headers speak of bytes 0 to 99, but 200 bytes follow. Accepting them would put
             // data where the caller did not ask for any.
             return HttpReply::Make(request, 206, std::string(200, 'x'), {{"Content-Range", "bytes 0-99/1000"}});
         },
         60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(c.reply);
        Recorder recorder;
        recorder.synchronous = GetParam();
        recorder.timeout = c.timeout;
        // Each row asks for the first hundred bytes, though only the last row depends on it.
        recorder.first = 0;
        recorder.last = 99;
        const auto start = std::chrono::steady_clock::now();
        const bool answer = Fetch(server.Url("/broken"), recorder);
        // Far below the 60 seconds some rows allow, so a broken connection has to be noticed when
        // it breaks and not when the time-out ends.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_EQ(!recorder.synchronous, answer);
        EXPECT_EQ(Transport::kFailed, recorder.results.at(0));
        // A synchronous body is handed over only once it is complete. An asynchronous callback may
        // already have been given some bytes when the transfer fails, so nothing is claimed for
        // it.
        if (recorder.synchronous) {
            EXPECT_TRUE(recorder.pieces.empty());
        }
    }
}

TEST_P(TransportModes, TheTimeOutCountsSilenceNotTheWholeTransfer)
{
    // Ten pieces 150 ms apart take longer than the time-out, but no silence is as long as it.
    LoopbackHttpServer server([](const HttpRequest& request) {
        HttpReply reply = HttpReply::Make(request, 200, std::string(100, 'y'));
        // Rounded up so that there are never more than ten pieces: 183 bytes would go out 19 at a
        // time. Nine gaps of 150 ms make about 1350 ms, well over the time-out of 400.
        reply.trickleBytes = (reply.bytes.size() + 9) / 10;
        reply.trickleMilliseconds = 150;
        return reply;
    });
    Recorder recorder;
    recorder.synchronous = GetParam();
    recorder.timeout = 400;
    EXPECT_TRUE(Fetch(server.Url("/slow"), recorder));
    EXPECT_EQ(Transport::kFinished, recorder.results.at(0));
    EXPECT_EQ(std::string(100, 'y'), recorder.body);
}

TEST_P(TransportModes, RedirectsAreFollowedToHttpOnly)
{
    LoopbackHttpServer server([](const HttpRequest& request) {
        if (request.target == "/moved") return HttpReply::Make(request, 302, "redirect body", {{"Location", "/final"}});
        if (request.target == "/elsewhere")
            return HttpReply::Make(request, 301, "", {{"Location", "file:///etc/passwd"}});
        return HttpReply::Make(request, 200, "final body");
    });
    Recorder followed;
    followed.synchronous = GetParam();
    EXPECT_TRUE(Fetch(server.Url("/moved"), followed));
    EXPECT_EQ("final body", followed.body);
    // The 302 is not reported, and neither is its body; the callback hears only of the final
    // answer.
    EXPECT_EQ(std::vector<int>{200}, followed.statuses);
    EXPECT_EQ(Transport::kFinished, followed.results.at(0));

    Recorder refused;
    refused.synchronous = GetParam();
    // The answer is not compared because it differs between the modes; the result does not.
    Fetch(server.Url("/elsewhere"), refused);
    EXPECT_EQ(Transport::kFailed, refused.results.at(0));
    EXPECT_EQ("", refused.body);
}

TEST(Transport, TheCookieStaysWithTheServerItWasMeantFor)
{
    // Declared before the first server because that server's handler asks it for its address, so
    // it must also outlive it.
    LoopbackHttpServer other([](const HttpRequest& request) { return HttpReply::Make(request, 200, "other"); });
    LoopbackHttpServer first([&](const HttpRequest& request) {
        return HttpReply::Make(request, 302, "", {{"Location", other.Url("/taken")}});
    });
    Recorder recorder;
    recorder.cookieName = "session";
    recorder.cookieValue = "secret";
    EXPECT_TRUE(Fetch(first.Url("/start"), recorder));
    EXPECT_EQ("other", recorder.body);
    // Shows that the cookie was really sent, without which its absence at the second server would
    // prove nothing.
    EXPECT_EQ("session=secret", first.Requests().at(0).Header("Cookie"));
    EXPECT_FALSE(other.Requests().at(0).HasHeader("Cookie"));
}

INSTANTIATE_TEST_SUITE_P(Synchronous, TransportModes, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Asynchronous, TransportModes, ::testing::Values(false));

TEST(Transport, SynchronousRefusalOfTheBodyCancels)
{
    LoopbackHttpServer server([](const HttpRequest& request) { return HttpReply::Make(request, 200, "abc"); });
    Recorder recorder;
    // The three bytes arrive in one piece and already pass this limit, so the only OnData call
    // refuses. The transfer itself succeeded, yet the result is a cancellation and Request answers
    // false.
    recorder.refuseDataAfter = 1;
    EXPECT_FALSE(Fetch(server.Url("/x"), recorder));
    EXPECT_EQ(Transport::kCancelled, recorder.results.at(0));
}

TEST(Transport, AsynchronousBodiesComeInPiecesOnTheMainThreadAndCanBeStopped)
{
    // Longer than the transport lets a transfer queue for the main thread, so the transfer has to wait.
    const std::string big = Block(6 * 1024 * 1024 + 17);
    LoopbackHttpServer server([&](const HttpRequest& request) { return HttpReply::Make(request, 200, big); });
    struct Case {
        const char* name;
        size_t refuseAfter;
        size_t doneAfter;
        int result;
    };
    // Refusing in OnData and answering true from IsDone both stop the transfer, but give different
    // results: cancelled and ended early.
    const Case cases[] = {
        {"whole", ~size_t(0), ~size_t(0), Transport::kFinished},
        {"refused", 100000, ~size_t(0), Transport::kCancelled},
        {"done", ~size_t(0), 200000, Transport::kEndedEarly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct OnMainThread : Recorder {
            bool everywhereMain = true;
            bool OnData(const void* bytes, size_t length) override
            {
                // Once false it stays false, so a single piece on another thread is enough to fail
                // the check.
                everywhereMain = everywhereMain && Platform::MainThread::IsCurrent();
                return Recorder::OnData(bytes, length);
            }
        } recorder;
        recorder.synchronous = false;
        recorder.refuseDataAfter = c.refuseAfter;
        recorder.doneAfter = c.doneAfter;
        EXPECT_TRUE(Fetch(server.Url("/big"), recorder));
        EXPECT_EQ(c.result, recorder.results.at(0));
        EXPECT_TRUE(recorder.everywhereMain);
        EXPECT_GT(recorder.pieces.size(), 1u);
        if (c.result == Transport::kFinished) {
            // Compared as a plain truth value, so a failure does not print six megabytes.
            EXPECT_TRUE(recorder.body == big);
        } else {
            // Nothing more is handed over once the callback has said stop.
            const size_t limit = c.refuseAfter != ~size_t(0) ? c.refuseAfter : c.doneAfter;
            EXPECT_GE(recorder.body.size(), limit);
            // Without its last piece the body was still under the limit, so that piece was the one
            // that crossed it and none followed.
            EXPECT_LT(recorder.body.size() - recorder.pieces.back().size(), limit);
            // What did arrive must be an unbroken start of the body.
            EXPECT_TRUE(recorder.body == big.substr(0, recorder.body.size()));
        }
    }
}

TEST(Transport, AddressesThatCannotBeRequestedReportNothing)
{
    const char* const addresses[] = {"ftp://127.0.0.1/file", "file:///etc/passwd", "no address at all", "", nullptr};
    for (bool synchronous : {true, false}) {
        for (const char* address : addresses) {
            Recorder recorder;
            recorder.synchronous = synchronous;
            // Called directly, since here the right outcome is no result at all.
            EXPECT_FALSE(Transport::Request(address, &recorder)) << (address ? address : "null");
            // Lets the main loop hand over anything queued, so a late result would be seen by the
            // next check.
            Platform::MainThread::RunPending(0);
            EXPECT_TRUE(recorder.results.empty());
        }
    }
    // A header value that would break into a second header line.
    Recorder injected;
    injected.cookieName = "a";
    injected.cookieValue = "b\r\nX-Other: c";
    // Turned down like a bad address: the answer is false and the callback gets no result.
    EXPECT_FALSE(Transport::Request("http://127.0.0.1:9/", &injected));
    EXPECT_TRUE(injected.results.empty());
}

TEST(Transport, AddressesAreEscapedOnceOnTheWayOut)
{
    // A percent sign followed by two hex digits is taken as an escape and kept, while the bare one
    // in "/100%" becomes "%25". Bytes above 0x7F are escaped one by one, so the two bytes of an
    // accented letter give two escapes.
    const struct {
        const char* given;
        const char* sent;
    } cases[] = {
        {"/a file name.txt", "/a%20file%20name.txt"},
        {"/already%20escaped", "/already%20escaped"},
        {"/100%", "/100%25"},
        {"/caf\xC3\xA9?q=\"x\"", "/caf%C3%A9?q=%22x%22"},
        {"/path?a=1&b=2#frag", "/path?a=1&b=2#frag"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string("http://h") + c.sent,
                  Transport::EscapeAddress((std::string("http://h") + c.given).c_str()));
    }
    LoopbackHttpServer server([](const HttpRequest& request) { return HttpReply::Make(request, 200, "x"); });
    Recorder recorder;
    EXPECT_TRUE(Fetch(server.Url("/with space/f.txt"), recorder));
    // The server sees the escaped form, so Request does the escaping itself and callers pass the
    // address as it is.
    EXPECT_EQ("/with%20space/f.txt", server.Requests().at(0).target);
}

}  // namespace
