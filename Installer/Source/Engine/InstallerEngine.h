// The install engine: the operation list of the loaded installation script and the drivers that
// run it phase by phase.
//
// Each phase runs every operation in list order and folds each result into the run:
//   - once the cancel flag is set, the next result becomes "{InstallCanceled}" (code 4), unless it is
//     a cancellation already;
//   - an error (3) inside a non-fatal block is lowered to information (1) unless it is marked fatal;
//     any other error or a cancellation stops the phase after that operation;
//   - warnings, errors and cancellations are appended to the caller's MessageList;
//   - every result goes to the HTML install log.
// At the end of every phase, finished or stopped, InstallerState::ResetPass runs.
//
// A run of the install flow goes from Begin over the licence, the loading and checking of the script,
// the install location and the disk-space and conflict checks (all on the main thread) to the install
// thread, which runs Install and reports, and ends in InstallerFinish on the main thread. Every step
// that ends the flow early calls InstallerFinish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Operation.h"
#include "Installer/Source/Runtime/OpResult.h"

class InstallerEngine {
public:
    using Step = OpResult (Operation::*)();
    // Where the folded results go: the HTML install log's AddResult unless set otherwise (null: nowhere).
    using ResultLog = void (*)(const OpResult& result);

    InstallerEngine();
    ~InstallerEngine();
    InstallerEngine(const InstallerEngine&) = delete;
    InstallerEngine& operator=(const InstallerEngine&) = delete;

    // Appends a created operation; the list owns it from then on.
    void AddOperation(std::unique_ptr<Operation> operation);
    void AddOperation(Operation* operation) { AddOperation(std::unique_ptr<Operation>(operation)); }
    // Deletes every operation, empties the list and sets the total size to 0.
    void ClearOperations();
    const std::vector<std::unique_ptr<Operation>>& GetOperations() const { return operations_; }
    // The sum of the operations' sizes (valid after CalculateDiskSpace).
    uint64_t GetTotalSize() const { return totalSize_; }

    // The phase runners: true when the phase ran to its end without a stopping result.
    bool Validate(MessageList& list);
    // Also totals the sizes and scales the weights to sum 1 (an equal share each when they sum
    // to 0); a stopped phase leaves both as they were.
    bool CalculateDiskSpace(MessageList& list);
    bool ConflictCheck(MessageList& list);
    // These three run each operation inside its share of the current progress range.
    bool Preflight(MessageList& list);
    bool Execute(MessageList& list);
    // A postflight phase that stops also forgets the program to launch at quit.
    bool Postflight(MessageList& list);

    // The generic driver behind the six runners.
    bool RunPhase(Step step, bool progressWeighted, MessageList& list);

    // Stops the run: the stop button is disabled, and the next operation to finish in any phase
    // ends that phase with "{InstallCanceled}". Once the commit has put the new files in place a
    // cancel is ignored: undoing then would leave neither the old files nor the new ones.
    void Cancel();
    bool IsCanceled() const { return canceled_.load() && !committed_.load(); }
    void ClearCancel() { canceled_.store(false); }

    // ---- The run

    // Starts a run (main thread): Reset, then sets the conditions named in the text (separated by
    // ","; the first empty name ends the list), extracts the licence and goes on to
    // InstallerInitialize, through the licence sheet when no destination is known. Does nothing while
    // an install thread is busy.
    void Begin(const std::string& conditions);
    // What Begin resets before a run: the flow's conditions, the progress ranges, the conflict
    // manager, the installer state, the install log, the operations, the cancel flag and the outcome.
    void Reset();
    // True from the moment the install thread is about to start until its work is done.
    bool IsInstalling() const { return busy_.load(); }
    void SetInstalling(bool busy) { busy_.store(busy); }

    // The install phases, on the install thread: preflight over 0 to 0.01 of the bar, execute over
    // 0.01 to 0.98, the commit over 0.98 to 0.99 and postflight over 0.99 to 1. With the option
    // "nondestructive" the run ends after execute with code 4 and false, so that the caller undoes
    // everything. The stop button is disabled before the commit. False when a phase or the commit
    // stopped; a postflight failure is false too, with "{FilesMayBeLeftBehind}" as a warning, but the
    // committed files stay.
    bool Install(MessageList& list);
    // The outcome of the last Install (false until one succeeds in this run).
    bool Succeeded() const { return succeeded_.load(); }

    // The HTML page the progress sheet shows beside the bar; empty for none. Kept across runs.
    const std::string& GetReleaseNotesPage() const { return releaseNotesPage_; }
    void SetReleaseNotesPage(const std::string& page) { releaseNotesPage_ = page; }

    // The installation script the run loads: the file the script generator wrote, which nothing
    // found by the data-file search may stand in for. Empty: the data-file search for
    // "InstallerFileList.xml", else the installer data archive. Kept across runs.
    const std::string& GetScriptPath() const { return scriptPath_; }
    void SetScriptPath(const std::string& path) { scriptPath_ = path; }

    void SetResultLog(ResultLog log) { resultLog_ = log; }
    ResultLog GetResultLog() const { return resultLog_; }

private:
    std::vector<std::unique_ptr<Operation>> operations_;
    uint64_t totalSize_ = 0;
    std::atomic<bool> canceled_{false};
    // Set by Install once the commit has succeeded; cleared by Begin.
    std::atomic<bool> committed_{false};
    // Read by the interface's quit check on the main thread while the install thread works.
    std::atomic<bool> busy_{false};
    std::atomic<bool> succeeded_{false};
    std::string releaseNotesPage_;
    std::string scriptPath_;
    ResultLog resultLog_;
};

// The engine of the run.
InstallerEngine& GetInstallerEngine();

// Folds one operation's result into the run (the rules above); may change the result and clear
// keepGoing.
void FoldPhaseResult(OpResult& result, MessageList& list, bool& keepGoing);

// ---- The steps of the install flow. Each step that ends the flow calls InstallerFinish.

// After the licence sheet (main thread): 1 when the user agreed. Loads the script (GetScriptPath, else
// the data-file search for "InstallerFileList.xml", else the installer data archive), runs the validate and
// size-estimate phases and shows their warnings, then InstallerChooseLocation.
void InstallerInitialize(int answer);
// Settles the install path (main thread): the destination, else the script's "ForceInstallPath",
// else the folder the product data's registry key names, else the install-location sheet.
void InstallerChooseLocation();
// With the install path (internal form), or null when the user cancelled the location sheet (main
// thread): free space, the location check, the conflict-check phase and the creation of the planned
// objects; the release notes and the install log; then the install thread.
void InstallerCheckAndStart(const char* path);
// The install thread's body: Install, then on failure the rollback and the disk-full check, the
// report, and InstallerFinish posted to the main thread. The argument is not used.
int InstallerRunInstall(void* unused);
// The completion step (main thread): undoes what a failed install left, records the outcome in the
// condition "InstallComplete", prompts for a restart when asked to and quits when a destination was
// given.
void InstallerFinish();

// The text of the restart prompt of the completion step, after a successful install or not.
std::string RestartPromptText(bool succeeded);
// The warning of the location check while a desktop indexer runs.
OpResult DesktopSearchWarning();

// Plays the installer data file of that name (FindDataFile).
void PlayInstallerSound(const char* name);
// Writes the install log when its entry holds something and the product names a log, then empties
// the entry.
void InstallerFlushLog();
