/*
 * Calls the installer's bridge functions with a scripted front end in place of a real one, then
 * checks what reached that front end and what came back. Tests that call from a worker share one
 * order: start the worker, serve the main thread's queue until an atomic shows progress, join, and
 * only then read plain results. Sheets that answer through a callback are called on the main
 * thread, and their answer arrives when the queue is next served. Those callbacks have no context
 * argument, so they leave their results in globals of this file.
 */
#include "Installer/Source/Bridge/Bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Installer/Source/Bridge/Accelerator.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Platform/MainThread.h"
#include "Source/System/Thread/Thread.h"
#include "fixtures/MainLoop.h"

namespace {

// The test framework builds a new fixture object for each test, so scripted answers and recorded
// calls never carry over from one test to the next.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override { InstallerSetFrontEnd(&frontEnd_); }
    // The bridge was given the address of a member, so it must let go of it before the fixture is
    // destroyed.
    void TearDown() override { InstallerSetFrontEnd(nullptr); }

    ScriptedFrontEnd frontEnd_;
};

TEST(Accelerator, MarksAreRemovedAsTheButtonsShowThem)
{
    // A parenthesised mark goes as a whole only if exactly one character stands between the
    // ampersand and the closing parenthesis: "Cancel(&C)" becomes "Cancel", but "x(&CD)" loses
    // just its ampersand. The character may take several bytes, as in the three-byte UTF-8 row.
    // Spaces around a removed group stay, hence the two in "Save  now".
    const struct {
        const char* title;
        const char* shown;
    } cases[] = {
        {"&OK", "OK"},
        {"Re&try", "Retry"},
        {"Install", "Install"},
        {"Cancel(&C)", "Cancel"},
        {"Save (&S) now", "Save  now"},
        {"A&&B", "A&B"},
        {"(&C)", ""},
        {"x(&", "x("},
        {"x(&C", "x(C"},
        {"x(&CD)", "x(CD)"},
        {"\xE5\x8F\x96\xE6\xB6\x88(&\xE3\x82\xAD)", "\xE5\x8F\x96\xE6\xB6\x88"},
        {"&", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StripAccelerator(c.title), c.shown) << c.title;
    }
    EXPECT_EQ(StripAccelerator(nullptr), "");
}

// A heap argument the caller hands over; the called function frees it.
struct Handed {
    // Both pointers lead to locals of the test, which must therefore stay alive until the function
    // has run.
    std::atomic<int>* runs;
    std::atomic<bool>* onMain;
    // Added to the counter, so different values show which calls have run: 10 and 1 can be told
    // apart in a sum of 11.
    int value;
};

int TakeHanded(void* argument)
{
    Handed* handed = static_cast<Handed*>(argument);
    *handed->onMain = Platform::MainThread::IsCurrent();
    // The count comes after the thread flag is stored, because a test that waits for the count
    // reads the flag straight afterwards. From here on only the argument itself is touched, so the
    // test's locals may go.
    handed->runs->fetch_add(handed->value);
    delete handed;
    return 7;  // dropped
}

TEST_F(Bridge, CallOnMainThreadWaitsOnlyWhenAsked)
{
    std::atomic<int> runs{0};
    std::atomic<bool> onMain{false};
    // Starts at -1 because 0 is the value the test expects to see here.
    std::atomic<int> seenAfterPlainCall{-1};
    std::atomic<int> seenAfterWaitingCall{-1};
    std::thread worker([&] {
        // The main thread is not serving its queue yet, so a call that does not wait must come
        // back before its function has run.
        InstallerCallOnMainThread(TakeHanded, new Handed{&runs, &onMain, 10}, false);
        seenAfterPlainCall = runs.load();
        InstallerCallOnMainThread(TakeHanded, new Handed{&runs, &onMain, 1}, true);
        seenAfterWaitingCall = runs.load();
    });
    while (seenAfterPlainCall.load() == -1) std::this_thread::yield();
    // The loop above yields without serving the queue; serving it could run the first call early
    // and spoil this check.
    EXPECT_EQ(seenAfterPlainCall.load(), 0);
    // Serving the queue runs both calls in the order they were posted; the waiting call comes back
    // only once its function has run.
    EXPECT_TRUE(PumpMainThreadUntil([&] { return seenAfterWaitingCall.load() != -1; }));
    worker.join();
    // 10 from the first call plus 1 from the second: both had run by the time the waiting call
    // returned.
    EXPECT_EQ(seenAfterWaitingCall.load(), 11);
    EXPECT_TRUE(onMain);
}

