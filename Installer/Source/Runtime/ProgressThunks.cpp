// The install thread's way to the progress sheet: each thunk posts one call of the interface to the
// main thread. Calls that do not wait hand the main thread a heap copy of their argument, which the
// called function frees; the status text is the exception (below).
#include <mutex>

#include "Installer/Source/Runtime/InstallerInterfaceHooks.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Source/System/Thread/Thread.h"

namespace {

// The status text changes with every file, thousands of times a second in an install of many
// small ones, and only the latest is worth showing: the thunk keeps it here, and the call it posts
// reads it when it runs. While such a call is queued no other is posted, and a new one is held back
// for the interval after the last began, so the main thread is woken about once an interval. A call
// posted after the text (the bar, hiding the sheet, a message) still finds it shown first.
struct LatestMessage {
    std::mutex lock;
    std::string text;
};

constexpr int kMessageIntervalMilliseconds = 10;

// Never destroyed: the install thread may still post while the process exits.
LatestMessage& TheLatestMessage()
{
    static LatestMessage* latest = new LatestMessage;
    return *latest;
}

int ShowLatestMessage(void* argument)
{
    LatestMessage* latest = static_cast<LatestMessage*>(argument);
    std::string text;
    {
        std::lock_guard<std::mutex> held(latest->lock);
        text = latest->text;
    }
    InstallerInterface().ProgressSheetSetMessage(text.c_str());
    return 0;
}

int UpdateBar(void* argument)
{
    const float* position = static_cast<const float*>(argument);
    InstallerInterface().ProgressSheetUpdateBar(*position);
    delete position;
    return 0;
}

int DisableStop(void*)
{
    InstallerInterface().ProgressSheetDisableStop();
    return 0;
}

int Hide(void*)
{
    InstallerInterface().ProgressSheetHide();
    return 0;
}

// Posted with waiting: the caller's text outlives the call.
int Show(void* argument)
{
    InstallerInterface().ProgressSheetShow(static_cast<const std::string*>(argument)->c_str());
    return 0;
}

int WaitForOK(void* argument)
{
    InstallerInterface().ProgressSheetWaitForOK(static_cast<Tarnwick::REvent*>(argument));
    return 0;
}

}  // namespace

void ProgressUpdateBar(float position)
{
    InstallerInterface().CallOnMainThread(&UpdateBar, new float(position), false);
}

void ProgressSetMessage(const std::string& text)
{
    LatestMessage& latest = TheLatestMessage();
    {
        std::lock_guard<std::mutex> held(latest.lock);
        latest.text = text;
    }
    InstallerInterface().CallOnMainThreadLatest(&latest, &ShowLatestMessage, &latest, kMessageIntervalMilliseconds);
}

void ProgressDisableStop() { InstallerInterface().CallOnMainThread(&DisableStop, nullptr, false); }

void ProgressHide() { InstallerInterface().CallOnMainThread(&Hide, nullptr, true); }

void ProgressShow(const std::string& htmlPath)
{
    std::string path = htmlPath;
    InstallerInterface().CallOnMainThread(&Show, &path, true);
}

// The sheet signals the event when the user presses OK; without an event there is nothing to wait
// for, and the sheet is left as it is.
void ProgressWaitForOK()
{
    Tarnwick::REvent event;
    if (!Tarnwick::REvent::Create(&event)) return;
    InstallerInterface().CallOnMainThread(&WaitForOK, &event, false);
    Tarnwick::REvent::Wait(&event);
    Tarnwick::REvent::Destroy(&event);
}
