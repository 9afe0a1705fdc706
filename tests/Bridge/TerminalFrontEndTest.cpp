#include "Installer/Source/Bridge/TerminalFrontEnd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Installer/Source/App/Controller.h"
#include "Installer/Source/Bridge/HtmlText.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/MainThread.h"
#include "Source/System/Thread/Thread.h"
#include "fixtures/FakeDiscs.h"
#include "fixtures/MainLoop.h"
#include "fixtures/PipedTerminal.h"
#include "fixtures/TempDir.h"

namespace {

// A terminal front end whose input is a given text and whose output is kept.
class Terminal {
public:
    Terminal(const std::string& input, bool interactive) : input_(input)
    {
        in_ = fmemopen(input_.empty() ? nullptr : &input_[0], input_.empty() ? 1 : input_.size(), "r");
        out_ = open_memstream(&buffer_, &size_);
        frontEnd_ = new TerminalFrontEnd(in_, out_, interactive);
        InstallerSetFrontEnd(frontEnd_);
    }
    ~Terminal()
    {
        InstallerSetFrontEnd(nullptr);
        delete frontEnd_;
        std::fclose(in_);
        std::fclose(out_);
        std::free(buffer_);
    }
    std::string Output()
    {
        std::fflush(out_);
        return std::string(buffer_, size_);
    }
    TerminalFrontEnd* Frontend() { return frontEnd_; }

private:
    std::string input_;
    FILE* in_;
    FILE* out_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
    TerminalFrontEnd* frontEnd_;
};

const MessageList kMessages{OpResult(3, "The disk is full."), OpResult(2, "An old file stays.\nIt is unused."),
                            OpResult(4, "Stopped."), OpResult(1, "")};

TEST(TerminalFrontEnd, WithoutATerminalMessagesArePrintedAndTheFirstButtonTaken)
{
    Terminal terminal("2\n", false);
    EXPECT_EQ(InstallerDoErrorSheet(&kMessages, "Install failed", "&OK", "&Repair"), 1);
    EXPECT_EQ(terminal.Output(), "\nInstall failed\n"
                                 "  Error: The disk is full.\n"
                                 "  Warning: An old file stays.\n"
                                 "           It is unused.\n"
                                 "  Message: Stopped.\n");
}

TEST(TerminalFrontEnd, APersonPicksAButtonByItsNumber)
{
    const struct {
        const char* input;
        int button;
    } cases[] = {
        {"2\n", 2}, {"1\n", 1}, {"\n", 1}, {"", 1}, {"7\nx\n2\n", 2}, {"2\r\n", 2},
    };
    for (const auto& c : cases) {
        Terminal terminal(c.input, true);
        EXPECT_EQ(InstallerDoErrorSheet(&kMessages, "Heading", "&OK", "Cancel(&C)"), c.button) << c.input;
        EXPECT_NE(terminal.Output().find("  [1] OK  [2] Cancel\nChoice [1]: "), std::string::npos) << c.input;
    }
}

TEST(TerminalFrontEnd, AOneButtonSheetOffersOnlyThatButton)
{
    Terminal terminal("2\n\n", true);
    EXPECT_EQ(InstallerDoErrorSheet(&kMessages, "Heading", "&OK", nullptr), 1);
    const std::string output = terminal.Output();
    EXPECT_NE(output.find("  [1] OK\nChoice [1]: "), std::string::npos);
    EXPECT_EQ(output.find("[2]"), std::string::npos);
}

TEST(TerminalFrontEnd, AWorkerGetsThePersonsAnswer)
{
    Terminal terminal("2\n", true);
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = InstallerDoErrorSheet(&kMessages, "Heading", "&Install", "&Cancel"); });
    EXPECT_TRUE(PumpMainThreadUntil([&] { return answer.load() != 0; }));
    worker.join();
    EXPECT_EQ(answer, 2);
}

