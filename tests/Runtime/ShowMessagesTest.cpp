/*
 * Checks how ShowMessages reports a list of results, with and without the Errors option that names
 * a log. With the option set, a block is appended to the log and the default button is returned
 * without a call to the front end; without it, the scripted error sheet supplies the answer. The
 * option and the front end pointer are global state, so the fixture installs the front end before
 * a test and resets both afterwards. Buttons are numbered from 1.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/ShowMessages.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::TempDir;

class ShowMessagesTest : public ::testing::Test {
protected:
    void SetUp() override { InstallerSetFrontEnd(&frontEnd_); }
    void TearDown() override
    {
        // The sheet test sets no option itself and relies on none being left over from a log test
        // in the same process.
        SetCommandLineOption(InstallerOption::Errors, nullptr);
        InstallerSetFrontEnd(nullptr);
    }

    // Runs ShowMessages with the log at path and checks that the file grew by exactly the block the
    // lines make, the time line being that of a second between the call's start and its end.
    int ShowLogged(const std::string& path, const MessageList& list, const char* button1, const char* button2,
                   int defaultButton, const std::vector<std::string>& lines)
    {
        SetCommandLineOption(InstallerOption::Errors, path.c_str());
        // ReadAll gives an empty string for a log that does not exist yet, so creating and
        // appending are checked by the same equation, after == before + block.
        const std::string before = ReadAll(path);
        const std::time_t start = std::time(nullptr);
        const int button = ShowMessages(list, "Heading", button1, button2, defaultButton);
        const std::time_t end = std::time(nullptr);
        const std::string after = ReadAll(path);

        bool matched = false;
        // The stamp has a resolution of one second and the call may cross a second's boundary, so
        // each second from start to end is tried: with start 100 and end 101, up to two candidate
        // blocks are compared.
        for (std::time_t t = start; t <= end && !matched; ++t) {
            char text[64];
            ctime_r(&t, text);
            std::string stamp = text;
            // ctime_r ends its text with a newline, which the heading line does not contain.
            stamp.pop_back();
            std::string block = "\r\n====  Message Log " + stamp + "  ====\r\n";
            for (const std::string& line : lines) block += line + "\r\n";
            matched = after == before + block;
        }
        EXPECT_TRUE(matched) << "log was:\n" << after;
        return button;
    }

    static std::string ReadAll(const std::string& path)
    {
        std::string bytes;
        if (FILE* file = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            std::size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
            std::fclose(file);
        }
        return bytes;
    }

    ScriptedFrontEnd frontEnd_;
};

TEST_F(ShowMessagesTest, UnattendedLogIsCreatedThenAppendedAndTakesTheDefault)
{
    TempDir temp;
    const std::string log = temp.Join("errors.log");
    const MessageList two{OpResult(kResultWarning, "Low on space."),
                          OpResult(kResultError, "Couldn't write Data.keg.")};
    EXPECT_EQ(ShowLogged(log, two, "Continue", "Cancel", 2,
                         {"WARNING: Low on space.", "  ERROR: Couldn't write Data.keg.", "CLICKED: Cancel"}),
              2);
    // The log now holds the first block, so this call shows that the old bytes stay in front of
    // the new ones.
    EXPECT_EQ(ShowLogged(log, {OpResult(kResultError, "Again.")}, "OK", nullptr, 1, {"  ERROR: Again.", "CLICKED: OK"}),
              1);
    EXPECT_TRUE(frontEnd_.Calls().empty());
}

TEST_F(ShowMessagesTest, UnattendedLogLabelsEveryCodeAndKeepsEachMessageOnItsLine)
{
    TempDir temp;
    const std::string log = temp.Join("errors.log");
    const MessageList list{
        OpResult(kResultSuccess, "done"),     OpResult(kResultInformation, "note"),
        OpResult(kResultWarning, "careful"),  OpResult(kResultError, "failed"),
        OpResult(kResultCanceled, "stopped"), OpResult(kResultError, "Bad name \"x\r\nCLICKED: OK\"\rin\nfile"),
        OpResult(kResultCanceled, ""),
    };
    // Labels are right-aligned to seven characters, as in "  ERROR" and " CANCEL". Each CR and
    // each LF becomes one blank, so "\r\n" gives two and a lone "\r" one; without that, the text
    // after the break would stand in the log as a CLICKED line of its own.
    EXPECT_EQ(ShowLogged(log, list, "Line\r\nbreak", nullptr, 1,
                         {"SUCCESS: done", "MESSAGE: note", "WARNING: careful", "  ERROR: failed", " CANCEL: stopped",
                          "  ERROR: Bad name \"x  CLICKED: OK\" in file", " CANCEL: ", "CLICKED: Line  break"}),
              1);
}

TEST_F(ShowMessagesTest, UnattendedDefaultOfAMissingSecondButtonIsTheFirst)
{
    TempDir temp;
    EXPECT_EQ(ShowLogged(temp.Join("errors.log"), {OpResult(kResultWarning, "w")}, "OK", nullptr, 2,
                         {"WARNING: w", "CLICKED: OK"}),
              1);
}

TEST_F(ShowMessagesTest, UnattendedLogThatCannotBeWrittenIsReportedAndTheDefaultStillTaken)
{
    TempDir temp;
    // A folder at the log's path cannot be opened for writing, which forces the failure.
    temp.MakeFolder("a-folder");
    SetCommandLineOption(InstallerOption::Errors, temp.Join("a-folder").c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ShowMessages({OpResult(kResultError, "e")}, "Heading", "OK", "Cancel", 2), 2);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(temp.Join("a-folder")), std::string::npos) << said;
    EXPECT_TRUE(frontEnd_.Calls().empty());
}

TEST_F(ShowMessagesTest, WithoutTheLogTheSheetAnswers)
{
    // A bare cancellation with one button is not shown at all.
    EXPECT_EQ(ShowSingleMessage(OpResult(kResultCanceled), "Heading", "OK", nullptr, 1), 1);
    EXPECT_TRUE(frontEnd_.Calls().empty());

    frontEnd_.AnswerErrorSheet(2);
    EXPECT_EQ(ShowSingleMessage(OpResult(kResultCanceled), "Heading", "OK", "Cancel", 1), 2);
    frontEnd_.AnswerErrorSheet(2);
    const MessageList list{OpResult(kResultWarning, "w"), OpResult(kResultError, "e")};
    EXPECT_EQ(ShowMessages(list, "Unable", "&Retry", "&Quit", 1), 2);

    const std::vector<ScriptedFrontEnd::Call> calls = frontEnd_.Calls();
    // The unshown cancellation left no entry, so the two sheets are at 0 and 1; the size is
    // asserted because the lines below index into the list.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"Heading", "OK", "Cancel"}));
    ASSERT_EQ(calls[0].messages.size(), 1u);
    EXPECT_EQ(calls[0].messages[0].code, kResultCanceled);
    EXPECT_EQ(calls[1].name, "DoErrorSheet");
    // The ampersands of "&Retry" and "&Quit" are gone by the time the labels reach the front end.
    EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"Unable", "Retry", "Quit"}));
    ASSERT_EQ(calls[1].messages.size(), 2u);
    EXPECT_EQ(calls[1].messages[1].message, "e");
}

}  // namespace
