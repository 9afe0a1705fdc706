/*
 * Stands in for a person at the installer's dialogs: a test queues answers, each dialog call is
 * recorded and takes the front entry of its queue, and a fallback applies once the queue is empty.
 * Message and disc sheets open and close within the call, unless a message sheet is held; path and
 * licence sheets leave their callback to the main loop. One mutex guards the script, the record
 * and the progress state. It is given back before a sheet is closed or an event signalled, because
 * it is not recursive and whatever wakes may call in here.
 */
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"

#include <cstdio>

#include "Installer/Source/Bridge/Accelerator.h"
#include "Platform/MainThread.h"
#include "Source/System/Thread/Thread.h"

namespace {

std::string TextOrNull(const char* text) { return text != nullptr ? std::string(text) : std::string("(null)"); }

// Four fixed decimals give a test an exact text to compare: a float 0.1, slightly off once widened
// to double, still becomes "0.1000".
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

}  // namespace

ScriptedFrontEnd::ScriptedFrontEnd() {}

ScriptedFrontEnd::~ScriptedFrontEnd() {}

void ScriptedFrontEnd::AnswerErrorSheet(int button)
{
    std::lock_guard<std::mutex> held(lock_);
    errorSheetAnswers_.push_back(button);
}

void ScriptedFrontEnd::AnswerDiscRequest(const std::string& discRoot)
{
    std::lock_guard<std::mutex> held(lock_);
    discAnswers_.push_back(discRoot);
}

void ScriptedFrontEnd::AnswerPathSheet(const std::string& chosenFolder)
{
    std::lock_guard<std::mutex> held(lock_);
    pathAnswers_.push_back(PathAnswer{true, chosenFolder});
}

// Cancels share the queue with chosen folders, so the sheets take both in the order they were
// scripted.
void ScriptedFrontEnd::CancelPathSheet()
{
    std::lock_guard<std::mutex> held(lock_);
    pathAnswers_.push_back(PathAnswer{false, std::string()});
}

void ScriptedFrontEnd::AnswerRtfSheet(int button)
{
    std::lock_guard<std::mutex> held(lock_);
    rtfAnswers_.push_back(button);
}

// Turning the hold off does not close a sheet already held open; that takes ReleaseErrorSheet.
void ScriptedFrontEnd::SetHoldsErrorSheet(bool hold)
{
    std::lock_guard<std::mutex> held(lock_);
    holdsErrorSheet_ = hold;
}

// The button is taken and reset to 0 under the lock, so a second release finds nothing to close.
void ScriptedFrontEnd::ReleaseErrorSheet()
{
    int button;
    {
        std::lock_guard<std::mutex> held(lock_);
        button = heldErrorSheetButton_;
        heldErrorSheetButton_ = 0;
    }
    if (button != 0) {
        CloseErrorSheet(button);
    }
}

void ScriptedFrontEnd::SetHoldsOK(bool hold)
{
    std::lock_guard<std::mutex> held(lock_);
    holdsOK_ = hold;
}

// Taking the pointer and clearing it in one locked step means that two presses signal a held event
// once.
void ScriptedFrontEnd::PressOK()
{
    Tarnwick::REvent* event = nullptr;
    {
        std::lock_guard<std::mutex> held(lock_);
        event = heldOK_;
        heldOK_ = nullptr;
    }
    if (event != nullptr) {
        Tarnwick::REvent::Signal(event);
    }
}

std::vector<ScriptedFrontEnd::Call> ScriptedFrontEnd::Calls() const
{
    std::lock_guard<std::mutex> held(lock_);
    return calls_;
}

std::vector<std::string> ScriptedFrontEnd::CallNames() const
{
    std::lock_guard<std::mutex> held(lock_);
    std::vector<std::string> names;
    for (const Call& call : calls_) {
        names.push_back(call.name);
    }
    return names;
}

float ScriptedFrontEnd::BarPosition() const
{
    std::lock_guard<std::mutex> held(lock_);
    return bar_;
}

bool ScriptedFrontEnd::IsProgressSheetShown() const
{
    std::lock_guard<std::mutex> held(lock_);
    return shown_;
}

bool ScriptedFrontEnd::IsStopEnabled() const
{
    std::lock_guard<std::mutex> held(lock_);
    return stopEnabled_;
}

void ScriptedFrontEnd::Record(Call call)
{
    std::lock_guard<std::mutex> held(lock_);
    calls_.push_back(std::move(call));
}

// The caller must hold lock_, which cannot be taken a second time here. The 0 for an empty queue
// is no button number; each caller turns it into its own default.
int ScriptedFrontEnd::TakeButton(std::deque<int>& answers)
{
    if (answers.empty()) {
        return 0;
    }
    const int button = answers.front();
    answers.pop_front();
    return button;
}

