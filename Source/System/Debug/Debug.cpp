/*
 * Writes debug text to standard error and ends the process on fatal errors and failed assertions.
 * Both assertion entries end in AssertionFailedWithText, which builds one line, prints it, tries
 * to append it to a log file, and then stops in a debugger or aborts. The log module at the end
 * has only an empty shutdown, registered while static objects are initialised.
 */
#include "Source/System/Debug/Debug.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/Time.h"
#include "Source/System/Using/Using.h"

namespace Tarnwick {
namespace Debug {

namespace {

// Source-tree prefixes stripped from assertion paths. None are configured in the updater.
const char* const kSourcePrefixes[] = {nullptr};

// Linux gives the tracing process's id in the TracerPid line, 0 when there is none. Without a
// readable status file the answer is no.
bool DebuggerAttached()
{
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return false;
    char line[256];
    long tracer = 0;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            tracer = strtol(line + 10, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return tracer != 0;
}

// Flushed at once because abort need not write out buffered streams.
void WriteToStandardError(const char* text)
{
    fputs(text, stderr);
    fflush(stderr);
}

}  // namespace

void Print(const char* text)
{
    if (text) WriteToStandardError(text);
}

void VPrintf(OutputFunction output, const char* format, va_list arguments)
{
    char text[4096];
    String::VFormat(text, sizeof text, format, arguments);
    (output ? output : Print)(text);
}

void Printf(OutputFunction output, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VPrintf(output, format, arguments);
    va_end(arguments);
}

void Break()
{
    // Without a debugger SIGTRAP would end the process by default, hence the test.
    if (DebuggerAttached()) raise(SIGTRAP);
}

void FatalError(const char* text)
{
    Print(text);
    Break();
    abort();
}

void ShortenSourcePath(const char* path, char* out, size_t size)
{
    if (!out || size == 0) return;
    char forward[512];
    Path::ToForwardSlashes(path ? path : "", forward, sizeof forward);
    const char* shortened = forward;
    // The null entry ends the table. Separators are converted before this, so prefixes must be
    // written with "/"; the first match wins.
    for (const char* const* prefix = kSourcePrefixes; *prefix; ++prefix) {
        if (String::EqualNI(forward, *prefix, String::Length(*prefix))) {
            shortened = forward + String::Length(*prefix);
            break;
        }
    }
    String::Copy(out, shortened, size);
}

void AssertionFailed(const char* expression, const char* file, int line)
{
    AssertionFailedWithText(expression, "", file, line);
}

void AssertionFailedWithText(const char* expression, const char* text, const char* file, int line)
{
    Time::Calendar date;
    Time::ToCalendar(Time::GetCurrentTime(), &date);

    char shortFile[256];
    ShortenSourcePath(file, shortFile, sizeof shortFile);
    char message[2048];
    String::Format(message, sizeof message, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                   date.year, date.month, date.day, date.hour, date.minute, date.second, shortFile, line,
                   expression ? expression : "", text ? text : "");
    // Comes before the file work, so the message is out even when the log cannot be written.
    WriteToStandardError(message);

    char application[1024];
    if (System::GetApplicationFolder(application, sizeof application)) {
        // Appended without a separator, so the application folder must end in one. A path of 512
        // characters or more skips the log.
        std::string folder = std::string(application) + "Errors";
        if (folder.size() < 512) {
            File::CreateDirectory(folder.c_str(), 1);
            if (FILE* log = fopen((folder + "/Assert.log").c_str(), "a")) {
                fputs(message, log);
                fclose(log);
            }
        }
    }

    Break();
    abort();
}

}  // namespace Debug

namespace Log {

void Shutdown() {}

namespace {

Using::GlobalUse gRegistration("Tarnwick::Log", Shutdown);
// The comma expression exists to run AddDependency during static initialisation, after
// gRegistration above it; the bool's value is not used.
[[maybe_unused]] const bool gNeedsFiles = (Using::AddDependency("Tarnwick::Log", "Tarnwick::File"), true);

}  // namespace

}  // namespace Log
}  // namespace Tarnwick