TEST_F(Bridge, CallOnMainThreadFromTheMainThreadRunsAtOnce)
{
    std::atomic<int> runs{0};
    std::atomic<bool> onMain{false};
    InstallerCallOnMainThread(TakeHanded, new Handed{&runs, &onMain, 1}, true);
    InstallerCallOnMainThread(TakeHanded, new Handed{&runs, &onMain, 1}, false);
    // The queue is not served between the calls and this check, so even the call that does not ask
    // to wait must have run directly.
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(Bridge, BeginThreadRunsTheFunctionOnAThreadOfItsOwn)
{
    std::atomic<int> runs{0};
    // Starts as true, so the false expected below can only come from the function itself.
    std::atomic<bool> onMain{true};
    InstallerBeginThread(TakeHanded, new Handed{&runs, &onMain, 5});
    // No thread handle is kept to join, so the counter reaching 5 is the only sign that the
    // function has run.
    EXPECT_TRUE(PumpMainThreadUntil([&] { return runs.load() == 5; }));
    EXPECT_FALSE(onMain);
}

// A worker that shows one message sheet and keeps the answer.
struct SheetCaller {
    SheetCaller(const MessageList* messages, const char* secondButton) : list(messages), button2(secondButton) {}

    // Borrowed: the list must outlive the thread that shows it.
    const MessageList* list;
    const char* button2;
    // Buttons are numbered from 1, so 0 can mean that no answer has come yet.
    std::atomic<int> answer{0};
    std::thread thread;

    void Start()
    {
        // The lambda holds the address of this object, so the object must not go away before the
        // thread is joined. Destroying a thread that is still joinable would also end the whole
        // program.
        thread = std::thread([this] { answer = InstallerDoErrorSheet(list, "Heading", "&OK", button2); });
    }
};

TEST_F(Bridge, AWorkerGetsTheMessageSheetAnswerOnlyOnceTheSheetHasClosed)
{
    // The sheet stays open after it was shown, so only its lock keeps the worker from reading the
    // answer before the sheet closes.
    frontEnd_.SetHoldsErrorSheet(true);
    const MessageList list{OpResult(3, "Disk full"), OpResult(2, "Old file"), OpResult(0, "")};
    // Neighbouring rounds expect different answers, so one left over from the round before would
    // be noticed.
    for (int expected : {2, 1, 2}) {
        frontEnd_.AnswerErrorSheet(expected);
        // The recorded calls pile up over the rounds, so a new sheet shows as growth beyond this
        // count.
        const size_t shown = frontEnd_.Calls().size();
        SheetCaller caller(&list, "Cancel(&C)");
        caller.Start();
        EXPECT_TRUE(PumpMainThreadUntil([&] { return frontEnd_.Calls().size() > shown; }));
        // Serves the queue a little longer with the sheet still open, giving a worker that fails
        // to wait the chance to store its answer and be caught.
        Platform::MainThread::RunPending(30);
        EXPECT_EQ(caller.answer.load(), 0) << "the caller went on while the sheet was open";
        frontEnd_.ReleaseErrorSheet();
        EXPECT_TRUE(PumpMainThreadUntil([&] { return caller.answer.load() != 0; }));
        caller.thread.join();
        EXPECT_EQ(caller.answer.load(), expected);
    }
    const std::vector<ScriptedFrontEnd::Call> calls = frontEnd_.Calls();
    // Stops the test here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "DoErrorSheet");
    // The titles arrive without their marks: "&OK" as "OK" and "Cancel(&C)" as "Cancel".
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"Heading", "OK", "Cancel"}));
    ASSERT_EQ(calls[0].messages.size(), 3u);
    EXPECT_EQ(calls[0].messages[0].message, "Disk full");
    EXPECT_EQ(calls[0].messages[1].code, 2);
}

TEST_F(Bridge, AMessageSheetWithoutASecondButtonAnswersOne)
{
    const MessageList list{OpResult(3, "Failed")};
    frontEnd_.AnswerErrorSheet(2);  // there is no second button to press
    SheetCaller caller{&list, nullptr};
    caller.Start();
    EXPECT_TRUE(PumpMainThreadUntil([&] { return caller.answer.load() != 0; }));
    caller.thread.join();
    // The scripted 2 is not passed on, because a sheet with one button can only answer 1.
    EXPECT_EQ(caller.answer.load(), 1);
    EXPECT_EQ(frontEnd_.Calls().at(0).arguments.at(2), "(null)");
}

TEST_F(Bridge, TheMainThreadGetsItsOwnMessageSheetAnswer)
{
    const MessageList list{OpResult(2, "Warning")};
    frontEnd_.AnswerErrorSheet(2);
    // Nothing serves the queue during this call, so the bridge has to show the sheet directly;
    // waiting for a queued call would block the very thread that must run it.
    EXPECT_EQ(InstallerDoErrorSheet(&list, "Heading", "&Install", "&Cancel"), 2);
    EXPECT_EQ(InstallerDoErrorSheet(&list, "Heading", "&Install", "&Cancel"), 1);  // unscripted: button 1
}

