// Whole runs of the install flow through the scripted front end, on real folders: the script or the
// operations, the checks, the install thread, the rollback and the completion step.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConflictTestSupport.h"
#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Platform/MainThread.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/MainLoop.h"
#include "fixtures/RedirectedFolders.h"
#include "fixtures/TempDir.h"

namespace {

using ConflictTest::ReadTree;
using ConflictTest::Tree;
using ConflictTest::TreeDifference;
using TarnwickTest::TempDir;

// The engine gives this sentence itself, not as a bracketed name like the other texts the tests
// expect, so it must match to the letter in both non-destructive tests.
const char kNonDestructiveText[] =
    "Installation completed successfully in non-destructive mode. All changes have been undone.";

// The temporary data folder is made once per process, so the folders stay redirected for the
// whole program.
struct ProcessFolders {
    // Declared before the redirection because that is built from its path; members are destroyed
    // in reverse, so the redirection also ends before its folder goes.
    TempDir temp;
    TarnwickTest::RedirectedFolders folders{temp.Path()};
};

// The installer data's folders are extracted once per process: what a later run sees of them depends
// on the runs before it when several tests share a process.
bool gLicenceExtracted = false;
// Set by a run from Begin and by RunOperations, while the licence flag is set by Begin alone.
bool gNotesExtracted = false;

// The static is built on the first call and lives until the process ends; later calls change
// nothing.
void RedirectProcessFolders() { static ProcessFolders folders; }

// An operation of the test. With a file name it plans that file below the install folder in pass 1
// and writes its content in the execute phase; its execute and postflight steps run the test's
// actions and give the results the test sets.
class FlowOperation : public Operation {
public:
    // An empty file name makes an operation that plans and writes nothing and serves only for its
    // actions and results.
    FlowOperation(std::string fileName, std::string fileContent)
        : file(std::move(fileName)), content(std::move(fileContent))
    {}

    std::string file;  // "\" separators, relative to the install folder
    std::string content;
    // Both start as a default OpResult, which counts as success, so a test sets one only to make
    // that step fail.
    OpResult execute, postflight;
    // Each is tested before it is called, since calling an empty std::function throws.
    std::function<void()> onExecute, onPostflight;

