/*
 * Carries the repack tests through a run of the installer without its user interface. The fixture
 * connects a scripted front end and resets the global engine, state, conflict manager, log,
 * progress and retry policy before and after each test, so that no test inherits another's.
 * Between the two, operations are put on the engine's list, one by one or from a script, and
 * Install takes them through the phases and the commit. Operations tested alone can write into a
 * target that only records.
 */
#include "RepackTestSupport.h"

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/ProgressRange.h"

namespace RepackTest {

namespace {

// Each phase overridden here applies the same context again, so the operations behind it in the
// list find the same paths and archives whichever of these phases runs. It has to be added before
// them.
class ContextOperation : public Operation {
public:
    explicit ContextOperation(const Context& context) : context_(context) {}
    OpResult Validate() override { return Apply(); }
    OpResult CalculateDiskSpace() override { return Apply(); }
    OpResult ConflictCheck() override { return Apply(); }
    OpResult Preflight() override { return Apply(); }
    OpResult Execute() override { return Apply(); }
    OpResult Postflight() override { return Apply(); }

private:
    OpResult Apply()
    {
        InstallerState& state = GetInstallerState();
        state.passNumber = context_.pass;
        state.sourcePath = context_.sourcePath;
        state.basePath = context_.basePath;
        state.targetPath = context_.targetPath;
        for (int channel = 0; channel < 2; ++channel) {
            for (const std::string& path : context_.archives[channel]) {
                // One counter serves both channels and rises before each opening, so a later
                // archive outranks an earlier one. From 0, two archives on channel 0 and one on
                // channel 1 get 1, 2 and 3.
                state.archivePriority += 1;
                KFileArchiveHandle archive = nullptr;
                if (!KFileOpenArchive(path.c_str(), int32_t(state.archivePriority), 0, &archive))
                    return OpResult(kResultError, "cannot open " + path);
                state.PushArchive(channel, archive);
            }
        }
        return OpResult();
    }
    Context context_;
};

}  // namespace

std::string EnginePath(const TarnwickTest::TempDir& temp, const std::string& relative, bool folder)
{
    std::string path = relative.empty() ? temp.Path() : temp.Join(relative);
    for (char& c : path) c = c == '/' ? '\\' : c;
    // A separator already at the end is not doubled: for a temporary folder /tmp/x, "game" as a
    // folder gives \tmp\x\game\.
    if (folder && (path.empty() || path.back() != '\\')) path += '\\';
    return path;
}

OpResult RecordingTarget::Open(const std::string& name, const std::string&, uint32_t, const std::string&)
{
    name_ = name;
    current.clear();
    return OpResult();
}

OpResult RecordingTarget::Write(const void* data, uint32_t size)
{
    // The sizes run on over all outputs, as Open does not clear them. The data is kept even when
    // writeResult is set to a failure.
    writes.push_back(size);
    current.append(static_cast<const char*>(data), size);
    return writeResult;
}

OpResult RecordingTarget::Close()
{
    // Only a closed output gets into this list; an aborted one is merely counted and its bytes
    // dropped.
    closed.emplace_back(name_, current);
    return OpResult();
}

OpResult RecordingTarget::Abort()
{
    ++aborts;
    current.clear();
    return OpResult();
}

namespace {

// The run's global pieces as a fresh run finds them.
void ResetRun()
{
    InstallerEngine& engine = GetInstallerEngine();
    engine.ClearOperations();
    engine.ClearCancel();
    engine.SetResultLog(nullptr);
    GetInstallerState().Reset();
    GetConflictManager().Reset();
    GetInstallLog().Clear();
    GetProgressRangeStack().Reset();
    // Undoes the attempt limits that single tests set.
    SetRetryPolicy(RetryPolicy());
}

}  // namespace

void RepackFixture::SetUp()
{
    InstallerSetFrontEnd(&frontEnd);
    ResetRun();
}

void RepackFixture::TearDown()
{
    // The reset runs while the front end is still connected. The pointer must then go, because
    // frontEnd is a member and dies with the fixture.
    ResetRun();
    InstallerSetFrontEnd(nullptr);
}

void RepackFixture::UseGameFolder()
{
    RetryPolicy policy;
    policy.maximumAttempts = 2;
    SetRetryPolicy(policy);
    temp.MakeFolder("game");
    GetInstallerState().installFolder = EnginePath(temp, "game", true);
}

void RepackFixture::AddContext(const Context& context)
{
    GetInstallerEngine().AddOperation(new ContextOperation(context));
}

OpResult RepackFixture::LoadScript(const std::string& xml)
{
    temp.Write("InstallerFileList.xml", xml);
    return FileListParser::LoadFromFile(temp.Join("InstallerFileList.xml"), &GetInstallerEngine());
}

bool RepackFixture::Install()
{
    InstallerEngine& engine = GetInstallerEngine();
    ConflictManager& manager = GetConflictManager();
    // Nothing has been created up to here, so a failure in these phases needs no undoing.
    if (!engine.Validate(messages) || !engine.CalculateDiskSpace(messages) || !engine.ConflictCheck(messages))
        return false;
    // The chain stops at the first failure, so conflicts are resolved only after every phase has
    // succeeded.
    bool ok = manager.CreateAllObjects(messages) && engine.Preflight(messages) && engine.Execute(messages) &&
              engine.Postflight(messages) && manager.ResolveConflicts(messages);
    if (!ok) {
        manager.UncreateAllObjects(messages);
        return false;
    }
    // Removals wait until the commit has succeeded, so a failed run removes nothing here. Passes
    // count from 1.
    for (uint32_t pass = 1; pass <= manager.GetPassCount(); ++pass) manager.RemoveObjects(pass, messages);
    return true;
}

std::string Texts(const MessageList& list)
{
    std::string text;
    for (const OpResult& result : list) text += std::to_string(result.code) + ": " + result.message + "\n";
    return text;
}

}  // namespace RepackTest