TEST_F(Bridge, ADiscRequestGivesTheDiscRootOrNothingWhenCancelled)
{
    // Scripted answers are used up in order: an empty root stands for a cancelled request, and the
    // next request gets the disc.
    frontEnd_.AnswerDiscRequest("");
    frontEnd_.AnswerDiscRequest("\\media\\u\\INSTALL\\");
    // A start value other than the empty string shows that the first answer really was written.
    std::string answers[2] = {"unset", "unset"};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        answers[0] = InstallerRequestCD("INSTALL", "Data\\setup.keg", "Emberfall Disc 1");
        answers[1] = InstallerRequestCD("INSTALL", "Data\\setup.keg", "Emberfall Disc 1");
        // The strings are not atomic, so the flag is set after both are written and the main
        // thread reads them only after the join.
        done = true;
    });
    EXPECT_TRUE(PumpMainThreadUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(answers[0], "");
    EXPECT_EQ(answers[1], "\\media\\u\\INSTALL\\");
    const std::vector<ScriptedFrontEnd::Call> calls = frontEnd_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "DoCDRequestDialog");
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"INSTALL", "Data\\setup.keg", "Emberfall Disc 1"}));
}

TEST_F(Bridge, NoDiscIsFoundUntilDiscDetectionExists)
{
    EXPECT_EQ(InstallerFindCD("INSTALL", "Data\\setup.keg"), "");
    EXPECT_EQ(InstallerFindCD("", ""), "");
}

std::string gPathAnswer;
int gPathAnswers = 0;
void KeepPath(const char* path)
{
    // A null path means the sheet was cancelled. It is turned into text here because a string
    // cannot be built from a null pointer.
    gPathAnswer = path != nullptr ? path : "(null)";
    ++gPathAnswers;
}

TEST_F(Bridge, ThePathSheetAnswersLaterWithTheInstallPathInInternalForm)
{
    frontEnd_.AnswerPathSheet("/srv/games");
    frontEnd_.CancelPathSheet();
    gPathAnswers = 0;
    InstallerDoPathSheet("\\home\\u\\Games\\", "Emberfall", "Emberfall\\Live", 1234567, true, false, KeepPath);
    EXPECT_EQ(gPathAnswers, 0);  // not before the main thread is back in its loop
    Platform::MainThread::RunPending(0);
    EXPECT_EQ(gPathAnswers, 1);
    // The native folder "/srv/games" gets backslashes, then the game's own folder
    // "Emberfall\Live", then a closing backslash.
    EXPECT_EQ(gPathAnswer, "\\srv\\games\\Emberfall\\Live\\");
    const ScriptedFrontEnd::Call call = frontEnd_.Calls().at(0);
    // In the other direction the front end receives native separators, and the size as decimal
    // text.
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"/home/u/Games/", "Emberfall", "Emberfall/Live", "1234567"}));

    InstallerDoPathSheet("\\home\\u\\Games\\", "Emberfall", "Emberfall", 0, false, false, KeepPath);
    Platform::MainThread::RunPending(0);
    // Cancelling still calls the callback, with null, so a caller is not left waiting.
    EXPECT_EQ(gPathAnswer, "(null)");

    // Unscripted, the folder shown is taken.
    InstallerDoPathSheet("\\home\\u\\Games\\", "Emberfall", "Emberfall", 0, false, false, KeepPath);
    Platform::MainThread::RunPending(0);
    EXPECT_EQ(gPathAnswer, "\\home\\u\\Games\\Emberfall\\");
}

int gButton = 0;
void KeepButton(int button) { gButton = button; }

TEST_F(Bridge, TheLicenceSheetGetsNativePathAndPlainButtonTitles)
{
    frontEnd_.AnswerRtfSheet(1);
    gButton = 0;
    InstallerDoRtfSheet("\\tmp\\data\\EULA.html", "Licence", "&Agree", "&Disagree", KeepButton, true);
    EXPECT_EQ(gButton, 0);
    Platform::MainThread::RunPending(0);
    EXPECT_EQ(gButton, 1);
    // The last entry reflects the final argument, which demands that the text be read to its end.
    EXPECT_EQ(frontEnd_.Calls().at(0).arguments,
              (std::vector<std::string>{"/tmp/data/EULA.html", "Agree", "Disagree", "scroll"}));
    // Unread, a licence that must be read to its end is declined.
    InstallerDoRtfSheet("\\tmp\\data\\EULA.html", "Licence", "&Agree", "&Disagree", KeepButton, true);
    Platform::MainThread::RunPending(0);
    EXPECT_EQ(gButton, 2);
}

