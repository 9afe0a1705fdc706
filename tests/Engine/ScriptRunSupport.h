// Running whole installation scripts in tests: the script is read by the installer file list reader
// into the engine's list and run phase by phase, and every folded result is recorded together with
// the install state as it stood when that operation's step ended, so a test can see what each
// element had opened, set or asked for at its point of the script.
#pragma once

#include <string>
#include <vector>

#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/OpResult.h"
#include "fixtures/TempDir.h"

namespace TarnwickTest {

// The install state after one step, in texts easy to compare.
struct StepRecord {
    OpResult result;
    // Each channel's stack from the bottom: "name@priority", name the archive file's last component
    // ("-" for an entry without an archive).
    std::vector<std::string> channel[2];
    std::string sourcePath;
    std::string basePath;
    std::vector<std::string> discs;  // "title|file|name"
};

class ScriptRun {
public:
    ScriptRun();
    ~ScriptRun();
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    // Reads the script (written to a file of the temporary folder) into a fresh operation list.
    OpResult Load(const std::string& xml);
    // Runs one phase through its runner (&InstallerEngine::Execute...), recording its steps (the
    // records of an earlier phase are dropped).
    using Phase = bool (InstallerEngine::*)(MessageList& list);
    bool Run(Phase phase);
    // The records of the last phase run.
    const std::vector<StepRecord>& Steps() const;
    // The messages the last phase collected for the user.
    const MessageList& Messages() const { return messages_; }

    InstallerEngine& engine() { return GetInstallerEngine(); }

    TempDir temp;
    ScriptedFrontEnd frontEnd;

private:
    MessageList messages_;
    InstallerEngine::ResultLog previousLog_;
};

}  // namespace TarnwickTest
