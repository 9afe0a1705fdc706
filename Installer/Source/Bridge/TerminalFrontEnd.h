// The front end for people at a terminal.
//
// Message lists are printed with the kind of each message and a numbered prompt for the buttons;
// the licence is paged; the progress sheet is a bar with the status text, redrawn in place, with
// the release notes printed as text above it. Without a terminal nobody is asked: every dialog
// takes its default answer (button 1; the disc request and a licence that must be read are
// cancelled and declined) and the progress is printed as one line per status text. While a
// question waits for its answer the main thread's queue is served, so that an interrupt ends the
// question at once (EndQuestion).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Installer/Source/Bridge/FrontEnd.h"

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
    void EndQuestion(bool installing) override;

private:
    // What waiting for an answer gave.
    enum class Read { Line, End, Interrupted };
    class Question;

    // Prints the buttons numbered from 1 and reads the choice. An empty answer takes defaultButton
    // when it is not 0; the end of the input takes endButton; an interrupt gives -1. Without a
    // person: defaultButton, or endButton when that is 0.
    int Choose(const std::vector<std::string>& buttons, int defaultButton, int endButton);
    // One line of input without its line end.
    Read ReadLine(std::string* line);
    // Waits up to the milliseconds (-1: no limit) for input, serving the main thread's queue
    // meanwhile: 1 when there is input (or the input has ended), 0 when the time ran out, -1 when
    // an interrupt ended the question.
    int WaitForInput(int milliseconds);
    // Shows the text a screen at a time; 1 once it was shown to its end, 0 when the input ended
    // first, -1 when an interrupt came.
    int Page(const std::string& text);
    int Rows() const;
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
    bool stopEnabled_ = false;  // the progress line says that Ctrl-C stops
    int questions_ = 0;         // questions waiting for an answer, nested ones included
    bool questionEnded_ = false;
    bool endedInstalling_ = false;
    bool heldStop_ = false;  // a quit asked while a question waited, passed on when it ends
    float bar_ = 0.0f;
    std::string status_;
    std::string drawn_;  // the bar line last drawn
};
