/*
 * Shows the installer's questions and progress as text on one output stream and takes the answers
 * from one input stream. The dialogs print their text, get a button number from Choose or a line
 * from ReadLine, and hand the result on; the path and text sheets do this in a call deferred on
 * the main thread. The progress methods share bar_, status_ and drawn_, which DrawProgress turns
 * into a line. Dialog text goes through Print, which first ends an open bar line, so that a
 * question does not land on the bar.
 */
#include "Installer/Source/App/Bridge/TerminalFrontEnd.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

#include "Installer/Source/App/Bridge/Accelerator.h"
#include "Installer/Source/App/Bridge/FindCD.h"
#include "Installer/Source/App/Bridge/PathView.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/MainThread.h"
#include "Source/System/File/File.h"
#include "Source/System/Thread/Thread.h"

namespace {

// DrawProgress formats the bar into 64 bytes: the cells plus 8 other characters and the
// terminating zero, so a width above 55 would be cut off.
const int kBarWidth = 30;
const int kDiscCheckMilliseconds = 500;

const char* KindLabel(InstallerFrontEnd::MessageKind kind) {
    switch (kind) {
        case InstallerFrontEnd::MessageKind::Error:
            return "Error";
        case InstallerFrontEnd::MessageKind::Warning:
            return "Warning";
        case InstallerFrontEnd::MessageKind::Message:
            break;
    }
    // Reached by Message and by a value that has no case above.
    return "Message";
}

// The text cut to at most the bytes, never inside a UTF-8 character.
std::string CutText(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    // The byte at the cut decides: while it is a continuation byte (10xxxxxx), the cut moves back
    // to the start of that character. "aé" is the bytes 61 C3 A9; cut to 2, it steps back from A9
    // to C3 and leaves "a".
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Lines after the first are indented under the label.
std::string Indented(const std::string& text, const std::string& indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
    return out;
}

}  // namespace

TerminalFrontEnd::TerminalFrontEnd()
    : TerminalFrontEnd(stdin, stdout, isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) {}

TerminalFrontEnd::TerminalFrontEnd(FILE* input, FILE* output, bool interactive)
    : input_(input), output_(output), interactive_(interactive) {}

TerminalFrontEnd::~TerminalFrontEnd() {}

void TerminalFrontEnd::Print(const std::string& text) {
    LeaveBarLine();
    // Flushed at once, because a prompt such as "Choice: " has no line end that would push it out.
    std::fputs(text.c_str(), output_);
    std::fflush(output_);
}

void TerminalFrontEnd::LeaveBarLine() {
    if (onBarLine_) {
        std::fputc('\n', output_);
        onBarLine_ = false;
        // Forgetting the last line makes the next DrawProgress draw again, even when bar and
        // status are unchanged.
        drawn_.clear();
    }
}

bool TerminalFrontEnd::ReadLine(std::string* line) {
    line->clear();
    int c;
    while ((c = std::fgetc(input_)) != EOF) {
        if (c == '\n') {
            break;
        }
        *line += static_cast<char>(c);
    }
    // A last line without a line end still counts as a line; the false comes with the next call.
    // An empty line returns true with empty text, which Choose reads as the default.
    if (c == EOF && line->empty()) {
        return false;
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return true;
}

bool TerminalFrontEnd::InputReady(int milliseconds) {
    struct pollfd watched = {fileno(input_), POLLIN, 0};
    // poll also answers above 0 for a hang-up or an error on the descriptor. A timeout (0) and a
    // failed wait (-1) both count as no input.
    return poll(&watched, 1, milliseconds) > 0;
}

int TerminalFrontEnd::Columns() const {
    struct winsize size;
    // Fails when the output is not a terminal, and some terminals report a width of 0; both fall
    // back to 80.
    if (ioctl(fileno(output_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

int TerminalFrontEnd::Choose(const std::vector<std::string>& buttons, int defaultButton, int endButton) {
    if (!interactive_) {
        return defaultButton != 0 ? defaultButton : endButton;
    }
    std::string choices;
    for (size_t i = 0; i < buttons.size(); ++i) {
        choices += "  [" + std::to_string(i + 1) + "] " + buttons[i];
    }
    for (;;) {
        std::string prompt = choices + "\n";
        prompt += defaultButton != 0 ? "Choice [" + std::to_string(defaultButton) + "]: " : std::string("Choice: ");
        Print(prompt);
        std::string answer;
        if (!ReadLine(&answer)) {
            Print("\n");
            return endButton;
        }
        if (answer.empty() && defaultButton != 0) {
            return defaultButton;
        }
        for (size_t i = 0; i < buttons.size(); ++i) {
            // Only the exact number matches: "2" picks the second button, while "02", "2 " or a
            // number out of range prints the choices again.
            if (answer == std::to_string(i + 1)) {
                return static_cast<int>(i + 1);
            }
        }
    }
}

void TerminalFrontEnd::DoErrorSheet(const MessageSheet& sheet) {
    OpenErrorSheet();
    std::string text = "\n";
    if (sheet.heading[0] != '\0') {
        text += std::string(sheet.heading) + "\n";
    }
    for (const OpResult& result : *sheet.list) {
        if (result.message.empty()) {
            continue;
        }
        // The indent is the label plus two spaces before it and ": " after it: 9 for "Error", so
        // later lines start under the first one's text.
        const std::string label = KindLabel(KindOfCode(result.code));
        text += "  " + label + ": " + Indented(result.message, std::string(label.size() + 4, ' ')) + "\n";
    }
    Print(text);
    std::vector<std::string> buttons{StripAccelerator(sheet.button1)};
    if (sheet.button2 != nullptr) {
        buttons.push_back(StripAccelerator(sheet.button2));
    }
    CloseErrorSheet(Choose(buttons, 1, 1));
}

void TerminalFrontEnd::DoCDRequestDialog(const DiscRequest& request) {
    OpenCDRequest();
    Print("\n" + LocalizedFormat("{PleaseInsertCD%s}", request.displayTitle) + "\n");
    std::string root = InstallerFindCD(request.volumeName, request.requiredFile);
    if (root.empty() && interactive_) {
        Print("  [1] " + StripAccelerator(LocalizedFormat("{Cancel}").c_str()) + "\n");
        for (;;) {
            // The wait for input also paces the loop, giving one disc check per 500 ms. Whatever
            // line arrives, or the end of the input, cancels: root is still empty here and is
            // passed on that way.
            if (InputReady(kDiscCheckMilliseconds)) {
                std::string ignored;
                ReadLine(&ignored);
                break;
            }
            root = InstallerFindCD(request.volumeName, request.requiredFile);
            if (!root.empty()) {
                break;
            }
            // A disc in the drive that is not the one asked for comes out, so the person can swap it.
            EjectAllOpticalVolumes();
        }
    }
    CloseCDRequest(root);
}

void TerminalFrontEnd::DoPathSheet(const char* baseFolder, const char* productName, const char* appendedPath,
                                   uint64_t installationSize, InstallerPathCallback callback) {
    // Copied because the sheet runs after this call has returned, when the caller's pointers may
    // no longer hold. The front end itself is captured as a bare pointer and must outlive the
    // deferred call.
    const std::string folder(baseFolder);
    const std::string product(productName);
    const std::string appended(appendedPath);
    Platform::MainThread::Defer([this, folder, product, appended, installationSize, callback] {
        RunPathSheet(folder, product, appended, installationSize, callback);
    });
}

void TerminalFrontEnd::RunPathSheet(std::string chosenFolder, const std::string& productName,
                                    const std::string& appendedPath, uint64_t installationSize,
                                    InstallerPathCallback callback) {
    const std::vector<std::string> buttons{StripAccelerator(LocalizedFormat("{Install}").c_str()),
                                           StripAccelerator(LocalizedFormat("{Cancel}").c_str()),
                                           StripAccelerator(LocalizedFormat("{SelectFolder}").c_str())};
    for (;;) {
        std::string shown = chosenFolder;
        if (!appendedPath.empty()) {
            // A slash is added only where the folder does not end in one: "/Games" and "Tarn" give
            // "/Games/Tarn", "/" and "Tarn" give "/Tarn".
            shown += (shown.empty() || shown.back() != '/' ? "/" : "") + appendedPath;
        }
        Print("\n" + LocalizedFormat("{MacOS_%sWillBeInstalledInto}", productName) + "\n  " + shown + "\n  " +
              LocalizedFormat("{MacOS_InstallationSize}") + " " + FormatSize(installationSize, true) + "\n  " +
              LocalizedFormat("{MacOS_AvailableDiskSpace}") + " " +
              FormatSize(Tarnwick::File::GetFreeSpace(chosenFolder.c_str()), true) + "\n");
        // The staircase from the volume down, the folders the install will make marked "+".
        PathView view;
        view.SetPath(chosenFolder, appendedPath);
        Print(view.Text());
        // The numbers follow the order of buttons above: 1 installs, 2 cancels, 3 falls through to
        // the folder question. The end of the input cancels; without a person the default 1 ends
        // the loop in its first round.
        const int button = Choose(buttons, 1, 2);
        if (button == 1) {
            const std::string path = InstallPath(chosenFolder, appendedPath);
            // The pointer belongs to the local path, so it holds only until the callback returns.
            callback(path.c_str());
            return;
        }
        if (button == 2) {
            callback(nullptr);
            return;
        }
        Print(StripAccelerator(LocalizedFormat("{Choose}").c_str()) + ": ");
        std::string folder;
        // An empty line or a name that is no folder leaves chosenFolder as it was, and the sheet
        // is shown again.
        if (ReadLine(&folder) && !folder.empty()) {
            if (Tarnwick::File::DirectoryExists(folder.c_str())) {
                chosenFolder = folder;
            } else {
                Print("  " + folder + ": not a folder\n");
            }
        }
    }
}

void TerminalFrontEnd::DoRtfSheet(const char* htmlPath, const char* button1, const char* button2,
                                  InstallerButtonCallback callback, bool scrollToEnd) {
    const std::string path(htmlPath);
    const std::vector<std::string> buttons{button1, button2};
    Platform::MainThread::Defer([this, path, buttons, callback, scrollToEnd] {
        Print("\n" + path + "\n");
        // A text that must be read to its end has no default: the person picks a button.
        callback(Choose(buttons, scrollToEnd ? 0 : 1, 2));
    });
}

void TerminalFrontEnd::ProgressSheetShow(const char* htmlPath) {
    if (htmlPath[0] != '\0') {
        Print(std::string(htmlPath) + "\n");
    }
    // The bar is set back here because ProgressSheetUpdateBar only moves it forward.
    bar_ = 0.0f;
    status_ = LocalizedFormat("{PreparingToInstall}");
    drawn_.clear();
    DrawProgress();
}

void TerminalFrontEnd::ProgressSheetUpdateBar(float fraction) {
    // Smaller or equal fractions are dropped, so the bar does not run backwards. The cap at 1
    // keeps the filled cells within kBarWidth; beyond it the count of empty cells in DrawProgress
    // would turn negative.
    if (fraction > bar_) {
        bar_ = fraction > 1.0f ? 1.0f : fraction;
        DrawProgress();
    }
}

void TerminalFrontEnd::ProgressSheetSetMessage(const char* text) {
    if (status_ != text) {
        status_ = text;
        DrawProgress();
    }
}

void TerminalFrontEnd::DrawProgress() {
    if (!interactive_) {
        // Without a terminal only the status texts are worth a line.
        if (status_ != drawn_) {
            drawn_ = status_;
            std::fputs((status_ + "\n").c_str(), output_);
            std::fflush(output_);
        }
        return;
    }
    // Rounded down, so a full bar and 100% appear only at 1: a fraction of 0.999 draws 29 of 30
    // cells and 99%.
    const int filled = static_cast<int>(std::floor(bar_ * kBarWidth));
    const int percent = static_cast<int>(std::floor(bar_ * 100.0f));
    char head[64];
    std::snprintf(head, sizeof head, "[%s%s] %3d%% ", std::string(filled, '#').c_str(),
                  std::string(kBarWidth - filled, '.').c_str(), percent);
    // One column stays free so that the line does not wrap, since "\r" returns only to the start
    // of the current row. With 80 columns and the 38 characters of the head, 41 bytes remain for
    // the status.
    const int room = Columns() - 1 - static_cast<int>(std::string(head).size());
    const std::string line = head + CutText(status_, room > 0 ? static_cast<size_t>(room) : 0);
    if (line == drawn_) {
        return;
    }
    drawn_ = line;
    // "\r" goes back over the old line and the escape sequence erases what a longer one left
    // behind.
    std::fputs(("\r" + line + "\x1b[K").c_str(), output_);
    std::fflush(output_);
    onBarLine_ = true;
}

void TerminalFrontEnd::ProgressSheetWaitForOK(Tarnwick::REvent* event) {
    // Without a person the event is signalled at once, so whoever waits on it is not held up.
    if (interactive_) {
        Choose({StripAccelerator(LocalizedFormat("{OK}").c_str())}, 1, 1);
    }
    if (event != nullptr) {
        Tarnwick::REvent::Signal(event);
    }
}

// The bar is drawn without a stop button, so there is nothing to disable.
void TerminalFrontEnd::ProgressSheetDisableStop() {}

// The finished bar stays on the screen; only the cursor moves on to a new line.
void TerminalFrontEnd::ProgressSheetHide() { LeaveBarLine(); }