// The sheet is opened before the call is recorded, so a test that sees the record knows that the
// sheet was opened.
void ScriptedFrontEnd::DoErrorSheet(const MessageSheet& sheet)
{
    OpenErrorSheet();
    Call call{"DoErrorSheet",
              {TextOrNull(sheet.heading), StripAccelerator(sheet.button1),
               sheet.button2 != nullptr ? StripAccelerator(sheet.button2) : std::string("(null)")},
              *sheet.list};
    std::unique_lock<std::mutex> held(lock_);
    calls_.push_back(std::move(call));
    int button = TakeButton(errorSheetAnswers_);
    // A sheet with one button can only be closed by it.
    if (button != 2 || sheet.button2 == nullptr) {
        button = 1;
    }
    // The button is stored under the same lock that recorded the call, so a test that has seen the
    // call can release the sheet at once.
    if (holdsErrorSheet_) {
        heldErrorSheetButton_ = button;
        return;
    }
    held.unlock();
    CloseErrorSheet(button);
}

void ScriptedFrontEnd::DoCDRequestDialog(const DiscRequest& request)
{
    OpenCDRequest();
    std::string root;
    {
        std::lock_guard<std::mutex> held(lock_);
        calls_.push_back(
            Call{"DoCDRequestDialog",
                 {TextOrNull(request.volumeName), TextOrNull(request.requiredFile), TextOrNull(request.displayTitle)},
                 {}});
        // An empty root reaches CloseCDRequest both for a scripted Cancel and when no answer is
        // left.
        if (!discAnswers_.empty()) {
            root = discAnswers_.front();
            discAnswers_.pop_front();
        }
    }
    CloseCDRequest(root);
}

void ScriptedFrontEnd::DoPathSheet(const char* baseFolder, const char* productName, const char* appendedPath,
                                   uint64_t installationSize, InstallerPathCallback callback)
{
    PathAnswer answer{true, TextOrNull(baseFolder)};
    {
        std::lock_guard<std::mutex> held(lock_);
        calls_.push_back(Call{"DoPathSheet",
                              {TextOrNull(baseFolder), TextOrNull(productName), TextOrNull(appendedPath),
                               std::to_string(installationSize)},
                              {}});
        if (!pathAnswers_.empty()) {
            answer = pathAnswers_.front();
            pathAnswers_.pop_front();
        }
    }
    const std::string path = InstallPath(answer.chosenFolder, TextOrNull(appendedPath));
    const bool install = answer.install;
    // The task owns copies, as the arguments may be gone when it runs. The path text lives no
    // longer than the task, so the callback must copy what it keeps; null tells it of Cancel.
    Platform::MainThread::Defer([callback, install, path] { callback(install ? path.c_str() : nullptr); });
}

void ScriptedFrontEnd::DoRtfSheet(const char* htmlPath, const char* button1, const char* button2,
                                  InstallerButtonCallback callback, bool scrollToEnd)
{
    int button;
    {
        std::lock_guard<std::mutex> held(lock_);
        calls_.push_back(
            Call{"DoRtfSheet",
                 {TextOrNull(htmlPath), TextOrNull(button1), TextOrNull(button2), scrollToEnd ? "scroll" : "no scroll"},
                 {}});
        button = TakeButton(rtfAnswers_);
    }
    if (button != 1 && button != 2) {
        // Unread, the first button of a sheet that must be read to its end stays disabled.
        button = scrollToEnd ? 2 : 1;
    }
    Platform::MainThread::Defer([callback, button] { callback(button); });
}

void ScriptedFrontEnd::ProgressSheetShow(const char* htmlPath)
{
    std::lock_guard<std::mutex> held(lock_);
    calls_.push_back(Call{"Show", {TextOrNull(htmlPath)}, {}});
    shown_ = true;
    bar_ = 0.0f;
    stopEnabled_ = true;
}

void ScriptedFrontEnd::ProgressSheetUpdateBar(float fraction)
{
    std::lock_guard<std::mutex> held(lock_);
    calls_.push_back(Call{"UpdateBar", {Number(fraction)}, {}});
    // A lower fraction is recorded but does not move the bar: after 0.5, an update of 0.3 adds a
    // call with "0.3000" and leaves the position at 0.5.
    if (fraction > bar_) {
        bar_ = fraction;
    }
}

void ScriptedFrontEnd::ProgressSheetSetMessage(const char* text) { Record(Call{"SetMessage", {TextOrNull(text)}, {}}); }

// A held event is kept as a bare pointer until PressOK, so the waiting side must keep it alive
// until then.
void ScriptedFrontEnd::ProgressSheetWaitForOK(Tarnwick::REvent* event)
{
    bool hold;
    {
        std::lock_guard<std::mutex> held(lock_);
        calls_.push_back(Call{"WaitForOK", {}, {}});
        stopEnabled_ = true;
        hold = holdsOK_;
        if (hold) {
            heldOK_ = event;
        }
    }
    if (!hold && event != nullptr) {
        Tarnwick::REvent::Signal(event);
    }
}

void ScriptedFrontEnd::ProgressSheetDisableStop()
{
    std::lock_guard<std::mutex> held(lock_);
    calls_.push_back(Call{"DisableStop", {}, {}});
    stopEnabled_ = false;
}

void ScriptedFrontEnd::ProgressSheetHide()
{
    std::lock_guard<std::mutex> held(lock_);
    calls_.push_back(Call{"Hide", {}, {}});
    shown_ = false;
}

void ScriptedFrontEnd::Terminate()
{
    Record(Call{"Terminate", {}, {}});
    InstallerFrontEnd::Terminate();
}

void ScriptedFrontEnd::Activate() { Record(Call{"Activate", {}, {}}); }
