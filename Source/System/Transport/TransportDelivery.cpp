// How a request's events reach its callback: collected and handed over whole for a synchronous
// request, posted to the main thread piece by piece for an asynchronous one.
#include "Source/System/Transport/TransportInternal.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Source/System/Thread/Thread.h"

namespace Tarnwick {
namespace File {
namespace Transport {

namespace {

// ---- Synchronous requests: the body is collected, then handed over whole.

class CollectingSink : public TransferSink {
public:
    explicit CollectingSink(DownloadCallback* callback) : callback_(callback) {}

    bool OnResponse(const Response& response) override
    {
        response_ = response;
        hasResponse_ = true;
        // The body of a refusal is never handed on, so it is not read.
        return IsSuccess(response);
    }

    bool OnBody(const char* bytes, size_t length) override
    {
        body_.append(bytes, length);
        return true;
    }

    // The caller may end the request while it waits (a quit, for instance).
    bool ShouldStop() override
    {
        endedByCaller_ = callback_->IsDone();
        return endedByCaller_;
    }

    DownloadCallback* callback_;
    Response response_;
    bool hasResponse_ = false;
    bool endedByCaller_ = false;
    std::string body_;
};

}  // namespace

bool RequestSynchronously(const Plan& plan, DownloadCallback* callback)
{
    CollectingSink sink(callback);
    ++gTransfersRunning;
    const Outcome outcome = RunTransfer(plan, &sink);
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

namespace {

// ---- Asynchronous requests: the transfer runs on a thread of its own and every event is handed to
// the main thread, where the delegate gives it to the callback.

// Body bytes an asynchronous transfer may have queued for the main thread before it waits: a slow
// main thread must not make the process hold a whole download in memory.
const size_t kMaxQueuedBody = 4u * 1024 * 1024;

class TarnwickCoreURLConnectionDelegate : public std::enable_shared_from_this<TarnwickCoreURLConnectionDelegate> {
public:
    TarnwickCoreURLConnectionDelegate(DownloadCallback* callback, const Plan& plan, MainThreadPoster poster)
        : callback_(callback), plan_(plan), poster_(poster)
    {}

    // Main thread: starts the transfer.
    void ConnectOnMainThread()
    {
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

        bool OnResponse(const Response& response) override
        {
            auto self = owner_->shared_from_this();
            owner_->poster_([self, response] { self->DidReceiveResponse(response); });
            return IsSuccess(response) && !owner_->cancelled_.load();
        }

        bool OnBody(const char* bytes, size_t length) override
        {
            {
                std::unique_lock<std::mutex> held(owner_->queueLock_);
                owner_->drained_.wait(
                    held, [this] { return owner_->queuedBytes_ < kMaxQueuedBody || owner_->cancelled_.load(); });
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

    static int TransferThread(void* argument)
    {
        std::shared_ptr<TarnwickCoreURLConnectionDelegate> self(
            std::move(*static_cast<std::shared_ptr<TarnwickCoreURLConnectionDelegate>*>(argument)));
        delete static_cast<std::shared_ptr<TarnwickCoreURLConnectionDelegate>*>(argument);
        PostingSink sink(self.get());
        const Outcome outcome = RunTransfer(self->plan_, &sink);
        if (outcome == Outcome::Completed) {
            self->poster_([self] { self->DidFinishLoading(); });
        } else if (outcome == Outcome::Failed) {
            self->poster_([self] { self->DidFailWithError(); });
        }
        --gTransfersRunning;
        return 0;
    }

    // The rest runs on the main thread. Once the request has ended, events still queued are dropped.

    void DidReceiveResponse(const Response& response)
    {
        if (ended_) {
            return;
        }
        if (!HandleResponse(response, callback_)) {
            Cancel();
        }
    }

    void DidReceiveData(const std::string& piece)
    {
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

    void DidFinishLoading()
    {
        if (!ended_) {
            End(kFinished);
        }
    }

    void DidFailWithError()
    {
        if (!ended_) {
            End(kFailed);
        }
    }

    void Cancel()
    {
        ended_ = true;
        {
            std::lock_guard<std::mutex> held(queueLock_);
            cancelled_.store(true);
        }
        drained_.notify_all();
    }

    void End(int result)
    {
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

void RequestAsynchronously(const Plan& plan, DownloadCallback* callback, MainThreadPoster poster)
{
    auto delegate = std::make_shared<TarnwickCoreURLConnectionDelegate>(callback, plan, poster);
    poster([delegate] { delegate->ConnectOnMainThread(); });
}

}  // namespace Transport
}  // namespace File
}  // namespace Tarnwick
