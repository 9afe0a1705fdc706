// The result record of every installer step, the one rule by which results combine, the labels of
// the message log, and the two message formatters every installer source uses.
//
// No step of the installer throws: a failure is an OpResult returned by value. Codes:
//   0 success, 1 information (also an error lowered inside a non-fatal block), 2 warning,
//   3 error, 4 cancelled by the user or the end of a non-destructive run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/FormatArgs.h"

constexpr int32_t kResultSuccess = 0;
constexpr int32_t kResultInformation = 1;
constexpr int32_t kResultWarning = 2;
constexpr int32_t kResultError = 3;
constexpr int32_t kResultCanceled = 4;

struct OpResult {
    int32_t code;
    std::string message;
    // An error that a non-fatal block must not lower (an archive whose signature does not hold).
    bool fatal = false;

    OpResult() : code(kResultSuccess) {}
    explicit OpResult(int32_t resultCode) : code(resultCode) {}
    OpResult(int32_t resultCode, std::string text) : code(resultCode), message(std::move(text)) {}

    // Combines a later result into this one: the worst code wins, and among equal codes the later
    // message wins (a success with a message replaces a bare success).
    void Merge(const OpResult& next)
    {
        if (next.code >= code) {
            code = next.code;
            message = next.message;
            fatal = next.fatal;
        }
    }
};

// The results a step of the install flow collects for the user, in the order they came.
using MessageList = std::vector<OpResult>;

// The five seven-character labels of the unattended message log, indexed by the code.
extern const char* const kSeverityLabels[5];

// The label of a code; a code outside 0..4 gets the label of the nearest code.
const char* SeverityLabel(int32_t code);

// The message of a failed file operation followed by its cause, the file layer's error code as a
// short text: "<message> (No space left on device)". The code is the calling thread's last file error
// unless given; with no error the message stands alone. The localized texts stay as the patch gives
// them: the cause is added after them, the same way at every failure.
std::string WithFileCause(const std::string& message);
std::string WithFileCause(const std::string& message, int32_t code);

// printf-style formatting into a 1024-byte text: "%I64" is read as "%ll", positional directives
// ("%1$s") work, and a longer text is cut to its first 1023 bytes. The arguments are typed, so a
// directive that does not fit its argument (or "%n") is never handed to the C library; it is kept
// in the text as written.
template <typename... Args>
std::string PlainFormat(const char* format, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return FormatWithArgs(format, list, sizeof...(Args));
}

// PlainFormat without the cut at 1023 bytes, for the lines of records that are read back (the
// uninstall record): a line cut there would leave the document unreadable.
template <typename... Args>
std::string UncutFormat(const char* format, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return FormatWithArgs(format, list, sizeof...(Args), false);
}

// Like PlainFormat, after every "{Name}" of the format has been replaced by its value in the
// localization table. Only the format is expanded: the arguments are inserted as they are.
//
// The values of the localization table are data (Localization.xml, or the file an option names), so
// a value is used as a format only when its directives take exactly the arguments that the name's own
// directives take ("{File%sNotFound}" takes one text), each with a fitting type, and hold no "%n";
// otherwise the name stands as if the table lacked it ("<File%sNotFound>", filled in).
template <typename... Args>
std::string LocalizedFormat(const char* format, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return LocalizeWithArgs(format, list, sizeof...(Args));
}
