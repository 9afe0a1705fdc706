// Whole installation scripts for the operation tests: a script is written to a file, read by the
// file-list parser and run through every phase and the commit, as the install flow runs it, over a
// temporary folder whose "Game" folder is the install folder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/OpResult.h"
#include "fixtures/RedirectedFolders.h"
#include "fixtures/TempDir.h"

namespace WholeScript {

// How far a run got, and what it collected.
struct Outcome {
    bool loaded = false;
    OpResult load;
    // The phase that stopped the run ("Validate", "ConflictCheck", "Commit", ...); empty when every
    // phase ran to its end.
    std::string stoppedAt;
    MessageList messages;

    // The collected messages, one a line, each with its code first ("2 text").
    std::string Text() const;
    // Whether some collected message with the code holds the text.
    bool Has(int32_t code, const std::string& text) const;
};

class ScriptTest : public ::testing::Test {
protected:
    ScriptTest();
    void SetUp() override;
    void TearDown() override;

    // A new start within one test: everything reset and every file of the test's folder gone (the
    // redirected home and runtime folders are emptied).
    void Restart();
    // The engine form of a path below the temporary folder ("" for the folder itself).
    std::string Engine(const std::string& relative) const;
    // Starts a new script run (operations, state and plan of an earlier one gone), loads the script and runs Validate, CalculateDiskSpace, ConflictCheck, the creation of the
    // planned objects, Preflight, Execute, the commit and Postflight, stopping at the first phase
    // that fails. beforePostflight runs between the commit and the postflight.
    Outcome Run(const std::string& script, const std::function<void()>& beforePostflight = {});

    TarnwickTest::TempDir temp_;
    TarnwickTest::RedirectedFolders folders_;
    ScriptedFrontEnd frontEnd_;
};

}  // namespace WholeScript
