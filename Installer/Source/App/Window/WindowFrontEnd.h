// The front end for people at a desktop: one window with the updater's sheets.
//
// The licence, the install location and the progress are pages of the main window; the message
// list and the disc request are modal dialogs over it. The window's loop is the toolkit's, and it
// serves the main thread's task queue, so the engine's posts reach it as they reach any front end.
// Pages that show web pages (the licence, the release notes) run no scripts of their own, and every
// link a person follows is handed to the desktop only when it is a web, FTP or mail address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Installer/Source/Bridge/FrontEnd.h"

class WindowFrontEnd : public InstallerFrontEnd {
public:
    // Opens the display; false when there is none, or when the environment asks for the terminal
    // (TARNWICK_FRONT_END=terminal). Main thread, before the window front end is made.
    static bool OpenDisplay();

    // The window, shown at once. OpenDisplay must have succeeded.
    WindowFrontEnd();
    ~WindowFrontEnd() override;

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

    void RunMainLoop() override;
    void Activate() override;
    void EndQuestion(bool installing) override;

    // True when the application may quit now: no install runs and no sheet is open.
    bool CanQuit() const;

    // Hands the link to the desktop when it is an http, https, ftp or mailto address; true when it
    // was handed on. Other addresses (files, programs' own schemes) are refused.
    bool OpenLink(const std::string& url);

    // Where links go instead of the desktop (tests).
    void SetLinkOpener(std::function<void(const std::string&)> opener);

    // The main window, as a GtkWidget (tests).
    void* MainWindow() const;

    struct Window;

private:
    std::unique_ptr<Window> window_;
};

// Whether the address is one the desktop may open for the person: http, https, ftp or mailto.
bool IsOpenableLink(const std::string& url);

// The message text as label markup: the text escaped, each link that the link detection finds
// marked as one.
std::string MessageMarkup(const std::string& text);