    OpResult Validate() override { return OpResult(); }
    // The weight is the same whatever the operation writes; the size is the content's byte count,
    // for example 5 for "new a".
    OpResult CalculateDiskSpace() override
    {
        weight = 1.0f;
        size = static_cast<uint32_t>(content.size());
        return OpResult();
    }
    // The pass number and the path given here must be the ones Execute uses later to ask for the
    // working path, or the content would not go to the planned file.
    OpResult ConflictCheck() override
    {
        if (file.empty()) return OpResult();
        return GetConflictManager().AddFile(1, Path(), GetDefaultUninstallInfo(), GetDefaultReplaceResolution(), false);
    }
    // The action runs first, then the content is written, and only then is the set result
    // returned. An operation with both a file and a failing result therefore still leaves a
    // working copy for the rollback to remove.
    OpResult Execute() override
    {
        if (onExecute) onExecute();
        if (!file.empty()) {
            // The content goes to the working path, so the old file keeps its bytes until the
            // commit. The conflict manager works with "\" separators, which the stream cannot
            // open, hence the conversion.
            std::ofstream out(ToNativePath(GetConflictManager().GetWorkingPath(1, Path())), std::ios::binary);
            out << content;
            // A stream that could not be opened fails this test as well, so a bad working path
            // shows up as an error of this operation.
            if (!out.good()) return OpResult(kResultError, "could not write " + file);
        }
        return execute;
    }
    OpResult Postflight() override
    {
        if (onPostflight) onPostflight();
        return postflight;
    }

private:
    // Built anew on each call because the install folder is known only once the flow has taken the
    // location. The folder ends in "\", so the name can be appended directly.
    std::string Path() const { return GetInstallerState().installFolder + file; }
};

// Each test sets up a game folder, an application folder and an installer data archive, runs the
// flow either from a script (RunScript) or from its own operations (RunOperations), and then reads
// the front end's recorded calls and the game's tree. The engine, options, symbol tables and paths
// are global, so SetUp and TearDown have to put them back or one test would show in the next.
class InstallFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the temporary data folder is asked for: that folder is made once and
        // keeps its place for the rest of the process.
        RedirectProcessFolders();
        ASSERT_FALSE(GetTemporaryDataFolder().empty());
        NewFrontEnd();
        ClearOptions();
        GetLocalizationTable().Clear();
        GetProductSymbolTable().Clear();
        GetGlobalSymbolTable().Clear();
        // Passes the engine's results on to the install log, where the log tests look for them.
        GetInstallerEngine().SetResultLog([](const OpResult& result) { GetInstallLog().AddResult(result); });
        temp_.MakeFolder("Game");
        temp_.MakeFolder("App");
        SetApplicationFolder(temp_.Join("App") + "/");
        // With a destination set, the flow asks neither for the licence nor for the location and
        // quits by itself at the end; tests of those sheets clear it again.
        SetDestinationPath(Game());
        // Holds the licence and no page of notes, so a run shows a release notes page only when
        // its test supplies one.
        SetInstallerData({{"InstallCD\\EULA\\EULA.html", "<p>The terms.</p>"}});
    }

    void TearDown() override
    {
        GetInstallerEngine().Reset();
        ClearOptions();
        SetDestinationPath("");
        SetLaunchOnShutdownPath("");
        GetProductSymbolTable().Clear();
        GetGlobalSymbolTable().Clear();
        // The front end is handed over as a bare pointer and its object dies with the fixture, so
        // it is detached here before that happens.
        InstallerSetFrontEnd(nullptr);
    }

    // A fresh front end for the next run.
    void NewFrontEnd()
    {
        // Detached first, because the reset below destroys the old object while it would still be
        // registered.
        InstallerSetFrontEnd(nullptr);
        frontEnd_.reset(new ScriptedFrontEnd());
        InstallerSetFrontEnd(frontEnd_.get());
    }

    static void ClearOptions()
    {
        // An empty text is how these tests switch an option off. Options are global, so one left
        // set, such as Nondestructive, would change the runs of later tests.
        for (uint32_t i = 0; i < kInstallerOptionCount; ++i) SetCommandLineOption(static_cast<InstallerOption>(i), "");
    }

    // The game's folder in internal form, ending in "\".
    std::string Game() const { return ToInternalPath(temp_.Join("Game")) + "\\"; }

    // The installer data archive of the run holds these files.
    void SetInstallerData(const std::vector<TarnwickTest::ArchiveEntry>& entries)
    {
        // The counter gives every archive its own name: SetUp makes data-1.keg and a test that
        // supplies its own data gets data-2.keg, so no archive is written over an earlier one.
        const std::string path = temp_.Join("data-" + std::to_string(++archives_) + ".keg");
        std::string error;
        ASSERT_TRUE(TarnwickTest::MakeArchive(path, entries, &error)) << error;
        GetGlobalSymbolTable().SetSymbol("InternalArchive", path);
    }

    void WriteScript(const std::string& body) { temp_.Write("App/InstallerFileList.xml", body); }

    // Serves the main thread until the flow has quit (a destination is given) and the install
    // thread is done.
    void WaitForQuit()
    {
        // Both conditions are needed: Terminate may be recorded while the install thread is still
        // finishing, and the tests' operations and local flags must not be touched by it once this
        // returns. A flow that ends without Terminate, as those without a destination do, cannot
        // be waited for here.
        EXPECT_TRUE(PumpMainThreadUntil([&] { return Called("Terminate") && !GetInstallerEngine().IsInstalling(); }));
        // Serves what was still queued when the condition came true, so that the recorded calls
        // are complete before a test reads them.
        Platform::MainThread::RunPending(1);
    }

    // A run of the flow from Begin.
    void RunScript(const std::string& conditions = "")
    {
        Begin(conditions);
        WaitForQuit();
    }

    static void Begin(const std::string& conditions)
    {
        // Set before the run and whatever its outcome, since even a failing run may have extracted
        // the folders. A test that depends on a flag must therefore read it before it calls this.
        gLicenceExtracted = gNotesExtracted = true;
        GetInstallerEngine().Begin(conditions);
    }

    // A run with the test's operations in place of a loaded script: the phases InstallerInitialize
    // runs, then the rest of the flow from the choice of the location.
    void RunOperations(std::vector<FlowOperation*> operations)
    {
        InstallerEngine& engine = GetInstallerEngine();
        engine.Reset();
        // The operations are passed on as bare pointers and the tests never delete them.
        for (FlowOperation* operation : operations) engine.AddOperation(operation);
        MessageList list;
        // An ASSERT in a helper returns from the helper only; the calling test goes on, and its
        // own checks then run against a flow that never started.
        ASSERT_TRUE(engine.Validate(list));
        ASSERT_TRUE(engine.CalculateDiskSpace(list));
        // The flow is entered at the location, past the licence step, so only the notes count as
        // extracted.
        gNotesExtracted = true;
        InstallerChooseLocation();
        WaitForQuit();
    }

    bool Called(const std::string& name) const
    {
        for (const std::string& call : frontEnd_->CallNames()) {
            if (call == name) return true;
        }
        return false;
    }

    std::vector<ScriptedFrontEnd::Call> CallsNamed(const std::string& name) const
    {
        // The calls are copied, so the result stays usable after NewFrontEnd has destroyed the
        // object that recorded them.
        std::vector<ScriptedFrontEnd::Call> found;
        for (const ScriptedFrontEnd::Call& call : frontEnd_->Calls()) {
            if (call.name == name) found.push_back(call);
        }
        return found;
    }

    // Every message sheet of the run, for failure messages.
    std::string Sheets() const
    {
        // Each sheet becomes one line: its heading in square brackets, then every message as
        // code:text.
        std::string text;
        for (const ScriptedFrontEnd::Call& call : CallsNamed("DoErrorSheet")) {
            text += "[" + call.arguments[0] + "]";
            for (const OpResult& result : call.messages)
                text += " " + std::to_string(result.code) + ":" + result.message;
            text += "\n";
        }
        return text;
    }

    // The texts the progress sheet showed, in order.
    std::vector<std::string> ProgressMessages() const
    {
        std::vector<std::string> texts;
        for (const ScriptedFrontEnd::Call& call : CallsNamed("SetMessage")) texts.push_back(call.arguments[0]);
        return texts;
    }

    static bool Holds(const std::vector<std::string>& texts, const std::string& text)
    {
        for (const std::string& t : texts) {
            if (t == text) return true;
        }
        return false;
    }

    // The single message sheet of the run: heading, buttons and messages.
    ScriptedFrontEnd::Call OnlySheet() const
    {
        const std::vector<ScriptedFrontEnd::Call> sheets = CallsNamed("DoErrorSheet");
        // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return
        // void.
        EXPECT_EQ(sheets.size(), 1u) << Sheets();
        if (!sheets.empty()) return sheets[0];
        // Three arguments and one message are given, so a caller that indexes arguments[2] or
        // messages[0] fails on its comparison instead of reading past the end.
        return ScriptedFrontEnd::Call{"DoErrorSheet", {"(none)", "(none)", "(none)"}, {OpResult(-1, "(none)")}};
    }

    void ExpectReleaseNotes(std::vector<TarnwickTest::ArchiveEntry> data, bool noPatchNotes, const std::string& pageEnd,
                            const std::string& content);

    Tree GameTree() const { return ReadTree(temp_.Join("Game")); }

    TempDir temp_;
    std::unique_ptr<ScriptedFrontEnd> frontEnd_;
    int archives_ = 0;
};

