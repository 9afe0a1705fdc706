/*
 * Runs the installer's dialogs as text: each is printed with numbered choices, and the typed line
 * becomes the button. Choose and Page ask through ReadLine, which waits in WaitForInput; on the
 * main thread that wait also serves the main loop's queue, so deferred work goes on while a
 * question is open. Path and licence sheets are deferred to the main loop and report through a
 * callback, while the other dialogs answer within the call. Progress is one line redrawn in place,
 * which Print ends before it writes. Without a terminal nothing is asked and defaults are taken.
 */
#include "Installer/Source/Bridge/TerminalFrontEnd.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "Installer/Source/Bridge/Accelerator.h"
#include "Installer/Source/Bridge/FindCD.h"
#include "Installer/Source/Bridge/HtmlText.h"
#include "Installer/Source/Bridge/PathView.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/MainThread.h"
#include "Source/System/File/File.h"
#include "Source/System/Thread/Thread.h"

namespace {

const int kBarWidth = 30;
const int kDiscCheckMilliseconds = 500;
const char kStopHint[] = "  (Ctrl-C stops)";

const char* KindLabel(InstallerFrontEnd::MessageKind kind)
{
    switch (kind) {
    case InstallerFrontEnd::MessageKind::Error: return "Error";
    case InstallerFrontEnd::MessageKind::Warning: return "Warning";
    case InstallerFrontEnd::MessageKind::Message: break;
    }
    return "Message";
}

// The text cut to at most the bytes, never inside a UTF-8 character.
std::string CutText(const std::string& text, size_t bytes)
{
    if (text.size() <= bytes) {
        return text;
    }
    size_t end = bytes;
    // text[end] is the first byte left out; while it is a UTF-8 continuation byte, the cut would
    // split a character and moves back. "aé" has three bytes: cut to 2, end steps from 2 to 1 and
    // "a" remains.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Lines after the first are indented under the label.
std::string Indented(const std::string& text, const std::string& indent)
{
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
    : TerminalFrontEnd(stdin, stdout, isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1)
{}

TerminalFrontEnd::TerminalFrontEnd(FILE* input, FILE* output, bool interactive)
    : input_(input), output_(output), interactive_(interactive)
{
    // Unbuffered, so that waiting on the descriptor sees every byte not yet read.
    if (interactive_ && fileno(input_) >= 0) std::setvbuf(input_, nullptr, _IONBF, 0);
}

// One question waiting for its answer. An interrupt ends every question open; a quit asked while
// one waits is held until the last one has ended, since the loop that takes it is outside them.
class TerminalFrontEnd::Question {
public:
    explicit Question(TerminalFrontEnd& frontEnd) : frontEnd_(frontEnd) { ++frontEnd_.questions_; }
    // Only the outermost question acts. ReadLine holds one while WaitForInput opens and closes
    // another for each byte, and the interrupt must outlast the inner ones to end the whole line.
    // Clearing it here keeps an old interrupt from ending the next question. endedInstalling_ is
    // left alone, since DoErrorSheet reads it after the question has closed.
    ~Question()
    {
        if (--frontEnd_.questions_ > 0) return;
        frontEnd_.questionEnded_ = false;
        if (frontEnd_.heldStop_) {
            frontEnd_.heldStop_ = false;
            Platform::MainThread::Stop();
        }
    }
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

private:
    TerminalFrontEnd& frontEnd_;
};

// With no question open the call is dropped, as a flag set now would cut off the next question.
void TerminalFrontEnd::EndQuestion(bool installing)
{
    if (questions_ == 0) return;
    questionEnded_ = true;
    endedInstalling_ = installing;
}

TerminalFrontEnd::~TerminalFrontEnd() {}

void TerminalFrontEnd::Print(const std::string& text)
{
    LeaveBarLine();
    std::fputs(text.c_str(), output_);
    std::fflush(output_);
}

// Clearing drawn_ makes DrawProgress write the bar again on the new line even if its text has not
// changed.
void TerminalFrontEnd::LeaveBarLine()
{
    if (onBarLine_) {
        std::fputc('\n', output_);
        onBarLine_ = false;
        drawn_.clear();
    }
}

TerminalFrontEnd::Read TerminalFrontEnd::ReadLine(std::string* line)
{
    Question question(*this);
    line->clear();
    int c = EOF;
    for (;;) {
        // Waiting before each byte lets an interrupt end a line that is not finished. It relies on
        // the stream being unbuffered: a byte already in a buffer would not show on the
        // descriptor.
        if (WaitForInput(-1) < 0) return Read::Interrupted;
        c = std::fgetc(input_);
        if (c == EOF || c == '\n') break;
        *line += static_cast<char>(c);
    }
    if (c == EOF && line->empty()) return Read::End;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return Read::Line;
}

// Returns 1 when there is something to read, the end of input included, 0 when the time is up and
// -1 when the question was ended. Negative milliseconds wait without limit.
int TerminalFrontEnd::WaitForInput(int milliseconds)
{
    Question question(*this);
    const int input = fileno(input_);
    // A stream in memory has no descriptor: its text is all there.
    if (input < 0) return 1;
    // The main loop's queue is served on the main thread only; another thread watches the input
    // alone, and the second entry then keeps the zero revents it starts with.
    const bool serve = Platform::MainThread::IsCurrent();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (questionEnded_) return -1;
        // The time left is worked out anew on each round, so served tasks and signals do not
        // lengthen the wait: with 500 ms asked and 200 ms spent, poll gets 300.
        int timeout = -1;
        if (milliseconds >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        struct pollfd watched[2] = {{input, POLLIN, 0}, {Platform::MainThread::WakeDescriptor(), POLLIN, 0}};
        const int ready = poll(watched, serve ? 2 : 1, timeout);
        // A signal only sends the wait round again, where questionEnded_ is checked. On another
        // failure the caller goes on to read, and the stream reports what is wrong.
        if (ready < 0 && errno != EINTR) return 1;
        if (ready > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return 1;
        if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
            // A served task may end the question, hence the check at the top of the loop. A quit
            // taken here never reaches the main loop by itself, so it is kept for ~Question to
            // pass on.
            if (Platform::MainThread::ServeQueue()) heldStop_ = true;
            continue;
        }
        if (ready == 0) return 0;
    }
}

int TerminalFrontEnd::Rows() const
{
    struct winsize size;
    if (ioctl(fileno(output_), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
        return size.ws_row;
    }
    return 24;
}

int TerminalFrontEnd::Columns() const
{
    struct winsize size;
    if (ioctl(fileno(output_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// Returns the button counted from 1, endButton at the end of input, or -1 after an interrupt. A
// defaultButton of 0 means that Enter alone is no answer and the question is asked again.
int TerminalFrontEnd::Choose(const std::vector<std::string>& buttons, int defaultButton, int endButton)
{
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
        const Read read = ReadLine(&answer);
        if (read != Read::Line) {
            Print("\n");
            return read == Read::End ? endButton : -1;
        }
        if (answer.empty() && defaultButton != 0) {
            return defaultButton;
        }
        for (size_t i = 0; i < buttons.size(); ++i) {
            if (answer == std::to_string(i + 1)) {
                return static_cast<int>(i + 1);
            }
        }
    }
}

void TerminalFrontEnd::DoErrorSheet(const MessageSheet& sheet)
{
    OpenErrorSheet();
    std::string text = "\n";
    if (sheet.heading[0] != '\0') {
        text += std::string(sheet.heading) + "\n";
    }
    for (const OpResult& result : *sheet.list) {
        if (result.message.empty()) {
            continue;
        }
        // The indent is as wide as what stands before the message: two blanks, the label, a colon
        // and a blank. For "Error" that is 5 + 4 = 9 columns.
        const std::string label = KindLabel(KindOfCode(result.code));
        text += "  " + label + ": " + Indented(result.message, std::string(label.size() + 4, ' ')) + "\n";
    }
    Print(text);
    std::vector<std::string> buttons{StripAccelerator(sheet.button1)};
    if (sheet.button2 != nullptr) {
        buttons.push_back(StripAccelerator(sheet.button2));
    }
    int button = Choose(buttons, 1, 1);
    if (button < 0) {
        // Interrupted: the install is stopping, which the first button lets it do; a quit closes the
        // sheet as its second button would.
        button = endedInstalling_ || sheet.button2 == nullptr ? 1 : 2;
    }
    CloseErrorSheet(button);
}

void TerminalFrontEnd::DoCDRequestDialog(const DiscRequest& request)
{
    OpenCDRequest();
    Print("\n" + LocalizedFormat("{PleaseInsertCD%s}", request.displayTitle) + "\n");
    // Looked for before anything is asked, so a disc already in the drive needs no answer. Without
    // a terminal a missing disc closes the request at once with an empty root.
    std::string root = InstallerFindCD(request.volumeName, request.requiredFile);
    if (root.empty() && interactive_) {
        Print("  [1] " + StripAccelerator(LocalizedFormat("{Cancel}").c_str()) +
              "\nInsert the disc, or press Enter to cancel: ");
        for (;;) {
            const int ready = WaitForInput(kDiscCheckMilliseconds);
            // Input and interrupt both leave root empty, which cancels. The typed line must be
            // read off, or it would answer the next question.
            if (ready != 0) {
                std::string ignored;
                if (ready > 0) ReadLine(&ignored);
                Print("\n");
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
                                   uint64_t installationSize, InstallerPathCallback callback)
{
    const std::string folder(baseFolder);
    const std::string product(productName);
    const std::string appended(appendedPath);
    Platform::MainThread::Defer([this, folder, product, appended, installationSize, callback] {
        RunPathSheet(folder, product, appended, installationSize, callback);
    });
}

// Calls the callback once, with null for cancel, and returns. chosenFolder is a copy because the
// third button replaces it, after which the loop shows the sheet again with the new path and free
// space.
void TerminalFrontEnd::RunPathSheet(std::string chosenFolder, const std::string& productName,
                                    const std::string& appendedPath, uint64_t installationSize,
                                    InstallerPathCallback callback)
{
    const std::vector<std::string> buttons{StripAccelerator(LocalizedFormat("{Install}").c_str()),
                                           StripAccelerator(LocalizedFormat("{Cancel}").c_str()),
                                           StripAccelerator(LocalizedFormat("{SelectFolder}").c_str())};
    for (;;) {
        std::string shown = chosenFolder;
        if (!appendedPath.empty()) {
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
        const int button = Choose(buttons, 1, 2);
        if (button < 0) {
            callback(nullptr);
            return;
        }
        if (button == 1) {
            const std::string path = InstallPath(chosenFolder, appendedPath);
            callback(path.c_str());
            return;
        }
        if (button == 2) {
            callback(nullptr);
            return;
        }
        Print(StripAccelerator(LocalizedFormat("{Choose}").c_str()) + ": ");
        std::string folder;
        const Read read = ReadLine(&folder);
        if (read == Read::Interrupted) {
            callback(nullptr);
            return;
        }
        // At the end of input the folder stays as it is and the sheet is shown again; if the input
        // is still at its end, Choose then returns button 2, the cancel.
        if (read == Read::Line && !folder.empty()) {
            if (Tarnwick::File::DirectoryExists(folder.c_str())) {
                chosenFolder = folder;
            } else {
                Print("  " + folder + ": not a folder\n");
            }
        }
    }
}

void TerminalFrontEnd::DoRtfSheet(const char* htmlPath, const char* button1, const char* button2,
                                  InstallerButtonCallback callback, bool scrollToEnd)
{
    const std::string path(htmlPath);
    const std::vector<std::string> buttons{button1, button2};
    Platform::MainThread::Defer([this, path, buttons, callback, scrollToEnd] {
        std::string text;
        if (!ReadHtmlFileAsText(path, &text)) text = path + ": the text cannot be read\n";
        const int paged = Page("\n" + text + "\n");
        // Stands when the person made no choice, after an interrupt or when the input ended before
        // a required text was shown in full. Without a terminal Page returns 1, but a required
        // text has no default, so Choose gives button 2 there too.
        int button = 2;
        // A text that must be read to its end has no default: the person picks a button, once the
        // text was shown to its end.
        if (paged > 0 || (paged == 0 && !scrollToEnd)) button = Choose(buttons, scrollToEnd ? 0 : 1, 2);
        callback(button < 0 ? 2 : button);
    });
}

// Returns 1 once the whole text was shown, 0 if the input ended before that and -1 after an
// interrupt.
int TerminalFrontEnd::Page(const std::string& text)
{
    if (!interactive_) {
        Print(text);
        return 1;
    }
    // The text as the lines the terminal shows, long ones wrapped at its width.
    const size_t width = static_cast<size_t>(Columns() > 1 ? Columns() - 1 : 1);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Runs once even for an empty line, so blank lines are kept. A line of 100 plain letters
        // at a width of 79 gives pieces of 79 and 21.
        do {
            std::string piece = CutText(line, width);
            // If the first character has more bytes than the width, CutText gives nothing; taking
            // one byte keeps the loop from running forever.
            if (piece.empty()) piece = line.substr(0, 1);
            lines.push_back(piece);
            line.erase(0, piece.size());
        } while (!line.empty());
        start = end + 1;
    }
    const size_t page = static_cast<size_t>(Rows() > 6 ? Rows() - 2 : 4);
    for (size_t at = 0; at < lines.size(); at += page) {
        std::string shown;
        for (size_t i = at; i < lines.size() && i < at + page; ++i) shown += lines[i] + "\n";
        Print(shown);
        if (at + page >= lines.size()) break;
        Print("-- more: Enter for the next page --");
        std::string ignored;
        const Read read = ReadLine(&ignored);
        Print("\r\x1b[K");
        if (read != Read::Line) return read == Read::End ? 0 : -1;
    }
    return 1;
}

void TerminalFrontEnd::ProgressSheetShow(const char* htmlPath)
{
    // The notes' page is deleted at quit: its text is what stays on the terminal.
    std::string notes;
    if (htmlPath[0] != '\0' && ReadHtmlFileAsText(ToNativePath(htmlPath), &notes) && !notes.empty()) {
        Print("\n" + notes + "\n");
    }
    stopEnabled_ = true;
    bar_ = 0.0f;
    status_ = LocalizedFormat("{PreparingToInstall}");
    drawn_.clear();
    DrawProgress();
}

void TerminalFrontEnd::ProgressSheetUpdateBar(float fraction)
{
    // The bar never goes back, and the cap at 1 keeps the number of dots in DrawProgress from
    // falling below zero.
    if (fraction > bar_) {
        bar_ = fraction > 1.0f ? 1.0f : fraction;
        DrawProgress();
    }
}

void TerminalFrontEnd::ProgressSheetSetMessage(const char* text)
{
    if (status_ != text) {
        status_ = text;
        DrawProgress();
    }
}

void TerminalFrontEnd::DrawProgress()
{
    if (!interactive_) {
        // Without a terminal only the status texts are worth a line.
        if (status_ != drawn_) {
            drawn_ = status_;
            std::fputs((status_ + "\n").c_str(), output_);
            std::fflush(output_);
        }
        return;
    }
    const int filled = static_cast<int>(std::floor(bar_ * kBarWidth));
    const int percent = static_cast<int>(std::floor(bar_ * 100.0f));
    char head[64];
    std::snprintf(head, sizeof head, "[%s%s] %3d%% ", std::string(filled, '#').c_str(),
                  std::string(kBarWidth - filled, '.').c_str(), percent);
    const std::string hint = stopEnabled_ ? kStopHint : "";
    // One column stays free so that the line does not wrap, since "\r" only returns to the start
    // of the current row. With 80 columns, a head of 38 and the hint of 16, the status gets 80 - 1
    // - 54 = 25 bytes.
    const int room = Columns() - 1 - static_cast<int>(std::string(head).size() + hint.size());
    const std::string line = head + CutText(status_, room > 0 ? static_cast<size_t>(room) : 0) + hint;
    if (line == drawn_) {
        return;
    }
    drawn_ = line;
    std::fputs(("\r" + line + "\x1b[K").c_str(), output_);
    std::fflush(output_);
    onBarLine_ = true;
}

// The answer is not looked at: Enter, the end of input and an interrupt all lead on to the signal,
// without which the waiting side would stay blocked. The bar is redrawn first to take the stop
// hint away.
void TerminalFrontEnd::ProgressSheetWaitForOK(Tarnwick::REvent* event)
{
    stopEnabled_ = false;
    if (interactive_) {
        if (onBarLine_) DrawProgress();
        Choose({StripAccelerator(LocalizedFormat("{OK}").c_str())}, 1, 1);
    }
    if (event != nullptr) {
        Tarnwick::REvent::Signal(event);
    }
}

void TerminalFrontEnd::ProgressSheetDisableStop()
{
    stopEnabled_ = false;
    // Away from the bar line nothing is redrawn; the next drawing leaves the hint out.
    if (onBarLine_) DrawProgress();
}

void TerminalFrontEnd::ProgressSheetHide() { LeaveBarLine(); }