TEST(TerminalFrontEnd, ADiscRequestWithoutATerminalIsCancelled)
{
    Terminal terminal("", false);
    EXPECT_EQ(InstallerRequestCD("INSTALL", "setup.keg", "Emberfall Disc 1"), "");
    EXPECT_NE(terminal.Output().find("Emberfall Disc 1"), std::string::npos);
}

TEST(TerminalFrontEnd, ADiscRequestEndsWhenThePersonCancels)
{
    // While it waits the dialog ejects wrong discs: it must see a pretend machine, not this one.
    TarnwickTest::TempDir temp;
    TarnwickTest::FakeDiscs discs(temp.Path());
    TarnwickTest::PipedTerminal terminal;
    std::atomic<bool> pressed{false};
    std::string answer = "unset";
    std::atomic<bool> answered{false};  // the main thread reads the answer only once it is set
    std::thread worker([&] {
        answer = InstallerRequestCD("INSTALL", "setup.keg", "Emberfall Disc 1");
        answered = true;
    });
    // The dialog is modal: it keeps checking for the disc until the person presses Return.
    std::thread person([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pressed = true;
        ASSERT_TRUE(terminal.Type("\n"));
    });
    EXPECT_TRUE(PumpMainThreadUntil([&] { return answered.load(); }));
    EXPECT_TRUE(pressed);
    worker.join();
    person.join();
    EXPECT_EQ(answer, "");
    EXPECT_NE(terminal.Output().find("  [1] <Cancel>\nInsert the disc, or press Enter to cancel: "), std::string::npos)
        << terminal.Output();
}

TEST(TerminalFrontEnd, TheProgressBarIsRedrawnInPlaceAndOnlyMovesForward)
{
    Terminal terminal("", true);
    InstallerProgressSheetShow("");
    InstallerProgressSheetSetMessage("Copying");
    InstallerProgressSheetUpdateBar(0.5f);
    InstallerProgressSheetUpdateBar(0.25f);  // no redraw: the bar does not go back
    InstallerProgressSheetUpdateBar(1.0f);
    InstallerProgressSheetHide();
    const std::string output = terminal.Output();
    EXPECT_NE(output.find("\r[..............................]   0% "), std::string::npos);
    // While the install can be stopped the line says how.
    EXPECT_NE(output.find("\r[###############...............]  50% Copying  (Ctrl-C stops)\x1b[K"), std::string::npos);
    EXPECT_EQ(output.find(" 25% "), std::string::npos);
    EXPECT_NE(output.find("\r[##############################] 100% Copying  (Ctrl-C stops)\x1b[K\n"),
              std::string::npos);
}

TEST(TerminalFrontEnd, FromTheCommitOnTheProgressLineNoLongerOffersCtrlC)
{
    Terminal terminal("", true);
    InstallerProgressSheetShow("");
    InstallerProgressSheetSetMessage("Copying");
    InstallerProgressSheetDisableStop();
    const std::string output = terminal.Output();
    InstallerProgressSheetHide();
    EXPECT_NE(output.find("Copying  (Ctrl-C stops)\x1b[K"), std::string::npos);
    EXPECT_NE(output.find("\r[..............................]   0% Copying\x1b[K"), std::string::npos) << output;
}

TEST(TerminalFrontEnd, WithoutATerminalEachStatusTextIsOneLine)
{
    Terminal terminal("", false);
    TarnwickTest::TempDir temp;
    temp.Write("Notes.html", "<html><body><h1>Patch 1.2</h1><p>Faster &amp; safer.</p></body></html>");
    InstallerProgressSheetShow(temp.Join("Notes.html").c_str());
    InstallerProgressSheetSetMessage("Copying");
    InstallerProgressSheetUpdateBar(0.5f);
    InstallerProgressSheetSetMessage("Copying");
    InstallerProgressSheetSetMessage("Cleaning up");
    InstallerProgressSheetHide();
    const std::string output = terminal.Output();
    // The notes' text, not the path of a page that is deleted at quit.
    EXPECT_EQ(output.substr(0, 34), "\nPatch 1.2\n\nFaster & safer.\n\n<Prep") << output;
    EXPECT_NE(output.find("\nCopying\nCleaning up\n"), std::string::npos);
    EXPECT_EQ(output.find('['), std::string::npos);
}