// The first tests need the first run of their process.

TEST_F(InstallFlowTest, ALicenceThatCannotBeExtractedEndsTheFlow)
{
    if (gLicenceExtracted) GTEST_SKIP() << "the licence was extracted by an earlier run of this process";
    // Points the installer data at an archive that does not exist. The script is valid and a
    // destination is set, so the licence would not even be shown; its extraction alone can stop
    // this run.
    GetGlobalSymbolTable().SetSymbol("InternalArchive", temp_.Join("missing.keg"));
    WriteScript("<install></install>");
    RunScript();
    const ScriptedFrontEnd::Call sheet = OnlySheet();
    EXPECT_EQ(sheet.arguments[0], "<InstallFailed>");
    // No operations means that the flow ended before the script was loaded.
    EXPECT_TRUE(GetInstallerEngine().GetOperations().empty());
    EXPECT_FALSE(Called("Show"));
}

// Each source of the page needs a process of its own: a folder of the installer data is extracted
// once per run.
void InstallFlowTest::ExpectReleaseNotes(std::vector<TarnwickTest::ArchiveEntry> data, bool noPatchNotes,
                                         const std::string& pageEnd, const std::string& content)
{
    // Without release notes nothing needs extracting, so that case can run after any other. The
    // skip returns from this helper only, which is enough because its callers do nothing
    // afterwards.
    if (gNotesExtracted && !noPatchNotes) GTEST_SKIP() << "the release notes were looked for by an earlier run";
    WriteScript("<install></install>");
    // This archive replaces the one from SetUp, so the licence has to be added again or the run
    // would lack it.
    data.push_back({"InstallCD\\EULA\\EULA.html", "terms"});
    SetInstallerData(data);
    SetCommandLineOption(InstallerOption::NoPatchNotes, noPatchNotes ? "1" : "");
    RunScript();

    const std::vector<ScriptedFrontEnd::Call> shown = CallsNamed("Show");
    ASSERT_EQ(shown.size(), 1u);
    const std::string page = shown[0].arguments[0];
    // Only the end of the path is compared, since the folder the page was extracted to differs
    // between runs. For a run without a page, pageEnd is empty and the WaitForOK check below
    // decides.
    EXPECT_TRUE(page.size() >= pageEnd.size() &&
                page.compare(page.size() - pageEnd.size(), pageEnd.size(), pageEnd) == 0)
        << page;
    if (!pageEnd.empty()) {
        std::ifstream in(page);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, content);
    }
    // With a page the user confirms the success on the progress sheet.
    EXPECT_EQ(Called("WaitForOK"), !pageEnd.empty());
    EXPECT_TRUE(GetConditions().IsSet("InstallComplete"));
}

// Both pages are in the data, so the one shown proves the order of preference.
TEST_F(InstallFlowTest, TheReleaseNotesArePreferred)
{
    ExpectReleaseNotes({{"InstallCD\\Notes\\Notes.html", "<p>notes</p>"}, {"patch.html", "<p>patch</p>"}}, false,
                       "/Notes.html", "<p>notes</p>");
}

TEST_F(InstallFlowTest, ThePatchPageIsCopiedWhenThereAreNoNotes)
{
    // Here the page lies at the archive's root, outside the notes folder that is looked for first.
    ExpectReleaseNotes({{"patch.html", "<p>patch</p>"}}, false, "/patch.html", "<p>patch</p>");
}

TEST_F(InstallFlowTest, NoReleaseNotesWhenTheOptionSaysSo)
{
    // The notes are in the data on purpose: the option has to win over a page that could be shown.
    ExpectReleaseNotes({{"InstallCD\\Notes\\Notes.html", "<p>notes</p>"}}, true, "", "");
}

