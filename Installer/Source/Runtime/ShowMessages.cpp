#include "Installer/Source/Runtime/ShowMessages.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "Installer/Source/Runtime/InstallerInterfaceHooks.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Source/System/File/File.h"

namespace {

// Two threads reporting at once must not interleave their blocks.
std::mutex gMessageLogLock;

// A log line's text with every CR and LF made a blank: a text can never start a line of its own (a
// forged "CLICKED:" line, say).
std::string OnOneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

void AddLine(std::string* block, const std::string& text)
{
    *block += OnOneLine(text);
    *block += "\r\n";
}

std::string CurrentTimeText()
{
    const std::time_t now = std::time(nullptr);
    char text[64] = "";
    if (ctime_r(&now, text) == nullptr) return std::string();
    std::string result = text;
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

// Appends one block to the log, in one write, creating the file when it is missing. The file is
// opened for writing only, so a file that cannot be written is a failure here, not a silent loss.
void WriteMessageLog(const std::string& path, const MessageList& list, const char* clicked)
{
    std::string block;
    AddLine(&block, "");
    AddLine(&block, PlainFormat("====  Message Log %s  ====", CurrentTimeText()));
    for (const OpResult& entry : list) AddLine(&block, PlainFormat("%s: %s", SeverityLabel(entry.code), entry.message));
    AddLine(&block, PlainFormat("CLICKED: %s", clicked));

    std::lock_guard<std::mutex> guard(gMessageLogLock);
    Tarnwick::File::Handle* file = nullptr;
    bool written = Tarnwick::File::Open(path.c_str(), Tarnwick::File::kOpenWrite | Tarnwick::File::kOpenAtEnd, &file);
    if (written) {
        written = Tarnwick::File::WriteBytes(file, block.data(), static_cast<uint32_t>(block.size()));
        written = Tarnwick::File::Close(file) && written;
    }
    // An unattended run has no one to ask; its standard error is the one place left to say so.
    if (!written)
        std::fprintf(stderr, "Could not write the message log \"%s\" (error %d).\n", path.c_str(),
                     static_cast<int>(Tarnwick::File::GetLastError()));
}

}  // namespace

int ShowMessages(const MessageList& list, const char* title, const char* button1, const char* button2,
                 int defaultButton)
{
    const std::string logPath = GetCommandLineOption(InstallerOption::Errors);
    if (!logPath.empty()) {
        const int chosen = defaultButton != 1 && button2 != nullptr ? 2 : 1;
        const char* clicked = chosen == 2 ? button2 : button1;
        WriteMessageLog(logPath, list, clicked != nullptr ? clicked : "");
        return chosen;
    }
    if (list.size() == 1 && list[0].code == kResultCanceled && list[0].message.empty() && button2 == nullptr) return 1;
    return InstallerInterface().DoErrorSheet(&list, title != nullptr ? title : "", button1 != nullptr ? button1 : "",
                                             button2);
}

int ShowSingleMessage(const OpResult& result, const char* title, const char* button1, const char* button2,
                      int defaultButton)
{
    const MessageList list{result};
    return ShowMessages(list, title, button1, button2, defaultButton);
}
