/*
 * Supplies the log label for a result code and appends the cause of a file error to a message.
 */
#include "Installer/Source/Runtime/OpResult.h"

#include <cstring>

#include "Source/System/File/File.h"

const char* const kSeverityLabels[5] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};

const char* SeverityLabel(int32_t code)
{
    // The code indexes the label array, so it is clamped first: -1 gives "SUCCESS" and 7 gives "
    // CANCEL".
    if (code < kResultSuccess) code = kResultSuccess;
    if (code > kResultCanceled) code = kResultCanceled;
    return kSeverityLabels[code];
}

// The last error is read at the moment of the call, so no other file operation may come between
// the failure and this.
std::string WithFileCause(const std::string& message) { return WithFileCause(message, Tarnwick::File::GetLastError()); }

std::string WithFileCause(const std::string& message, int32_t code)
{
    namespace File = Tarnwick::File;
    if (code == File::kErrorNone) return message;
    // The layer passes on the system's errno above its own codes; the system has the words for it.
    if (code > File::kErrorPosixBase) return message + " (" + std::strerror(code - File::kErrorPosixBase) + ")";
    // Stays for a code without a case below, so the number is still shown with some text.
    const char* text = "an error of the file system";
    switch (code) {
    case File::kErrorFileNotFound: text = "the file was not found or is a folder"; break;
    case File::kErrorOpen: text = "the file could not be opened"; break;
    case File::kErrorWrite: text = "nothing was written"; break;
    case File::kErrorEndOfFile: text = "the file ended early"; break;
    case File::kErrorBadArgument: text = "a call of the system failed"; break;
    case File::kErrorNotSupported: text = "the operation is not supported"; break;
    case File::kErrorRange: text = "a position out of range"; break;
    default: break;
    }
    return message + " (error " + std::to_string(code) + ": " + text + ")";
}