TEST_F(InstallFlowTest, ASuccessfulInstallPutsTheFilesInPlaceAndWritesTheLog)
{
    temp_.Write("Game/old.txt", "old bytes");
    // No operation names this file, so it shows that the commit leaves the rest of the folder
    // alone.
    temp_.Write("Game/keep.txt", "kept");
    GetProductSymbolTable().SetSymbol("LogFileName", "Install Log");
    GetConditions().SetSystemCondition("PromptForRestart", true);
    RunOperations({new FlowOperation("a.txt", "new a"), new FlowOperation("old.txt", "new old")});
    // The restart was offered (there is nothing to show here) and is not offered again.
    EXPECT_FALSE(GetConditions().IsSet("PromptForRestart"));

    Tree tree = GameTree();
    // The log's text varies, so it is taken out before the trees are compared. If no log was
    // written, the lookup gives an empty text and the searches below fail.
    const std::string log = tree["Install Log.html"];
    tree.erase("Install Log.html");
    EXPECT_EQ(TreeDifference(tree, {{"a.txt", "file:new a"}, {"old.txt", "file:new old"}, {"keep.txt", "file:kept"}}),
              "");
    // The log lists what the commit placed.
    EXPECT_NE(log.find("a.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("old.txt"), std::string::npos) << log;

    EXPECT_TRUE(GetInstallerEngine().Succeeded());
    EXPECT_TRUE(GetConditions().IsSet("InstallComplete"));
    EXPECT_TRUE(CallsNamed("DoErrorSheet").empty()) << Sheets();
    EXPECT_FALSE(Holds(ProgressMessages(), "<CleaningUp>"));
    EXPECT_FALSE(frontEnd_->IsProgressSheetShown());
    EXPECT_FLOAT_EQ(frontEnd_->BarPosition(), 1.0f);
    EXPECT_TRUE(Called("DisableStop"));
}

TEST_F(InstallFlowTest, AFailureBeforeTheCommitLeavesTheTreeAsItWas)
{
    // A failing step and the user's Stop end the same way; only a failure offers the repair.
    struct Case {
        const char* what;
        bool cancel;
        const char* message;
    };
    const Case cases[] = {
        {"error", false, "the third step broke"},
        {"cancel", true, "<InstallCanceled>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, so the second one does not start from what the first
        // left behind.
        TempDir temp;
        temp.Write("Game/old.txt", "old bytes");
        // Present in both cases, so a missing repair program cannot be the reason why a cancelled
        // run offers no repair.
        temp.Write("Game/Repair.exe", "repair");
        SetDestinationPath(ToInternalPath(temp.Join("Game")) + "\\");
        const Tree before = ReadTree(temp.Join("Game"));
        NewFrontEnd();

        FlowOperation* third = new FlowOperation("", "");
        if (c.cancel) {
            // The step that cancels still reports success, so it is the engine that has to notice
            // the stop before the fourth step.
            third->onExecute = [] { GetInstallerEngine().Cancel(); };
        } else {
            third->execute = OpResult(kResultError, c.message);
        }
        FlowOperation* fourth = new FlowOperation("late.txt", "never");
        bool fourthRan = false;
        // Capturing a local by reference is sound because RunOperations returns only after the
        // wait for the install thread.
        fourth->onExecute = [&fourthRan] { fourthRan = true; };
        // The first two operations have already written their working copies when the third ends
        // the run, so the tree comparison also covers the removal of those copies.
        RunOperations({new FlowOperation("a.txt", "new a"), new FlowOperation("old.txt", "new old"), third, fourth});

        EXPECT_EQ(TreeDifference(ReadTree(temp.Join("Game")), before), "");
        EXPECT_FALSE(fourthRan);
        EXPECT_TRUE(Holds(ProgressMessages(), "<CleaningUp>"));
        const ScriptedFrontEnd::Call sheet = OnlySheet();
        ASSERT_EQ(sheet.arguments.size(), 3u);
        EXPECT_EQ(sheet.arguments[0], "<InstallFailed>");
        ASSERT_FALSE(sheet.messages.empty());
        EXPECT_EQ(sheet.messages[0].message, c.message);
        EXPECT_EQ(sheet.messages[0].code, c.cancel ? kResultCanceled : kResultError);
        EXPECT_EQ(sheet.arguments[2], c.cancel ? "(null)" : "<RepairButton>");
        // A failure adds the repair hint behind its own message. A cancel has nothing to add, so
        // its first and last message are both "<InstallCanceled>".
        EXPECT_EQ(sheet.messages.back().message, c.cancel ? c.message : "<ClickRepairButton>");
        EXPECT_FALSE(GetConditions().IsSet("InstallComplete"));
        EXPECT_FALSE(GetInstallerEngine().Succeeded());
    }
}

TEST_F(InstallFlowTest, AFailureAfterTheCommitKeepsTheCommittedFiles)
{
    temp_.Write("Game/old.txt", "old bytes");
    FlowOperation* launcher = new FlowOperation("", "");
    // Placed before the failing operation, so the path is already set when the run fails and the
    // empty path checked below shows that the failure cleared it.
    launcher->onPostflight = [] { SetLaunchOnShutdownPath("/bin/true"); };
    FlowOperation* broken = new FlowOperation("", "");
    broken->postflight = OpResult(kResultError, "the registry is gone");
    RunOperations({new FlowOperation("a.txt", "new a"), new FlowOperation("old.txt", "new old"), launcher, broken});

    EXPECT_EQ(TreeDifference(GameTree(), {{"a.txt", "file:new a"}, {"old.txt", "file:new old"}}), "");
    const ScriptedFrontEnd::Call sheet = OnlySheet();
    EXPECT_EQ(sheet.arguments[0], "<InstallFailed>");
    // The order matters: first the error of the step, then the warning that files may stay behind,
    // which only a failure past the commit brings.
    ASSERT_EQ(sheet.messages.size(), 2u);
    EXPECT_EQ(sheet.messages[0].code, kResultError);
    EXPECT_EQ(sheet.messages[0].message, "the registry is gone");
    EXPECT_EQ(sheet.messages[1].code, kResultWarning);
    EXPECT_EQ(sheet.messages[1].message, "<FilesMayBeLeftBehind> (InstallerEngine::Install)");
    // Nothing was undone, and the program the script named is not started at quit.
    EXPECT_FALSE(Holds(ProgressMessages(), "<CleaningUp>"));
    EXPECT_EQ(GetLaunchOnShutdownPath(), "");
    EXPECT_FALSE(GetConditions().IsSet("InstallComplete"));
}

TEST_F(InstallFlowTest, AStopPressedAfterTheCommitIsIgnored)
{
    FlowOperation* late = new FlowOperation("", "");
    late->onPostflight = [] { GetInstallerEngine().Cancel(); };
    FlowOperation* after = new FlowOperation("", "");
    // The last operation gives the run one more step after the Cancel, at which a stop that was
    // not ignored could still take effect.
    RunOperations({new FlowOperation("a.txt", "new a"), late, after});

    EXPECT_EQ(TreeDifference(GameTree(), {{"a.txt", "file:new a"}}), "");
    EXPECT_TRUE(CallsNamed("DoErrorSheet").empty()) << Sheets();
    EXPECT_TRUE(GetInstallerEngine().Succeeded());
    EXPECT_TRUE(GetConditions().IsSet("InstallComplete"));
}

TEST_F(InstallFlowTest, NonDestructiveModeUndoesEverythingWithItsOwnText)
{
    temp_.Write("Game/old.txt", "old bytes");
    // Stands here so that the absent repair button is due to the mode and not to a missing repair
    // program.
    temp_.Write("Game/Repair.exe", "repair");
    const Tree before = GameTree();
    SetCommandLineOption(InstallerOption::Nondestructive, "1");
    FlowOperation* postflight = new FlowOperation("", "");
    bool postflightRan = false;
    postflight->onPostflight = [&postflightRan] { postflightRan = true; };
    RunOperations({new FlowOperation("a.txt", "new a"), new FlowOperation("old.txt", "new old"), postflight});

    EXPECT_EQ(TreeDifference(GameTree(), before), "");
    // Postflight steps follow the commit, and in this mode the run is undone instead of reaching
    // them.
    EXPECT_FALSE(postflightRan);
    const ScriptedFrontEnd::Call sheet = OnlySheet();
    EXPECT_EQ(sheet.arguments[0], "<InstallFailed>");
    EXPECT_EQ(sheet.arguments[2], "(null)");
    ASSERT_EQ(sheet.messages.size(), 1u);
    EXPECT_EQ(sheet.messages[0].code, kResultCanceled);
    EXPECT_EQ(sheet.messages[0].message, kNonDestructiveText);
    EXPECT_FALSE(GetConditions().IsSet("InstallComplete"));
}

TEST_F(InstallFlowTest, AScriptRunFromBeginInstallsItsLogAndCompletes)
{
    GetProductSymbolTable().SetSymbol("LogFileName", "Patch Log");
    WriteScript("<install><target location=\"user\"></target></install>");
    RunScript("first,,second");

    EXPECT_TRUE(GetConditions().IsSet("InstallComplete"));
    // The conditions text ends at its first empty name.
    EXPECT_TRUE(GetConditions().IsSet("first"));
    EXPECT_FALSE(GetConditions().IsSet("second"));
    // The script holds nothing but an empty target, so this count changes whenever loading adds or
    // drops an operation of its own.
    EXPECT_EQ(GetInstallerEngine().GetOperations().size(), 5u);
    const std::string log = temp_.Read("Game/Patch Log.html");
    // The log is HTML, so the angle brackets around the text's name are escaped in it.
    EXPECT_NE(log.find("&lt;InstallSuccessful&gt;"), std::string::npos) << log;
    EXPECT_TRUE(CallsNamed("DoErrorSheet").empty()) << Sheets();
    // With a destination neither the licence nor the location is asked for.
    EXPECT_FALSE(Called("DoRtfSheet"));
    EXPECT_FALSE(Called("DoPathSheet"));
}

TEST_F(InstallFlowTest, NonDestructiveScriptRunLeavesOnlyTheLog)
{
    temp_.Write("Game/old.txt", "old bytes");
    GetProductSymbolTable().SetSymbol("LogFileName", "Patch Log");
    SetCommandLineOption(InstallerOption::Nondestructive, "1");
    WriteScript("<install></install>");
    RunScript();

    Tree tree = GameTree();
    // The log is the one file that outlasts the undoing; it is removed from the tree so that the
    // rest can be compared with the state before the run.
    const std::string log = tree["Patch Log.html"];
    tree.erase("Patch Log.html");
    EXPECT_EQ(TreeDifference(tree, {{"old.txt", "file:old bytes"}}), "");
    EXPECT_EQ(log.find("non-destructive"), std::string::npos) << log;
    const ScriptedFrontEnd::Call sheet = OnlySheet();
    ASSERT_EQ(sheet.messages.size(), 1u);
    EXPECT_EQ(sheet.messages[0].message, kNonDestructiveText);
}

TEST_F(InstallFlowTest, AScriptThatCannotStartEndsBeforeTheDisk)
{
    struct Case {
        const char* script;  // null: no script anywhere
        const char* heading;
        const char* message;  // the start of the one message
    };
    const Case cases[] = {
        {"<install>", "<InstallerCouldntInitialize>", "Expat: "},
        {"<install><target></target></install>", "<InstallerCouldntInitialize>", "Location not specified."},
        {"<install><flunk message=\"Not on this disk.\"/></install>", "<InstallerCouldntInitialize>",
         "Not on this disk."},
        {nullptr, "<InstallerCouldntInitialize>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script != nullptr ? c.script : "no script");
        NewFrontEnd();
        if (c.script != nullptr) {
            WriteScript(c.script);
        } else {
            // The cases before this one wrote a script into the same folder, so it has to be
            // deleted to have none.
            TarnwickTest::RemoveTree(temp_.Join("App/InstallerFileList.xml"));
        }
        RunScript();
        const ScriptedFrontEnd::Call sheet = OnlySheet();
        EXPECT_EQ(sheet.arguments[0], c.heading);
        ASSERT_EQ(sheet.messages.size(), 1u);
        EXPECT_EQ(sheet.messages[0].code, kResultError);
        // A search that may match only at position 0 tests how the message begins. The empty text
        // of the last case fits any message, so there only the heading, the code and the number of
        // messages are checked.
        EXPECT_EQ(sheet.messages[0].message.rfind(c.message, 0), 0u) << sheet.messages[0].message;
        EXPECT_FALSE(Called("Show"));
        EXPECT_TRUE(GameTree().empty());
        EXPECT_FALSE(GetConditions().IsSet("InstallComplete"));
    }
}

TEST_F(InstallFlowTest, WarningsOfTheScriptAreConfirmedBeforeTheInstall)
{
    WriteScript("<install><warn message=\"Mind the gap.\"/></install>");
    // Button 2 is Cancel and 1 is Install. Cancel goes first, so its checks cannot pick up
    // anything that a finished run left behind.
    for (int button : {2, 1}) {
        SCOPED_TRACE(button);
        NewFrontEnd();
        frontEnd_->AnswerErrorSheet(button);
        RunScript();
        const std::vector<ScriptedFrontEnd::Call> sheets = CallsNamed("DoErrorSheet");
        ASSERT_FALSE(sheets.empty());
        EXPECT_EQ(sheets[0].arguments, (std::vector<std::string>{"<ConflictWarning>", "<Install>", "<Cancel>"}));
        ASSERT_EQ(sheets[0].messages.size(), 1u);
        EXPECT_EQ(sheets[0].messages[0].code, kResultWarning);
        EXPECT_EQ(sheets[0].messages[0].message, "Mind the gap.");
        // Cancel ends the flow before the location is taken; Install goes on to the end.
        EXPECT_EQ(Called("Show"), button == 1);
        EXPECT_EQ(GetConditions().IsSet("InstallComplete"), button == 1);
        EXPECT_EQ(GetInstallerState().installFolder, button == 1 ? Game() : "");
    }
}

TEST_F(InstallFlowTest, AnInstallIntoTheSystemsFoldersIsRefusedBeforeTheConflictCheck)
{
    // Names a log file so that a conflict check, had it run, would have had something to plan; the
    // missing object below then means something.
    GetProductSymbolTable().SetSymbol("LogFileName", "Patch Log");
    WriteScript("<install></install>");
    // Only names the system's folder: the run is expected to be refused before anything is written
    // there.
    SetDestinationPath("\\usr\\share\\Emberfall\\");
    RunScript();
    const ScriptedFrontEnd::Call sheet = OnlySheet();
    EXPECT_EQ(sheet.arguments[0], "<InstallFailed>");
    ASSERT_EQ(sheet.messages.size(), 1u);
    EXPECT_EQ(sheet.messages[0].message, "<CannotInstallInSystemDirectory>");
    // The conflict check never ran, so nothing was planned.
    EXPECT_EQ(GetConflictManager().GetObject("\\usr\\share\\Emberfall\\Patch Log.html"), nullptr);
    EXPECT_FALSE(Called("Show"));
}

// The free space the file layer reports, while the object lives.
class ScopedFreeSpace {
public:
    explicit ScopedFreeSpace(uint64_t bytes)
    {
        // The layer is pushed once and stays for the whole process; later objects only change the
        // number it reports.
        static bool pushed = false;
        if (!pushed) {
            static const Tarnwick::Filestack::Layer table = [] {
                Tarnwick::Filestack::Layer layer{};
                // The table refers to itself while it is being initialised, which is allowed
                // because only its address is taken.
                layer.id = &table;
                layer.slots[Tarnwick::Filestack::SlotIndex(Tarnwick::Filestack::kFreeSpace)] =
                    [](Tarnwick::Filestack::Layer* self, Tarnwick::Filestack::Request* request) {
                        // Zero means that no object is alive, and the request goes on to the
                        // layers below for the real figure. A test can therefore not use 0 to
                        // simulate a full disk.
                        if (gBytes == 0) return TarnwickTest::PassBelow(self, &table, request);
                        request->offset = gBytes;
                        return true;
                    };
                return layer;
            }();
            Tarnwick::Filestack::Push(&table);
            pushed = true;
        }
        gBytes = bytes;
    }
    ~ScopedFreeSpace() { gBytes = 0; }

private:
    // Static because the layer's function captures nothing and knows no object. Two objects at
    // once would share the number, and the first one destroyed would switch it off for both.
    static inline uint64_t gBytes = 0;
};

// The commit holds each replaced file beside its new copy until the removals: the disk must take the
// working copies and the old files they replace at once, or nothing starts.
TEST_F(InstallFlowTest, TheFreeSpaceCheckCountsTheOldFilesTheCommitHolds)
{
    // With 2000 bytes reported free, the new contents alone (3 + 5 = 8 bytes) would fit, but
    // together with the 3000 bytes of the old file at least 3008 are needed, so the run must be
    // refused.
    const std::string old(3000, 'o');
    temp_.Write("Game/old.txt", old);
    ScopedFreeSpace free(2000);
    RunOperations({new FlowOperation("old.txt", "new"), new FlowOperation("b.txt", "new b")});
    const ScriptedFrontEnd::Call sheet = OnlySheet();
    EXPECT_EQ(sheet.arguments[0], "<InstallFailed>");
    ASSERT_EQ(sheet.messages.size(), 1u) << Sheets();
    // Only the start of the name is searched for, so the test does not depend on the rest of the
    // text.
    EXPECT_NE(sheet.messages[0].message.find("<DiskHas"), std::string::npos) << Sheets();
    EXPECT_EQ(TreeDifference(GameTree(), {{"old.txt", "file:" + old}}), "");
    EXPECT_FALSE(Called("Show"));
}

TEST_F(InstallFlowTest, WithoutADestinationTheLicenceAndTheLocationAreAsked)
{
    SetDestinationPath("");
    WriteScript("<install></install>");
    // Disagreeing ends the flow before the script is read; agreeing goes on to the location sheet,
    // whose Cancel ends the flow too.
    for (int button : {2, 1}) {
        SCOPED_TRACE(button);
        NewFrontEnd();
        frontEnd_->AnswerRtfSheet(button);
        // Set in both rounds, though the sheet is reached only after the licence has been agreed
        // to.
        frontEnd_->CancelPathSheet();
        Begin("");
        // Without a destination the flow ends without Terminate, so there is no call to wait for;
        // a fixed number of passes serves its queued steps instead.
        for (int i = 0; i < 5; ++i) Platform::MainThread::RunPending(2);

        const std::vector<ScriptedFrontEnd::Call> licence = CallsNamed("DoRtfSheet");
        ASSERT_EQ(licence.size(), 1u);
        EXPECT_NE(licence[0].arguments[0].find("EULA.html"), std::string::npos);
        EXPECT_EQ(licence[0].arguments[1], "<Agree>");
        // The script is loaded only after the licence is agreed to, so a refusal leaves no
        // operations.
        EXPECT_EQ(GetInstallerEngine().GetOperations().empty(), button == 2);
        EXPECT_EQ(Called("DoPathSheet"), button == 1);
        EXPECT_FALSE(Called("Show"));
        EXPECT_FALSE(Called("Terminate"));
        EXPECT_FALSE(GetConditions().IsSet("InstallComplete"));
    }
}

TEST_F(InstallFlowTest, TheLocationSheetsAnswerIsWhereTheInstallGoes)
{
    SetDestinationPath("");
    GetProductSymbolTable().SetSymbol("LogFileName", "Patch Log");
    GetProductSymbolTable().SetSymbol("AppendToInstallLocation", "Emberfall\\");
    WriteScript("<install></install>");
    // This archive holds no licence folder, and the run completes all the same.
    SetInstallerData({{"InstallCD\\Other\\x.txt", "x"}});
    frontEnd_->AnswerRtfSheet(1);
    frontEnd_->AnswerPathSheet(temp_.Join("Chosen"));
    temp_.MakeFolder("Chosen");
    Begin("");
    EXPECT_TRUE(PumpMainThreadUntil([&] { return GetConditions().IsSet("InstallComplete"); }));
    // The condition can be set before the install thread has ended, so the end is waited for
    // separately.
    EXPECT_TRUE(PumpMainThreadUntil([&] { return !GetInstallerEngine().IsInstalling(); }));
    // The symbol is appended to the chosen folder: "Chosen" and "Emberfall\" give
    // Chosen/Emberfall, where the log is written.
    EXPECT_TRUE(temp_.Has("Chosen/Emberfall/Patch Log.html"));
    EXPECT_FALSE(Called("Terminate"));
}

TEST_F(InstallFlowTest, AnUnattendedSuccessIsLogged)
{
    const std::string messageLog = temp_.Join("messages.log");
    // The option's value is the path of the file that the messages are written to.
    SetCommandLineOption(InstallerOption::Errors, messageLog.c_str());
    RunOperations({new FlowOperation("a.txt", "new a")});
    const std::string log = temp_.Read("messages.log");
    EXPECT_NE(log.find("MESSAGE: <InstallSuccessful>\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CLICKED: <OK>\r\n"), std::string::npos) << log;
    EXPECT_TRUE(CallsNamed("DoErrorSheet").empty()) << Sheets();
}

TEST_F(InstallFlowTest, ThePhasesFillTheirPartsOfTheBar)
{
    // A negative start makes the checks below fail if the probe was never called.
    float atExecute = -1.0f;
    float atPostflight = -1.0f;
    FlowOperation* probe = new FlowOperation("", "");
    probe->onExecute = [&atExecute] { atExecute = GetProgressRangeStack().LastPosition(); };
    probe->onPostflight = [&atPostflight] { atPostflight = GetProgressRangeStack().LastPosition(); };
    RunOperations({probe});

    // The probe is the only operation, so its execute step sees the very start of that phase's
    // part, and its postflight step is already in the last hundredth of the bar.
    EXPECT_GE(atExecute, 0.01f);
    EXPECT_LT(atExecute, 0.02f);
    EXPECT_GE(atPostflight, 0.99f);
    // The sheet is sent each position plus 0.001: the commit's half-way report, then the end.
    std::vector<float> bar;
    for (const ScriptedFrontEnd::Call& call : CallsNamed("UpdateBar")) bar.push_back(std::stof(call.arguments[0]));
    bool commitReport = false;
    for (size_t i = 0; i < bar.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(bar[i], bar[i - 1]);
        }
        // The commit's half-way report lies at 0.985; with 0.001 added the sheet gets 0.986, and
        // the margins of 0.0005 on either side absorb rounding.
        if (bar[i] > 0.9855f && bar[i] < 0.9865f) commitReport = true;
    }
    EXPECT_TRUE(commitReport);
    ASSERT_FALSE(bar.empty());
    EXPECT_FLOAT_EQ(bar.back(), 1.0f);
}

TEST_F(InstallFlowTest, TheScriptsForcedPathComesBeforeTheLocationSheet)
{
    SetDestinationPath("");
    temp_.MakeFolder("Forced");
    GetProductSymbolTable().SetSymbol("LogFileName", "Patch Log");
    // The value ends in a backslash just before the closing quote; XML does not treat that as an
    // escape, so the folder arrives in internal form with its separator.
    WriteScript("<install><replace symbol=\"ForceInstallPath\" with=\"" + ToInternalPath(temp_.Join("Forced")) +
                "\\\"/></install>");
    frontEnd_->AnswerRtfSheet(1);
    Begin("");
    EXPECT_TRUE(PumpMainThreadUntil([&] { return GetConditions().IsSet("InstallComplete"); })) << Sheets();
    EXPECT_TRUE(PumpMainThreadUntil([&] { return !GetInstallerEngine().IsInstalling(); }));
    Platform::MainThread::RunPending(1);
    EXPECT_TRUE(temp_.Has("Forced/Patch Log.html"));
    EXPECT_FALSE(Called("DoPathSheet"));
}

// The restart prompt and the desktop-search warning take their texts from the names the game's
// localization files hold.
TEST_F(InstallFlowTest, TheRestartAndDesktopSearchTextsComeFromTheLocalization)
{
    LocalizationTable& table = GetLocalizationTable();
    table.SetSymbol("Win32_SuccessfulInstall%sRestartMessage", "%s is installed; restart now.");
    table.SetSymbol("Win32_GenericRestartMessage", "Restart now.");
    table.SetSymbol("PauseGoogleDesktopSearch", "Pause the desktop search.");
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    // With true the text that names the product is used and its "%s" becomes the ProductName
    // symbol; with false the general text is taken as it is.
    EXPECT_EQ(RestartPromptText(true), "Emberfall is installed; restart now.");
    EXPECT_EQ(RestartPromptText(false), "Restart now.");
    const OpResult warning = DesktopSearchWarning();
    EXPECT_EQ(warning.code, 2);
    EXPECT_EQ(warning.message, "Pause the desktop search.");
    // TearDown does not clear this table, so the texts would otherwise outlast the test.
    table.Clear();
}

TEST_F(InstallFlowTest, BeginDoesNothingWhileTheInstallThreadIsBusy)
{
    WriteScript("<install></install>");
    GetInstallerEngine().SetInstalling(true);
    // Calls the engine directly, because the fixture's Begin would mark the licence and the notes
    // as extracted although nothing is extracted here, and tests that need a first run would then
    // be skipped.
    GetInstallerEngine().Begin("flag");
    GetInstallerEngine().SetInstalling(false);
    EXPECT_FALSE(GetConditions().IsSet("flag"));
    // Not a single recorded call: the busy check comes before the flow touches the front end.
    EXPECT_TRUE(frontEnd_->Calls().empty());
}

}  // namespace
