// What the bridge asks of a user interface, and the lock-and-answer protocol of the two modal
// dialogs.
//
// Every method runs on the main thread. The message sheet and the disc request each have a recursive
// lock: the front end takes it when the dialog opens (OpenErrorSheet, OpenCDRequest) and releases it
// when the dialog closes, storing the answer first (CloseErrorSheet, CloseCDRequest). The bridge, on
// the calling thread, posts the dialog with waiting and then takes and releases the same lock before
// it reads the answer. A front end whose dialog is modal closes it before its method returns; one
// whose dialog stays open after the method returns keeps the caller waiting on the lock until it
// closes. On the main thread the recursive lock lets the caller through at once, so a dialog shown
// for a caller on the main thread must be modal.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Installer/Source/Bridge/Bridge.h"

class InstallerFrontEnd {
public:
    // What the message sheet shows. The texts are UTF-8; button2 is null for a sheet with one button.
    struct MessageSheet {
        const MessageList* list;
        const char* heading;
        const char* button1;
        const char* button2;
    };

    // What the disc request asks for (UTF-8 texts).
    struct DiscRequest {
        const char* volumeName;
        const char* requiredFile;
        const char* displayTitle;
    };

    InstallerFrontEnd();
    virtual ~InstallerFrontEnd();
    InstallerFrontEnd(const InstallerFrontEnd&) = delete;
    InstallerFrontEnd& operator=(const InstallerFrontEnd&) = delete;

    // Message sheet: the messages with non-empty text, each with its kind (MessageKind), the heading
    // and the buttons, titles without accelerator marks. Calls OpenErrorSheet before anything is
    // shown and CloseErrorSheet with 1 or 2 when a button closes the sheet.
    virtual void DoErrorSheet(const MessageSheet& sheet) = 0;

    // Disc request: asks for the disc and checks twice a second with InstallerFindCD. Calls
    // OpenCDRequest first and CloseCDRequest with the disc root once found, or with the empty text
    // when the user cancels.
    virtual void DoCDRequestDialog(const DiscRequest& request) = 0;

    // Install-location sheet: base folder and appended path in native form. The callback gets
    // InstallPath (chosen folder, appended path) when the user installs, null when the user cancels,
    // and runs after this method has returned.
    virtual void DoPathSheet(const char* baseFolder, const char* productName, const char* appendedPath,
                             uint64_t installationSize, InstallerPathCallback callback) = 0;

    // Licence sheet: the HTML file in native form, button titles already without accelerator marks.
    // The callback gets 1 or 2 and runs after this method has returned. With scrollToEnd the first
    // button is enabled only once the text has been shown to its end.
    virtual void DoRtfSheet(const char* htmlPath, const char* button1, const char* button2,
                            InstallerButtonCallback callback, bool scrollToEnd) = 0;

    // Progress sheet. Show starts with the bar at 0, the text "{PreparingToInstall}" and an enabled
    // stop button; the bar only moves forward; WaitForOK turns the stop button into an OK button
    // that signals the event once; Hide takes the sheet away.
    virtual void ProgressSheetShow(const char* htmlPath) = 0;
    virtual void ProgressSheetUpdateBar(float fraction) = 0;
    virtual void ProgressSheetSetMessage(const char* text) = 0;
    virtual void ProgressSheetWaitForOK(Tarnwick::REvent* event) = 0;
    virtual void ProgressSheetDisableStop() = 0;
    virtual void ProgressSheetHide() = 0;

    // The application's main loop on the main thread: serves the main thread's task queue until the
    // application is asked to quit. The base runs the queue itself; a toolkit front end runs its own
    // loop, which serves the queue too.
    virtual void RunMainLoop();

    // The application is asked to quit: ends the main loop.
    virtual void Terminate();

    // An interrupt (Ctrl-C, SIGTERM, SIGHUP) arrived while this front end may be asking a question:
    // the question ends at once. During an install (the install's Stop is on its way) a message
    // list takes its first button; otherwise (the application quits) the answer is the one closing
    // the question gives: a message list's second button when it has one, Disagree, Cancel. With no
    // question open nothing happens. The base asks nothing that could wait, so it does nothing.
    virtual void EndQuestion(bool installing);

    // A second copy of the updater was started: brings this one to the front. A terminal cannot be
    // raised, so the base does nothing.
    virtual void Activate();

    // The bridge's side of the protocol, on the calling thread.
    void BlockUntilErrorSheetCompletes();
    int GetErrorResult() const;
    std::string BlockUntilCDRequestCompletesAndGetResponse();

    // How the message sheet marks a message of that code.
    enum class MessageKind { Error, Warning, Message };
    static MessageKind KindOfCode(int32_t code);

    // The path the install-location sheet answers: the chosen folder (native form) and the appended
    // path, both in internal form, each ending in "\".
    static std::string InstallPath(const std::string& chosenFolder, const std::string& appendedPath);

protected:
    void OpenErrorSheet();
    void CloseErrorSheet(int button);
    void OpenCDRequest();
    void CloseCDRequest(const std::string& discRoot);

private:
    std::recursive_mutex errorSheetLock_;
    std::recursive_mutex cdRequestDialogLock_;
    bool errorSheetOpen_ = false;  // main thread only
    bool cdRequestOpen_ = false;   // main thread only
    int errorResult_ = 1;          // written under the lock by the main thread
    std::string discAnswer_;       // written under the lock by the main thread
};