TEST(TerminalFrontEnd, WaitForOKSignalsOnceThePersonAnswers)
{
    for (bool interactive : {false, true}) {
        Terminal terminal("\n", interactive);
        Tarnwick::REvent event;
        ASSERT_TRUE(Tarnwick::REvent::Create(&event));
        InstallerProgressSheetWaitForOK(&event);
        EXPECT_NE(Tarnwick::REvent::TimedWait(0, &event), nullptr);
        Tarnwick::REvent::Destroy(&event);
        EXPECT_EQ(terminal.Output().find("[1]") != std::string::npos, interactive);
    }
}

std::string gPath;
void KeepPath(const char* path) { gPath = path != nullptr ? path : "(null)"; }
int gButton = 0;
void KeepButton(int button) { gButton = button; }

TEST(TerminalFrontEnd, CallbackSheetsAnswerFromTheMainLoop)
{
    {
        Terminal terminal("", false);
        gPath.clear();
        InstallerDoPathSheet("\\home\\u\\Games\\", "Emberfall", "Emberfall", 0, false, false, KeepPath);
        EXPECT_EQ(gPath, "");
        Platform::MainThread::RunPending(0);
        EXPECT_EQ(gPath, "\\home\\u\\Games\\Emberfall\\");
    }
    {
        // Select Folder with a folder that exists, then Install.
        char folder[] = "/tmp/terminal-front-end-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        Terminal terminal(std::string("3\n/no/such/folder\n3\n") + folder + "\n1\n", true);
        InstallerDoPathSheet("\\home\\u\\Games\\", "Emberfall", "Emberfall", 0, false, false, KeepPath);
        Platform::MainThread::RunPending(0);
        std::string expected = std::string(folder) + "/Emberfall/";
        for (char& c : expected) {
            c = c == '/' ? '\\' : c;
        }
        EXPECT_EQ(gPath, expected);
        EXPECT_NE(terminal.Output().find("/no/such/folder: not a folder"), std::string::npos);
        rmdir(folder);
    }
    {
        Terminal terminal("2\n", true);
        InstallerDoPathSheet("\\home\\u\\Games\\", "Emberfall", "Emberfall", 0, false, false, KeepPath);
        Platform::MainThread::RunPending(0);
        EXPECT_EQ(gPath, "(null)");
        // The sheet shows where, how much is installed ("--" for nothing) and what the disk has.
        EXPECT_NE(terminal.Output().find("\n  /home/u/Games/Emberfall\n  <MacOS_InstallationSize> --\n  "
                                         "<MacOS_AvailableDiskSpace> "),
                  std::string::npos)
            << terminal.Output();
    }
    const struct {
        const char* input;
        bool interactive;
        bool scrollToEnd;
        int button;
    } licences[] = {
        {"", false, true, 2},                              // nobody read it
        {"", false, false, 1},  {"\n1\n", true, true, 1},  // Return alone picks nothing when the text must be read
        {"\n", true, false, 1}, {"", true, true, 2},       // end of input
    };
    for (const auto& c : licences) {
        Terminal terminal(c.input, c.interactive);
        gButton = 0;
        InstallerDoRtfSheet("\\tmp\\EULA.html", "Licence", "&Agree", "&Disagree", KeepButton, c.scrollToEnd);
        EXPECT_EQ(gButton, 0);
        Platform::MainThread::RunPending(0);
        EXPECT_EQ(gButton, c.button) << c.input << c.interactive << c.scrollToEnd;
    }
}

