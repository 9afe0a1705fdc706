/*
 * Runs an installation script through the engine from parsing to postflight, and returns the
 * messages gathered together with the name of the phase that stopped it. The engine, state,
 * conflict manager, log and symbol tables are reached through global accessors, so the fixture
 * resets them before and after each test, and Run clears again what a previous run planned. Files
 * on disk stay between runs, which lets one test install over the result of an earlier script;
 * Restart removes them.
 */
#include "WholeScriptSupport.h"

#include <filesystem>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Shared/KRegCompat/KRegCompat.h"

namespace WholeScript {

std::string Outcome::Text() const
{
    std::string text;
    for (const OpResult& r : messages) text += std::to_string(r.code) + " " + r.message + "\n";
    return text;
}

// The code must match exactly but the text may stand anywhere in the message, so an empty text
// matches any message with that code.
bool Outcome::Has(int32_t code, const std::string& text) const
{
    for (const OpResult& r : messages) {
        if (r.code == code && r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

// folders_ is built from the path of temp_, so temp_ has to stay declared before it in the class;
// members are initialized in declaration order.
ScriptTest::ScriptTest() : folders_(temp_.Path()) {}

namespace {

void ResetEverything()
{
    GetInstallerEngine().ClearOperations();
    GetInstallerEngine().ClearCancel();
    GetInstallerState().Reset();
    GetProgressRangeStack().Reset();
    GetConflictManager().Reset();
    GetInstallLog().Clear();
    GetLocalizationTable().Clear();
    GetProductSymbolTable().Clear();
    GetGlobalSymbolTable().RestorePersistent();
}

}  // namespace

void ScriptTest::SetUp()
{
    InstallerSetFrontEnd(&frontEnd_);
    ResetEverything();
    GetInstallerEngine().SetResultLog(nullptr);
    GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
    temp_.MakeFolder("Game");
    // Engine() adds no separator at the end, so the backslash that closes the folder path is
    // appended here.
    GetInstallerState().installFolder = Engine("Game") + "\\";
    GetInstallerState().uninstallFolder = Engine("Game") + "\\";
}

void ScriptTest::TearDown()
{
    // Nothing a test saved in the registry emulation outlives its folders.
    KRegFlush();
    ResetEverything();
    // frontEnd_ is a member of the fixture and is destroyed after TearDown, so the pointer handed
    // out in SetUp must be withdrawn first.
    InstallerSetFrontEnd(nullptr);
}

void ScriptTest::Restart()
{
    TearDown();
    // Removes the children and keeps the folder itself, because temp_ and folders_ are not rebuilt
    // and go on using the same paths.
    for (const auto& entry : std::filesystem::directory_iterator(temp_.Path())) {
        TarnwickTest::RemoveTree(entry.path().string());
    }
    temp_.MakeFolder("home");
    temp_.MakeFolder("runtime");
    SetUp();
}

std::string ScriptTest::Engine(const std::string& relative) const
{
    std::string path = relative.empty() ? temp_.Path() : temp_.Join(relative);
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
}

Outcome ScriptTest::Run(const std::string& script, const std::function<void()>& beforePostflight)
{
    Outcome outcome;
    temp_.Write("script.xml", script);
    InstallerEngine& engine = GetInstallerEngine();
    // Each run is a script run of its own, over the files the earlier ones left.
    engine.ClearOperations();
    InstallerState& state = GetInstallerState();
    // Copied before Reset, so that the folders set in SetUp, or changed by the test since, hold
    // for this run too.
    const std::string install = state.installFolder, uninstall = state.uninstallFolder;
    state.Reset();
    state.installFolder = install;
    state.uninstallFolder = uninstall;
    GetConflictManager().Reset();
    outcome.load = FileListParser::LoadFromFile(temp_.Join("script.xml"), &engine);
    outcome.loaded = outcome.load.code < kResultError;
    // A script that does not load returns with stoppedAt and messages still empty, so a caller has
    // to look at loaded before reading an empty stoppedAt as success.
    if (!outcome.loaded) return outcome;

    ConflictManager& manager = GetConflictManager();
    MessageList& list = outcome.messages;
    const struct {
        const char* name;
        std::function<bool()> run;
    } steps[] = {
        {"Validate", [&] { return engine.Validate(list); }},
        {"CalculateDiskSpace", [&] { return engine.CalculateDiskSpace(list); }},
        {"ConflictCheck", [&] { return engine.ConflictCheck(list); }},
        {"CreateObjects", [&] { return manager.CreateAllObjects(list); }},
        {"Preflight", [&] { return engine.Preflight(list); }},
        {"Execute", [&] { return engine.Execute(list); }},
        {"Commit", [&] { return manager.ResolveConflicts(list); }},
        {"Postflight",
         [&] {
             if (beforePostflight) beforePostflight();
             return engine.Postflight(list);
         }},
    };
    for (const auto& step : steps) {
        if (!step.run()) {
            outcome.stoppedAt = step.name;
            break;
        }
    }
    return outcome;
}

}  // namespace WholeScript
