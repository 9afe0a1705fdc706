/*
 * Checks formatted output, source path shortening, and the calls that end the process. Those calls
 * run in a child process, where the death tests look at the signal and standard error; the
 * assertion test then also reads the log file the child appended to. Printed text comes back
 * through a plain callback, which stores it in a global string.
 */
#include "Source/System/Debug/Debug.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Tarnwick {
namespace {

std::string gCaptured;

// Each call replaces the text, so output handed over in several pieces would fail the comparisons.
void Capture(const char* text) { gCaptured = text; }

TEST(DebugTest, PrintfFormatsIntoFourKilobytes)
{
    Debug::Printf(Capture, "%s=%d", "files", 12);
    EXPECT_EQ("files=12", gCaptured);
    std::string longText(5000, 'x');
    Debug::Printf(Capture, "%s", longText.c_str());
    // 4095 characters and the terminator make 4096 bytes; the rest is cut.
    EXPECT_EQ(std::string(4095, 'x'), gCaptured);
}

TEST(DebugTest, ShortenSourcePathWritesForwardSlashesWithinTheSize)
{
    char out[64];
    Debug::ShortenSourcePath("Source\\System\\File.cpp", out, sizeof out);
    EXPECT_STREQ("Source/System/File.cpp", out);
    char small[8];
    Debug::ShortenSourcePath("Source\\System\\File.cpp", small, sizeof small);
    // Seven characters and the terminator fill the eight bytes.
    EXPECT_STREQ("Source/", small);
}

TEST(DebugDeathTest, FatalErrorPrintsAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Debug::FatalError("Out of memory"), testing::KilledBySignal(SIGABRT), "^Out of memory$");
    // The empty pattern matches any output, so only the abort is checked for a null message.
    EXPECT_EXIT(Debug::FatalError(nullptr), testing::KilledBySignal(SIGABRT), "");
}

std::string ExecutableFolder()
{
    char path[1024];
    // readlink adds no terminator, so the length sets the end. A failure gives an empty folder,
    // because rfind's npos plus 1 wraps to 0.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string folder(path, length > 0 ? static_cast<size_t>(length) : 0);
    return folder.substr(0, folder.rfind('/') + 1);
}

// The line of the log that carries the text, or "" when there is none; other tests append to the
// same log at the same time.
std::string FindLogLine(const std::string& log, const std::string& text)
{
    std::ifstream file(log, std::ios::binary);
    std::string line;
    std::string found;
    while (std::getline(file, line)) {
        if (line.find(text) != std::string::npos) {
            EXPECT_EQ("", found) << "more than one line with " << text;
            // getline drops the line break; it is put back so that the caller can compare the
            // whole line.
            found = line + "\n";
        }
    }
    return found;
}

TEST(DebugDeathTest, AssertionWritesItsLineToStandardErrorAndTheLogThenAborts)
{
    // Forked without a new start, so the child writes the very text made here.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string log = ExecutableFolder() + "Errors/Assert.log";
    // The process id and the time tell this run's line from others in the log. A child started
    // anew would make a different text from its own id.
    const std::string text =
        "two files expected, run " + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
    const int line = __LINE__ + 2;
    EXPECT_EXIT(Debug::AssertionFailedWithText("count == 2", text.c_str(), __FILE__, line),
                testing::KilledBySignal(SIGABRT),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  [^ ]*tests/System/DebugTest\\.cpp\\(" +
                    std::to_string(line) + "\\) : Assertion failed: count == 2  \"" + text + "\"\n");

    const std::string added = FindLogLine(log, text);
    // "YYYY/MM/DD HH:MM:SS", two spaces, the place, the expression and the text, one line.
    ASSERT_GT(added.size(), 21u) << "no line in " << log;
    // The stamp takes offsets 0 to 18, the spaces 19 and 20. The length check above keeps substr
    // from throwing on a missing line.
    EXPECT_EQ("  ", added.substr(19, 2));
    const std::string expectedTail =
        std::string(__FILE__) + "(" + std::to_string(line) + ") : Assertion failed: count == 2  \"" + text + "\"\n";
    EXPECT_EQ(expectedTail, added.substr(21));
    // The time is the current time in coordinated universal time.
    tm date;
    // strptime may leave fields it does not parse untouched, and timegm reads the structure
    // afterwards.
    memset(&date, 0, sizeof date);
    const std::string stamp = added.substr(0, 19);
    const char* end = strptime(stamp.c_str(), "%Y/%m/%d %H:%M:%S", &date);
    ASSERT_TRUE(end && *end == '\0') << stamp;
    // A stamp in a local time one hour off would differ by 3600 seconds and fail one of the two
    // bounds.
    EXPECT_LE(difftime(time(nullptr), timegm(&date)), 60.0);
    EXPECT_GE(difftime(time(nullptr), timegm(&date)), -2.0);
}

TEST(DebugDeathTest, AssertMacroStopsOnlyWhenFalse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int files = 2;
    TARNWICK_ASSERT(files == 2);
    TARNWICK_ASSERT_TEXT(files == 2, "never shown");
    // The message carries the expression as written, not its value, and an empty pair of quotes
    // where no text is given. The plus is escaped because the pattern is a regular expression.
    EXPECT_EXIT(TARNWICK_ASSERT(files + 1 == 2), testing::KilledBySignal(SIGABRT),
                "Assertion failed: files \\+ 1 == 2  \"\"\n");
    EXPECT_EXIT(TARNWICK_ASSERT_TEXT(files == 3, "three"), testing::KilledBySignal(SIGABRT),
                "Assertion failed: files == 3  \"three\"\n");
}

}  // namespace
}  // namespace Tarnwick
