/*
 * Runs short install scripts holding an install_directx or launch_on_shutdown element through the
 * engine's phases and checks what the user is asked, what is reported and what ends up stored. The
 * fixture wraps a script body and loads it; the tests then run phases one at a time and read
 * messages and step records back from the shared ScriptRun. Dialogs are answered by a scripted
 * front end. The bootstrap path, the command-line options and the path to launch at quit live
 * outside the fixture, so they are reset around each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Engine/ExternalProgramOperations.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "ScriptRunSupport.h"
#include "fixtures/TempDir.h"

namespace {

using Texts = std::vector<std::string>;

class ExternalProgramOperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
        GetLocalizationTable().SetSymbol("Folder%sNotFound", "Folder %s not found.");
        GetLocalizationTable().SetSymbol("ErrorInstallingDirectX", "The runtime was not installed.");
        GetLocalizationTable().SetSymbol("ConflictWarning", "Warning");
        GetLocalizationTable().SetSymbol("Install", "Install");
        GetLocalizationTable().SetSymbol("Cancel", "Cancel");
        SetBootstrapPath(ToInternalPath(run.temp.Path() + "/"));
        GetConditions().SetSystemCondition("PromptForRestart", false);
        SetLaunchOnShutdownPath("");
    }
    void TearDown() override
    {
        SetBootstrapPath("");
        // These options outlast the test, and a leftover Errors log path would turn later tests
        // into unattended runs that show no dialogs.
        SetCommandLineOption(InstallerOption::Errors, "");
        SetCommandLineOption(InstallerOption::SkipPostLaunch, "");
        SetLaunchOnShutdownPath("");
    }

    // An ASSERT in a helper returns from the helper alone, so after a failed load the calling test
    // still goes on to its next line.
    void LoadBody(const std::string& body)
    {
        const OpResult loaded = run.Load("<multipass_install>" + body + "</multipass_install>");
        ASSERT_EQ(loaded.code, kResultSuccess) << loaded.message;
    }

    // Reads run.frontEnd, so it sees nothing of the calls made while a test has installed a front
    // end of its own.
    Texts DialogNames() const
    {
        Texts names;
        for (const std::string& name : run.frontEnd.CallNames()) {
            if (name == "DoErrorSheet" || name == "DoCDRequestDialog") names.push_back(name);
        }
        return names;
    }

    TarnwickTest::ScriptRun run;
};

TEST_F(ExternalProgramOperationsTest, TheRuntimeIsLookedForBesideTheInstallerThenOnItsDiscThenTheUserIsAsked)
{
    // Names a disc, so a missing folder leads to a disc request first; noDisc below lacks those
    // attributes and goes straight to the error sheet.
    const std::string element =
        R"(<install_directx minimum_version="9,c" version_string="9.0c" using_cd_title="EMBER1" cd_file="DirectX\Setup" cd_name="Disc 1"/>)";
    const std::string noDisc = R"(<install_directx minimum_version="9,c"/>)";
    // Code 1 is informational: the runtime was not installed, yet the install goes on. The text
    // joins the localized failure with the reason.
    const std::string skipped = "1 The runtime was not installed. Folder DirectX not found.";
    struct Case {
        const char* name;
        bool folder;  // a DirectX folder beside the installer
        const std::string* script;
        std::vector<std::string> discAnswers;
        // Answers to the error sheet: 1 installs without the runtime, 2 cancels.
        std::vector<int> buttons;
        bool validates;
        Texts dialogs;
        std::string executeResult;  // "code text" of the operation in the execute phase
    } cases[] = {
        {"folder", true, &element, {}, {}, true, {}, "0 "},
        {"disc inserted", false, &element, {"\\media\\EMBER1\\"}, {}, true, {"DoCDRequestDialog"}, "0 "},
        {"disc refused, install anyway",
         false,
         &element,
         {""},
         {1},
         true,
         {"DoCDRequestDialog", "DoErrorSheet"},
         skipped},
        {"no disc named, install anyway", false, &noDisc, {}, {1}, true, {"DoErrorSheet"}, skipped},
        {"no disc named, cancel", false, &noDisc, {}, {2}, false, {"DoErrorSheet"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarnwickTest::TempDir bootstrap;
        ScriptedFrontEnd frontEnd;
        // The front end is a global pointer to an object local to this loop turn, so it is pointed
        // back at run.frontEnd before the turn ends.
        InstallerSetFrontEnd(&frontEnd);
        if (c.folder) bootstrap.MakeFolder("DirectX");
        SetBootstrapPath(ToInternalPath(bootstrap.Path() + "/"));
        for (const std::string& root : c.discAnswers) frontEnd.AnswerDiscRequest(root);
        for (int button : c.buttons) frontEnd.AnswerErrorSheet(button);
        LoadBody(*c.script);

        EXPECT_EQ(run.Run(&InstallerEngine::Validate), c.validates);
        Texts dialogs;
        for (const ScriptedFrontEnd::Call& call : frontEnd.Calls()) {
            if (call.name == "DoCDRequestDialog") {
                dialogs.push_back(call.name);
                EXPECT_EQ(call.arguments, (Texts{"EMBER1", "DirectX\\Setup", "Disc 1"}));
            } else if (call.name == "DoErrorSheet") {
                dialogs.push_back(call.name);
                ASSERT_EQ(call.messages.size(), 1u);
                EXPECT_EQ(call.messages[0].code, kResultWarning);
                EXPECT_EQ(call.messages[0].message, "Folder DirectX not found.");
                EXPECT_EQ(call.arguments.at(0), "Warning");
            }
        }
        EXPECT_EQ(dialogs, c.dialogs);
        // Cancel makes Validate fail with a single message that has its own code and no text, and
        // nothing is left to execute.
        if (!c.validates) {
            ASSERT_EQ(run.Messages().size(), 1u);
            EXPECT_EQ(run.Messages()[0].code, kResultCanceled);
            EXPECT_EQ(run.Messages()[0].message, "");
            InstallerSetFrontEnd(&run.frontEnd);
            continue;
        }
        EXPECT_TRUE(run.Messages().empty());
        ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
        // Step 0 belongs to the operation that the enclosing multipass_install tag makes, so the
        // element under test is step 1.
        const TarnwickTest::StepRecord& step = run.Steps().at(1);
        EXPECT_EQ(std::to_string(step.result.code) + " " + step.result.message, c.executeResult);
        // Information is logged, never shown.
        EXPECT_TRUE(run.Messages().empty());
        InstallerSetFrontEnd(&run.frontEnd);
    }
}

TEST_F(ExternalProgramOperationsTest, AnUnattendedRunInstallsWithoutTheRuntimeWithoutAsking)
{
    // A log path in this option makes the run unattended: problems are written to the file and
    // Install is chosen without a dialog.
    SetCommandLineOption(InstallerOption::Errors, run.temp.Join("messages.log").c_str());
    LoadBody(R"(<install_directx minimum_version="{Major},0"/>)");
    // The value is expanded first; an unknown symbol leaves no number.
    EXPECT_FALSE(run.Run(&InstallerEngine::Validate));
    ASSERT_EQ(run.Messages().size(), 1u);
    EXPECT_EQ(run.Messages()[0].message, "No minimum version specified. Call us. (InstallDirectX::Validate)");

    // A major number of 0 is refused as well, so "0,5" fails just like an empty or non-numeric
    // version.
    for (const char* version : {"", "0,5", "x"}) {
        LoadBody(std::string(R"(<install_directx minimum_version=")") + version + R"("/>)");
        EXPECT_FALSE(run.Run(&InstallerEngine::Validate)) << version;
    }

    // With the symbol set, "{Major},0" expands to "9,0" and passes.
    GetGlobalSymbolTable().SetSymbol("Major", "9");
    LoadBody(R"(<install_directx minimum_version="{Major},0"/>)");
    EXPECT_TRUE(run.Run(&InstallerEngine::Validate));
    EXPECT_TRUE(DialogNames().empty());
    const std::string log = run.temp.Read("messages.log");
    EXPECT_NE(log.find("WARNING: Folder DirectX not found."), std::string::npos) << log;
    EXPECT_NE(log.find("CLICKED: Install"), std::string::npos) << log;
}

TEST_F(ExternalProgramOperationsTest, TheLaterProgramIsLaunchedAtQuitAfterASuccessfulInstall)
{
    const std::string game = run.temp.Join("Game");
    // $0 is the script's own path, so running Launcher leaves Launcher.ran beside it; the marker's
    // name tells which of the two programs ran.
    run.temp.Write("Game/Launcher", "#!/bin/sh\necho launched > \"$0.ran\"\n");
    run.temp.Write("Game/Old Launcher", "#!/bin/sh\necho launched > \"$0.ran\"\n");
    ASSERT_EQ(chmod((game + "/Launcher").c_str(), 0755), 0);
    ASSERT_EQ(chmod((game + "/Old Launcher").c_str(), 0755), 0);
    LoadBody(R"(<target location="user">
  <launch_on_shutdown path="Old Launcher"/>
  <launch_on_shutdown path="Launcher"/>
</target>)");
    // The location "user" resolves to the install folder, so the relative "Launcher" becomes the
    // full path checked after Postflight.
    GetInstallerState().installFolder = ToInternalPath(game + "/");

    // Nothing is stored before the postflight phase, which runs only after the commit.
    for (auto phase : {&InstallerEngine::Validate, &InstallerEngine::ConflictCheck, &InstallerEngine::Execute}) {
        ASSERT_TRUE(run.Run(phase));
    }
    EXPECT_EQ(GetLaunchOnShutdownPath(), "");
    ASSERT_TRUE(run.Run(&InstallerEngine::Postflight));
    // There is a single slot: both elements store into it in script order, and the later one
    // replaces "Old Launcher".
    EXPECT_EQ(GetLaunchOnShutdownPath(), game + "/Launcher");

    PerformQuitTasks();
    const std::string ran = game + "/Launcher.ran";
    struct stat info;
    // The program runs on its own after PerformQuitTasks, so its marker is awaited: up to 500
    // checks 10 ms apart, about 5 seconds, before the read below fails.
    for (int i = 0; i < 500 && stat(ran.c_str(), &info) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(run.temp.Read("Game/Launcher.ran"), "launched\n");
    EXPECT_FALSE(run.temp.Has("Game/Old Launcher.ran"));
}

TEST_F(ExternalProgramOperationsTest, NothingIsLaunchedWhenSkippedOrWhenThePostflightFails)
{
    LoadBody(R"(<launch_on_shutdown/>)");
    EXPECT_FALSE(run.Run(&InstallerEngine::Validate));
    ASSERT_EQ(run.Messages().size(), 1u);
    EXPECT_EQ(run.Messages()[0].message, "Path not specified. Call us. (LaunchOnShutdown::Validate)");

    // The option is read when the script is checked.
    SetCommandLineOption(InstallerOption::SkipPostLaunch, "1");
    LoadBody(R"(<launch_on_shutdown path="Launcher"/>)");
    ASSERT_TRUE(run.Run(&InstallerEngine::Validate));
    // Cleared between the phases to show that Postflight does not look at the option again: the
    // choice made in Validate holds and no path is stored.
    SetCommandLineOption(InstallerOption::SkipPostLaunch, "");
    ASSERT_TRUE(run.Run(&InstallerEngine::Postflight));
    EXPECT_EQ(GetLaunchOnShutdownPath(), "");

    // A later postflight step that fails leaves the install unsuccessful: the program stored before
    // it is forgotten.
    class FailingPostflight : public Operation {
    public:
        OpResult Validate() override { return OpResult(); }
        OpResult Execute() override { return OpResult(); }
        OpResult Postflight() override { return OpResult(kResultError, "registry not written"); }
    };
    LoadBody(R"(<launch_on_shutdown path="Launcher"/>)");
    // The engine takes ownership, and adding the operation after the load puts it behind the
    // launch operation, so the path is stored before this step fails.
    run.engine().AddOperation(std::unique_ptr<Operation>(new FailingPostflight));
    ASSERT_TRUE(run.Run(&InstallerEngine::Validate));
    EXPECT_FALSE(run.Run(&InstallerEngine::Postflight));
    ASSERT_GE(run.Steps().size(), 2u);
    EXPECT_EQ(GetLaunchOnShutdownPath(), "");
}

}  // namespace
