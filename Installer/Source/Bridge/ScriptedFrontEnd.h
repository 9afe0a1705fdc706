// A front end for tests: it records every call and answers from a script.
//
// Each dialog takes the next scripted answer of its kind; with none left it takes the answer a
// person without a terminal would get (button 1, cancel, install to the folder shown). Sheets that
// answer through a callback answer from a task deferred to the main loop, as a person would, so the
// callback runs only once the main thread is back in its loop. The OK button of the progress sheet
// is pressed at once unless the script holds it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/Source/Bridge/FrontEnd.h"

class ScriptedFrontEnd : public InstallerFrontEnd {
public:
    // One recorded call: the method's name (without "ProgressSheet" for the progress methods, e.g.
    // "UpdateBar") and its arguments as texts; a null text is recorded as "(null)".
    struct Call {
        std::string name;
        std::vector<std::string> arguments;
        MessageList messages;  // DoErrorSheet: a copy of the list
    };

    ScriptedFrontEnd();
    ~ScriptedFrontEnd() override;

    // ---- The script (any thread)

    // The button (1 or 2) for the next message sheet.
    void AnswerErrorSheet(int button);
    // The disc root for the next disc request; "" is the user's Cancel.
    void AnswerDiscRequest(const std::string& discRoot);
    // The folder (native form) the user picks in the next install-location sheet before Install.
    void AnswerPathSheet(const std::string& chosenFolder);
    // Cancel for the next install-location sheet.
    void CancelPathSheet();
    // The button (1 or 2) for the next licence sheet.
    void AnswerRtfSheet(int button);
    // With set, a message sheet stays open after DoErrorSheet has returned, as an interface with
    // non-modal sheets does, until ReleaseErrorSheet; the caller waits on the sheet's lock meanwhile.
    // Only for callers off the main thread.
    void SetHoldsErrorSheet(bool hold);
    // With set, WaitForOK keeps its event until PressOK.
    void SetHoldsOK(bool hold);

    // ---- Acting as the user (main thread)

    // Closes a held message sheet with its scripted answer.
    void ReleaseErrorSheet();
    // Presses the OK button of the progress sheet: signals the held event once.
    void PressOK();

    // ---- What happened (any thread)

    std::vector<Call> Calls() const;
    // The names of the calls in order.
    std::vector<std::string> CallNames() const;
    // The bar as the user sees it: it only moves forward.
    float BarPosition() const;
    bool IsProgressSheetShown() const;
    bool IsStopEnabled() const;

    // ---- InstallerFrontEnd
    void DoErrorSheet(const MessageSheet& sheet) override;
    void DoCDRequestDialog(const DiscRequest& request) override;
    void DoPathSheet(const char* baseFolder, const char* productName, const char* appendedPath,
                     uint64_t installationSize, InstallerPathCallback callback) override;
    void DoRtfSheet(const char* htmlPath, const char* button1, const char* button2, InstallerButtonCallback callback,
                    bool scrollToEnd) override;
    void ProgressSheetShow(const char* htmlPath) override;
    void ProgressSheetUpdateBar(float fraction) override;
    void ProgressSheetSetMessage(const char* text) override;
    void ProgressSheetWaitForOK(Tarnwick::REvent* event) override;
    void ProgressSheetDisableStop() override;
    void ProgressSheetHide() override;
    void Terminate() override;
    void Activate() override;

private:
    struct PathAnswer {
        bool install;
        std::string chosenFolder;
    };

    void Record(Call call);
    int TakeButton(std::deque<int>& answers);

    mutable std::mutex lock_;
    std::vector<Call> calls_;
    std::deque<int> errorSheetAnswers_;
    std::deque<std::string> discAnswers_;
    std::deque<PathAnswer> pathAnswers_;
    std::deque<int> rtfAnswers_;
    bool holdsErrorSheet_ = false;
    int heldErrorSheetButton_ = 0;  // 0: no sheet is held open
    bool holdsOK_ = false;
    Tarnwick::REvent* heldOK_ = nullptr;
    float bar_ = 0.0f;
    bool shown_ = false;
    bool stopEnabled_ = false;
};
