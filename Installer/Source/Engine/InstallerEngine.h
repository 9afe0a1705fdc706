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
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
    // ends that phase with "{InstallCanceled}".
    void Cancel();
    bool IsCanceled() const { return canceled_.load(); }
    void ClearCancel() { canceled_.store(false); }

    void SetResultLog(ResultLog log) { resultLog_ = log; }
    ResultLog GetResultLog() const { return resultLog_; }

private:
    std::vector<std::unique_ptr<Operation>> operations_;
    uint64_t totalSize_ = 0;
    std::atomic<bool> canceled_{false};
    ResultLog resultLog_;
};

// The engine of the run.
InstallerEngine& GetInstallerEngine();

// Folds one operation's result into the run (the rules above); may change the result and clear
// keepGoing.
void FoldPhaseResult(OpResult& result, MessageList& list, bool& keepGoing);