TEST_F(Bridge, TheProgressSheetFollowsTheCallsAndItsBarOnlyMovesForward)
{
    InstallerProgressSheetShow("");
    InstallerProgressSheetSetMessage("Copying");
    InstallerProgressSheetUpdateBar(0.7f);
    InstallerProgressSheetUpdateBar(0.5f);
    // The step back to 0.5 leaves the bar at 0.7. Both updates are still in the call list below,
    // so the front end holds the bar, not the bridge.
    EXPECT_FLOAT_EQ(frontEnd_.BarPosition(), 0.7f);
    EXPECT_TRUE(frontEnd_.IsStopEnabled());
    InstallerProgressSheetDisableStop();
    EXPECT_FALSE(frontEnd_.IsStopEnabled());
    InstallerProgressSheetHide();
    EXPECT_FALSE(frontEnd_.IsProgressSheetShown());
    EXPECT_EQ(frontEnd_.CallNames(),
              (std::vector<std::string>{"Show", "SetMessage", "UpdateBar", "UpdateBar", "DisableStop", "Hide"}));
}

int PostWaitForOK(void* event)
{
    InstallerProgressSheetWaitForOK(static_cast<Tarnwick::REvent*>(event));
    return 0;
}

TEST_F(Bridge, AWorkerWaitingForOKGoesOnOnlyWhenOKIsPressed)
{
    frontEnd_.SetHoldsOK(true);
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    std::thread worker([&] {
        Tarnwick::REvent event;
        ASSERT_TRUE(Tarnwick::REvent::Create(&event));
        // Posted without waiting, so that the worker blocks on the event itself and not inside
        // this call.
        InstallerCallOnMainThread(PostWaitForOK, &event, false);
        waiting = true;
        Tarnwick::REvent::Wait(&event);
        released = true;
        // The event lives on the worker's stack and the front end holds its address, so it is
        // destroyed only after the wait has returned.
        Tarnwick::REvent::Destroy(&event);
    });
    EXPECT_TRUE(PumpMainThreadUntil([&] { return waiting.load() && !frontEnd_.CallNames().empty(); }));
    // With OK still held back, serving the queue must not release the worker.
    Platform::MainThread::RunPending(20);
    EXPECT_FALSE(released);
    frontEnd_.PressOK();
    worker.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(frontEnd_.CallNames(), (std::vector<std::string>{"WaitForOK"}));
}

int Quit(void*)
{
    InstallerQuit();
    return 0;
}

TEST_F(Bridge, QuitEndsTheMainLoop)
{
    std::thread worker([] { InstallerCallOnMainThread(Quit, nullptr, false); });
    // Blocks the main thread until the posted quit is served.
    Platform::MainThread::Run();
    worker.join();
    EXPECT_EQ(frontEnd_.CallNames(), (std::vector<std::string>{"Terminate"}));
}

TEST_F(Bridge, HooksWithNoWorkHereAnswerAtOnce)
{
    EXPECT_TRUE(InstallerIsAdmin());
    EXPECT_FALSE(IsDesktopSearchRunning());
    EXPECT_EQ(InstallerGetShortcutFileName("Game"), "Game");
    // Both start values are tried, to show that the restart flag is left as it was and not merely
    // set to false.
    for (bool before : {false, true}) {
        bool restart = before;
        const OpResult result = InstallerInstallDirectX(9, 0x30000, "9.0c", &restart);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(restart, before);
    }
    const OpResult entry = InstallerCreateAddRemoveProgramsEntry("Emberfall", "icon.png", "Uninstall.exe");
    EXPECT_EQ(entry.code, 0);
    EXPECT_EQ(entry.message, "");
    InstallerPromptForRestart("Restart now");
    PlaySoundFile("Audio\\DiscSwap.wav");
    PlatformShutdownHook();
    EXPECT_TRUE(frontEnd_.Calls().empty());
}

TEST_F(Bridge, StartMenuFoldersAreTheInstallFolder)
{
    InstallerState& state = GetInstallerState();
    // The installer state is shared by the whole process, so the folder is put back for the tests
    // that follow.
    const std::string saved = state.installFolder;
    state.installFolder = "\\home\\u\\Games\\Emberfall\\";
    EXPECT_EQ(InstallerGetStartMenuFolder(), "\\home\\u\\Games\\Emberfall\\");
    EXPECT_EQ(InstallerGetUserStartMenuFolder(), "\\home\\u\\Games\\Emberfall\\");
    state.installFolder = saved;
}

}  // namespace
