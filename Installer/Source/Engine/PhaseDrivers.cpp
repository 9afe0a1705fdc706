// The operation list and the six phase drivers of the install engine.
#include "Installer/Source/Engine/InstallerEngine.h"

#include "Installer/Source/Engine/Repack.h"
#include "Installer/Source/Engine/ScriptPaths.h"

#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/ProgressRange.h"

namespace {

void AddToInstallLog(const OpResult& result) { GetInstallLog().AddResult(result); }

}  // namespace

InstallerEngine::InstallerEngine() : resultLog_(&AddToInstallLog) {}

InstallerEngine::~InstallerEngine() { ClearOperations(); }

void InstallerEngine::AddOperation(std::unique_ptr<Operation> operation)
{
    if (operation != nullptr) operations_.push_back(std::move(operation));
}

void InstallerEngine::ClearOperations()
{
    operations_.clear();
    totalSize_ = 0;
}

bool InstallerEngine::RunPhase(Step step, bool progressWeighted, MessageList& list)
{
    bool keepGoing = true;
    float cumulative = 0.0f;
    for (const std::unique_ptr<Operation>& operation : operations_) {
        if (!keepGoing) break;
        // The operation's own progress reports move the bar inside its share of the phase's range.
        ScopedProgressRange range;
        if (progressWeighted) {
            range.Push(cumulative, operation->weight);
            cumulative += operation->weight;
        }
        OpResult result = ((*operation).*step)();
        FoldPhaseResult(result, list, keepGoing);
        range.Pop();
    }
    // Every phase rebuilds its per-pass context from the open elements, finished or stopped.
    GetInstallerState().ResetPass();
    return keepGoing;
}

bool InstallerEngine::Validate(MessageList& list) { return RunPhase(&Operation::Validate, false, list); }

bool InstallerEngine::CalculateDiskSpace(MessageList& list)
{
    if (!RunPhase(&Operation::CalculateDiskSpace, false, list)) return false;
    uint64_t total = 0;
    double weightSum = 0.0;
    for (const std::unique_ptr<Operation>& operation : operations_) {
        total += operation->size;
        weightSum += operation->weight;
    }
    totalSize_ = total;
    // A script whose operations all keep weight 0 would divide by zero; its operations share the
    // bar equally instead, so that it still moves forward.
    if (weightSum == 0.0) {
        const float share =
            operations_.empty() ? 0.0f : static_cast<float>(1.0 / static_cast<double>(operations_.size()));
        for (const std::unique_ptr<Operation>& operation : operations_) operation->weight = share;
        return true;
    }
    const double scale = 1.0 / weightSum;
    for (const std::unique_ptr<Operation>& operation : operations_) {
        operation->weight = static_cast<float>(operation->weight * scale);
    }
    return true;
}

bool InstallerEngine::ConflictCheck(MessageList& list)
{
    // The check writes nothing: a folder of the script's paths found a folder stays one for the
    // phase, and each is asked once.
    ScriptPathFolders folders;
    return RunPhase(&Operation::ConflictCheck, false, list);
}

bool InstallerEngine::Preflight(MessageList& list) { return RunPhase(&Operation::Preflight, true, list); }

bool InstallerEngine::Execute(MessageList& list)
{
    const bool completed = RunPhase(&Operation::Execute, true, list);
    // The repack work buffers' kept blocks are not wanted beyond the phase that makes the outputs.
    ReleaseRepackWorkBuffers();
    return completed;
}

bool InstallerEngine::Postflight(MessageList& list)
{
    if (RunPhase(&Operation::Postflight, true, list)) return true;
    // A program named for the quit is started only after an install that succeeded.
    SetLaunchOnShutdownPath("");
    return false;
}

void InstallerEngine::Cancel()
{
    ProgressDisableStop();
    canceled_.store(true);
}

InstallerEngine& GetInstallerEngine()
{
    static InstallerEngine engine;
    return engine;
}

// The operation whose step noticed the cancel is the one that reports it.
void FoldPhaseResult(OpResult& result, MessageList& list, bool& keepGoing)
{
    InstallerEngine& engine = GetInstallerEngine();
    if (engine.IsCanceled() && result.code != kResultCanceled) {
        result = OpResult(kResultCanceled, LocalizedFormat("{InstallCanceled}"));
    }
    if (result.code > kResultWarning) {
        if (result.code == kResultError && !result.fatal && GetInstallerState().IsNonfatal()) {
            result.code = kResultInformation;
        } else {
            keepGoing = false;
        }
    }
    if (result.code > kResultInformation) list.push_back(result);
    if (engine.GetResultLog() != nullptr) engine.GetResultLog()(result);
}
