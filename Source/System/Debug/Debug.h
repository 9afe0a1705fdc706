// Debug output, the fatal-error stop and assertions.
//
// Assertions are always on: a failed assertion writes one dated line to standard error and to
// Errors/Assert.log in the application folder, then ends the process.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Tarnwick {
namespace Debug {

// Writes the text to standard error; a null text is ignored.
void Print(const char* text);

// Where Printf sends its formatted text (Print by default).
typedef void (*OutputFunction)(const char* text);

// Formats into 4096 bytes (longer output is cut) and hands the text to output.
void Printf(OutputFunction output, const char* format, ...) __attribute__((format(printf, 2, 3)));
void VPrintf(OutputFunction output, const char* format, va_list arguments);

// Stops in the debugger when one is attached; otherwise does nothing.
void Break();

// Writes the text (when not null) to standard error, breaks into an attached debugger and aborts.
[[noreturn]] void FatalError(const char* text);

// The targets of every assertion. They never return.
[[noreturn]] void AssertionFailed(const char* expression, const char* file, int line);
[[noreturn]] void AssertionFailedWithText(const char* expression, const char* text, const char* file, int line);

// The source path with "\" written as "/" and a configured source-tree prefix removed (compared
// ignoring case). Writes at most size bytes, always terminated.
void ShortenSourcePath(const char* path, char* out, size_t size);

}  // namespace Debug

// The log module. Nothing in the updater writes to it, so it is never started: it has no files open
// and no thread, and its shutdown finds nothing to do. It is registered with the module registry so
// that the file module outlives it.
namespace Log {
void Shutdown();
}  // namespace Log

}  // namespace Tarnwick

#define TARNWICK_ASSERT(expression)                                                                                    \
    ((expression) ? (void)0 : ::Tarnwick::Debug::AssertionFailed(#expression, __FILE__, __LINE__))

#define TARNWICK_ASSERT_TEXT(expression, text)                                                                         \
    ((expression) ? (void)0 : ::Tarnwick::Debug::AssertionFailedWithText(#expression, (text), __FILE__, __LINE__))