// The licence is shown a screen at a time; one that must be read offers Agree only after its last
// page, and a person who leaves before it has disagreed.
TEST(TerminalFrontEnd, TheLicenceIsPagedAndMustBeReadToItsEnd)
{
    TarnwickTest::TempDir temp;
    std::string html = "<html><head><title>EULA</title></head><body><h1>Licence</h1>";
    for (int i = 1; i <= 40; ++i) html += "<p>Clause " + std::to_string(i) + "</p>";
    temp.Write("EULA.html", html + "</body></html>");
    const std::string path = ToInternalPath(temp.Join("EULA.html"));
    const struct {
        const char* input;
        int button;
        bool offered;  // the buttons were offered
    } cases[] = {
        {"\n\n\n1\n", 1, true}, {"\n\n\n2\n", 2, true}, {"\n", 2, false},  // the input ended on the second page
    };
    for (const auto& c : cases) {
        Terminal terminal(c.input, true);
        gButton = 0;
        InstallerDoRtfSheet(path.c_str(), "Licence", "&Agree", "&Disagree", KeepButton, true);
        Platform::MainThread::RunPending(0);
        EXPECT_EQ(gButton, c.button) << c.input;
        const std::string output = terminal.Output();
        EXPECT_NE(output.find("Licence\n\nClause 1\n\nClause 2\n"), std::string::npos) << output;
        EXPECT_NE(output.find("-- more: Enter for the next page --"), std::string::npos);
        EXPECT_EQ(output.find("Clause 40\n") != std::string::npos, c.offered) << c.input;
        EXPECT_EQ(output.find("[1] Agree  [2] Disagree") != std::string::npos, c.offered) << output;
    }
}

TEST(HtmlToText, KeepsTheWordsAndTheLinesOfThePage)
{
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>One\n   two</p><p>Three</p>", "One two\n\nThree\n"},
        {"A<br>B<br/>C", "A\nB\nC\n"},
        {"<ul><li>first</li><li>second</li></ul>after", "- first\n- second\n\nafter\n"},
        {"<title>T</title><script>alert(1)</script><style>p{}</style>shown", "shown\n"},
        {"&lt;b&gt; &amp; &quot;q&quot; &#65;&#x42; &copy; &bogus; & alone",
         "<b> & \"q\" AB \xC2\xA9 &bogus; & alone\n"},
        {"<!-- hidden -->seen", "seen\n"},
        {"<h1>Title</h1>Body<p></p><p></p><p>End</p>", "Title\n\nBody\n\nEnd\n"},
        {"", ""},
        {"unclosed <tag", "unclosed\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.html;
}

// An interrupt while the terminal waits for an answer acts at once, without the Enter key: during an
// install the install stops and the question takes its first button; otherwise the application
// quits and the question is closed (its second button).
TEST(TerminalFrontEnd, AnInterruptEndsAQuestionAtOnce)
{
    InstallerEngine& engine = GetInstallerEngine();
    for (bool installing : {false, true}) {
        SCOPED_TRACE(installing);
        TarnwickTest::PipedTerminal terminal;
        engine.ClearCancel();
        engine.SetInstalling(installing);
        std::atomic<int> answer{0};
        std::thread worker([&] { answer = InstallerDoErrorSheet(&kMessages, "Heading", "&Install", "&Cancel"); });
        // The signal's listener posts the interrupt to the main thread, which is waiting in the question.
        std::thread signal([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Platform::MainThread::Post([] { InstallerInterrupt(); }, false);
        });
        // Should the question not end, the person answers "1" much later.
        std::thread person([&] {
            for (int i = 0; i < 150 && answer.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (answer.load() == 0) terminal.Type("1\n");
        });
        EXPECT_TRUE(PumpMainThreadUntil([&] { return answer.load() != 0; }));
        worker.join();
        signal.join();
        person.join();
        EXPECT_EQ(answer.load(), installing ? 1 : 2);
        EXPECT_EQ(engine.IsCanceled(), installing);
        // The quit was kept for the main loop outside the question: that loop returns at once.
        if (!installing) Platform::MainThread::Run();
        engine.SetInstalling(false);
    }
    engine.ClearCancel();
    // With no question open an interrupt ends no later question.
    Terminal terminal("1\n", true);
    terminal.Frontend()->EndQuestion(false);
    EXPECT_EQ(InstallerDoErrorSheet(&kMessages, "Heading", "&OK", "&Cancel"), 1);
}

}  // namespace
