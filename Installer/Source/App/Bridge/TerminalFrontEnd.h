// The front end for people at a terminal.
//
// Message lists are printed with the kind of each message and a numbered prompt for the buttons;
// the progress sheet is a bar with the status text, redrawn in place. Without a terminal nobody is
// asked: every dialog takes its default answer (button 1; the disc request and a licence that must
// be read are cancelled and declined) and the progress is printed as one line per status text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Installer/Source/App/Bridge/FrontEnd.h"

class TerminalFrontEnd : public InstallerFrontEnd {
public:
    // On the standard input and output; a person answers when both are terminals.
    TerminalFrontEnd();
    // On the given streams, asking a person only when interactive is set.
    TerminalFrontEnd(FILE* input, FILE* output, bool interactive);
    ~TerminalFrontEnd() override;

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

private:
    // Prints the buttons numbered from 1 and reads the choice. An empty answer takes defaultButton
    // when it is not 0; the end of the input takes endButton. Without a person: defaultButton, or
    // endButton when that is 0.
    int Choose(const std::vector<std::string>& buttons, int defaultButton, int endButton);
    // One line of input without its line end; false at the end of the input.
    bool ReadLine(std::string* line);
    // Waits up to the milliseconds for input; true when there is some (or the input has ended).
    bool InputReady(int milliseconds);
    void Print(const std::string& text);
    void DrawProgress();
    // Ends the bar's line so that other output starts on a line of its own.
    void LeaveBarLine();
    int Columns() const;

    void RunPathSheet(std::string chosenFolder, const std::string& productName, const std::string& appendedPath,
                      uint64_t installationSize, InstallerPathCallback callback);

    FILE* input_;
    FILE* output_;
    bool interactive_;
    bool onBarLine_ = false;
    float bar_ = 0.0f;
    std::string status_;
    std::string drawn_;  // the bar line last drawn
};
