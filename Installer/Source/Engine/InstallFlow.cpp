// The install flow: from the start of a run over the licence, the script, the install location and
// the checks to the install thread and the completion step.
#include <cstdlib>
#include <string>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/ExtractKEGFile.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerGameHooks.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Installer/Source/Runtime/ShowMessages.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/Memory.h"
#include "Source/System/Process/Process.h"

namespace {

const char kFailureSound[] = "Audio\\InstallFailed.wav";
const char kScriptName[] = "InstallerFileList.xml";
const char kArchivedScriptName[] = "InstallCD\\InstallerFileList\\InstallerFileList.xml";
// Below this much free space a failed install tells the user that the disk is full.
constexpr uint64_t kLowDiskSpace = 41943040;

const char kNonDestructiveEnd[] =
    "Installation completed successfully in non-destructive mode. All changes have been undone.";

std::string Localized(const char* token) { return LocalizedFormat(token); }

std::string ProductText(const char* token) { return GetProductSymbolTable().Substitute(token); }

void PlayFailureSound() { PlayInstallerSound(kFailureSound); }

// The error dialogs of the flow: the result or list under the heading with the one button "{OK}".
void ShowFailure(const OpResult& result, const char* heading)
{
    ShowSingleMessage(result, Localized(heading).c_str(), Localized("{OK}").c_str(), nullptr, 1);
}

void ShowFailures(const MessageList& list, const char* heading)
{
    ShowMessages(list, Localized(heading).c_str(), Localized("{OK}").c_str(), nullptr, 1);
}

// The warnings list with "{Install}" and "{Cancel}": true when the user goes on.
bool ConfirmWarnings(const MessageList& list)
{
    return ShowMessages(list, Localized("{ConflictWarning}").c_str(), Localized("{Install}").c_str(),
                        Localized("{Cancel}").c_str(), 1) == 1;
}

bool HasStoppingResult(const MessageList& list)
{
    for (const OpResult& result : list) {
        if (result.code > kResultWarning) return true;
    }
    return false;
}

void AppendIfWarning(MessageList& list, const OpResult& result)
{
    if (result.code > kResultInformation) list.push_back(result);
}

void LicenceAnswered(int button) { InstallerInitialize(button); }

void LocationChosen(const char* path) { InstallerCheckAndStart(path); }

int PlaySoundOnMainThread(void* name)
{
    PlayInstallerSound(static_cast<const char*>(name));
    return 0;
}

int FinishOnMainThread(void*)
{
    InstallerFinish();
    return 0;
}

// The release-notes page: the extracted "Notes.html", else the installer data's "patch.html" copied
// into the temporary data folder. What cannot be had leaves the page as it is; nothing is reported.
void PrepareReleaseNotes(InstallerEngine& engine)
{
    if (ExtractKEGFile("InstallCD\\Notes\\", kExtractFromInstallerData).code <= kResultWarning) {
        std::string page = FindDataFile("Notes.html");
        if (!Tarnwick::File::FileExists(page.c_str())) page.clear();
        engine.SetReleaseNotesPage(page);
    }
    if (!engine.GetReleaseNotesPage().empty()) return;

    KEGArchive archive;
    if (OpenInstallerDataArchive(archive).code > kResultWarning) return;
    Tarnwick::ByteArray bytes;
    if (KEGFile::ReadWholeFile("patch.html", archive.GetHandle(), &bytes).code > kResultWarning) return;
    const std::string folder = GetTemporaryDataFolder();
    if (folder.empty()) return;
    const std::string path = ToNativePath(folder + "patch.html");
    InstallerFile file;
    OpResult result = file.Create(path);
    if (result.code <= kResultWarning) result = file.Overwrite(0, bytes.size, bytes.data);
    const OpResult closed = file.Close();
    if (result.code <= kResultWarning && closed.code <= kResultWarning) engine.SetReleaseNotesPage(path);
}

}  // namespace

// ---- InstallerEngine: the run

void InstallerEngine::Reset()
{
    GetConditions().ClearFlowConditions();
    GetProgressRangeStack().Reset();
    GetConflictManager().Reset();
    GetInstallerState().Reset();
    GetInstallLog().Clear();
    ClearOperations();
    canceled_.store(false);
    committed_.store(false);
    succeeded_.store(false);
}

void InstallerEngine::Begin(const std::string& conditions)
{
    if (IsInstalling()) return;
    Reset();

    // Names as written, case and blanks included.
    for (uint32_t i = 0;; ++i) {
        const std::string name = GetField(conditions, ',', i);
        if (name.empty()) break;
        GetConditions().SetFlowCondition(name, true);
    }

    const OpResult licence = ExtractKEGFile("InstallCD\\EULA\\", kExtractFromInstallerData);
    if (licence.code > kResultWarning) {
        PlayFailureSound();
        ShowFailure(licence, "{InstallFailed}");
        InstallerFinish();
        return;
    }

    const std::string path = FindDataFile("EULA.html");
    if (GetDestinationPath().empty() && Tarnwick::File::FileExists(path.c_str())) {
        InstallerDoRtfSheet(path.c_str(), Localized("{EndUserLicenseAgreement}").c_str(), Localized("{Agree}").c_str(),
                            Localized("{Disagree}").c_str(), &LicenceAnswered, true);
        return;
    }
    InstallerInitialize(1);
}

bool InstallerEngine::Install(MessageList& list)
{
    ProgressRangeStack& progress = GetProgressRangeStack();
    succeeded_.store(false);
    {
        ScopedProgressRange range;
        range.Push(0.0f, 0.01f);
        if (!Preflight(list)) return false;
    }
    {
        // The execute phase spans 0.01 to 0.98 of the bar.
        ScopedProgressRange range;
        range.Push(0.01f, 0.97f);
        progress.StartTiming();
        if (!Execute(list)) return false;
    }
    // The execute phase's archive tables and buffers were freed in this thread's arena; the commit
    // grows on the threads it starts, which could not reuse them.
    Tarnwick::Memory::ReturnFreeMemory();

    if (IsCommandLineOptionSet(InstallerOption::Nondestructive)) {
        // The caller's failure path undoes every change; the text is for the one who asked for the
        // mode, and stays out of the install log.
        canceled_.store(true);
        list.push_back(OpResult(kResultCanceled, kNonDestructiveEnd));
        return false;
    }

    // From here on the user cannot stop the install: a commit cut short, or undone after it
    // succeeded, would leave neither the old files nor the new ones.
    ProgressDisableStop();
    {
        ScopedProgressRange range;
        range.Push(0.98f, 0.01f);
        if (!GetConflictManager().ResolveConflicts(list)) return false;
        committed_.store(true);
        progress.SetProgress(0.5f);
        GetConflictManager().LogInstalledObjects();
        progress.SetProgress(1.0f);
    }

    bool postflight;
    {
        ScopedProgressRange range;
        range.Push(0.99f, 0.01f);
        postflight = Postflight(list);
    }
    if (postflight) {
        progress.SetProgress(1.0f);
        succeeded_.store(true);
        return true;
    }
    const OpResult leftBehind(kResultWarning, LocalizedFormat("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
    GetInstallLog().AddResult(leftBehind);
    list.push_back(leftBehind);
    return false;
}

// ---- The flow steps

void InstallerInitialize(int answer)
{
    if (answer != 1) {
        InstallerFinish();
        return;
    }
    InstallerEngine& engine = GetInstallerEngine();

    OpResult loaded;
    const std::string generated = engine.GetScriptPath();
    const std::string path = generated.empty() ? FindDataFile(kScriptName) : generated;
    if (!generated.empty() || Tarnwick::File::FileExists(path.c_str())) {
        loaded = FileListParser::LoadFromFile(path, &engine);
    } else {
        KEGArchive archive;
        const OpResult opened = OpenInstallerDataArchive(archive);
        if (opened.code > kResultWarning) {
            PlayFailureSound();
            ShowFailure(opened, "{InstallerCouldntInitialize}");
            InstallerFinish();
            return;
        }
        loaded = FileListParser::LoadFromArchive(archive.GetHandle(), kArchivedScriptName, &engine);
        archive.Close();
    }
    if (loaded.code > kResultWarning) {
        PlayFailureSound();
        ShowFailure(loaded, "{InstallerCouldntInitialize}");
        InstallerFinish();
        return;
    }

    MessageList list;
    if (!engine.Validate(list) || !engine.CalculateDiskSpace(list)) {
        PlayFailureSound();
        ShowFailures(list, "{InstallerCouldntInitialize}");
        InstallerFinish();
        return;
    }
    // Warnings of the load (deprecated elements) are shown with those of the phases.
    AppendIfWarning(list, loaded);
    if (!list.empty() && !ConfirmWarnings(list)) {
        PlayFailureSound();
        InstallerFinish();
        return;
    }
    InstallerChooseLocation();
}

void InstallerChooseLocation()
{
    const std::string destination = GetDestinationPath();
    if (!destination.empty()) {
        InstallerCheckAndStart(destination.c_str());
        return;
    }
    GlobalSymbolTable& global = GetGlobalSymbolTable();
    if (global.HasSymbol("ForceInstallPath")) {
        const std::string forced = global.Substitute("{ForceInstallPath}");
        InstallerCheckAndStart(forced.c_str());
        return;
    }
    ProductSymbolTable& product = GetProductSymbolTable();
    if (product.HasSymbol("BaseInstallRegistryKey")) {
        std::string path = ReadPathFromRegistryKey(ProductText("{BaseInstallRegistryKey}"), 4);
        if (!path.empty()) {
            if (product.HasSymbol("AppendToInstallLocation")) path += ProductText("{AppendToInstallLocation}");
            path = EnsureTrailingChar(path, '\\');
            InstallerCheckAndStart(path.c_str());
            return;
        }
    }
    InstallerDoPathSheet(InstallerGetBaseInstallLocation().c_str(), ProductText("{ProductName}").c_str(),
                         ProductText("{AppendToInstallLocation}").c_str(), GetInstallerEngine().GetTotalSize(),
                         std::atoi(ProductText("{CanCreateDesktopShortcut}").c_str()) != 0,
                         std::atoi(ProductText("{MustInstallInExistingFolder}").c_str()) != 0, &LocationChosen);
}

void InstallerCheckAndStart(const char* path)
{
    if (path == nullptr) {
        InstallerFinish();
        return;
    }
    InstallerEngine& engine = GetInstallerEngine();
    InstallerState& state = GetInstallerState();
    state.installFolder = path;
    state.uninstallFolder = GetUninstallFolder();

    MessageList list;
    AppendIfWarning(list, CheckFreeSpace(path, ProductText("{ProductName}"), "{DiskHas%sButNeeds%sToInstall%s}",
                                         engine.GetTotalSize()));
    AppendIfWarning(list, InstallerCanInstallToPath(path));
    // A desktop indexer holding files open would make the commit's moves fail.
    if (IsDesktopSearchRunning()) list.push_back(DesktopSearchWarning());
    if (!HasStoppingResult(list)) engine.ConflictCheck(list);
    // At its peak the install holds every working copy and every old file it replaces at once.
    const uint64_t replaced = HasStoppingResult(list) ? 0 : GetConflictManager().GetReplacedBytes();
    if (replaced != 0)
        AppendIfWarning(list, CheckFreeSpace(path, ProductText("{ProductName}"), "{DiskHas%sButNeeds%sToInstall%s}",
                                             engine.GetTotalSize() + replaced));
    if (!HasStoppingResult(list)) GetConflictManager().CreateAllObjects(list);

    MessageList errors;
    for (const OpResult& result : list) {
        if (result.code > kResultWarning) errors.push_back(result);
    }
    if (!errors.empty()) {
        PlayFailureSound();
        ShowFailures(errors, "{InstallFailed}");
        InstallerFinish();
        return;
    }
    if (!list.empty() && !ConfirmWarnings(list)) {
        InstallerFinish();
        return;
    }

    if (!IsCommandLineOptionSet(InstallerOption::NoPatchNotes)) PrepareReleaseNotes(engine);

    const std::string logPath = GetInstallLogPath();
    if (!logPath.empty()) GetInstallLog().Load(logPath);

    // What start-up, the check and the release notes freed on this thread would stay with its
    // arena, out of reach of the install thread's, while the install's own memory comes on top.
    Tarnwick::Memory::ReturnFreeMemory();

    // Busy before the thread exists, so that a second Begin or the quit check never sees an idle
    // engine while the install is being handed over.
    engine.SetInstalling(true);
    InstallerBeginThread(&InstallerRunInstall, nullptr);
}

int InstallerRunInstall(void*)
{
    InstallerEngine& engine = GetInstallerEngine();
    InstallerState& state = GetInstallerState();
    engine.SetInstalling(true);
    ProgressShow(engine.GetReleaseNotesPage());
    ProgressSetMessage(Localized("{PreparingToInstall}"));

    MessageList list;
    const bool succeeded = engine.Install(list);
    const std::string repair = PlainFormat("%s\\Repair.exe", state.installFolder);
    const bool unattended = !GetCommandLineOption(InstallerOption::Errors).empty();
    std::string title;
    bool offerRepair = false;

    if (succeeded) {
        title = Localized("{InstalledWithWarnings}");
        InstallerNotifyCompletion(GetWindowTitle(), Localized("{InstallSuccessful}"));
        InstallerFlushLog();
        if (!engine.GetReleaseNotesPage().empty() && !unattended) {
            ProgressSetMessage(Localized("{InstallSuccessful}"));
            ProgressWaitForOK();
        }
    } else {
        const OpResult space =
            CheckFreeSpace(state.installFolder, ProductText("{ProductName}"), "{DiskIsTooFullFor%s}", kLowDiskSpace);
        if (space.code > kResultInformation) {
            list.push_back(space);
            GetInstallLog().AddResult(space);
        }
        // Once committed, the new files are the install: they stay.
        if (!GetConflictManager().IsCommitted()) {
            ProgressSetMessage(Localized("{CleaningUp}"));
            GetConflictManager().UncreateAllObjects(list);
        }
        InstallerCallOnMainThread(&PlaySoundOnMainThread, const_cast<char*>(kFailureSound), false);
        title = Localized("{InstallFailed}");
        if (!engine.IsCanceled() && !unattended && Tarnwick::File::FileExists(repair.c_str())) {
            list.push_back(OpResult(kResultInformation, Localized("{ClickRepairButton}")));
            offerRepair = true;
        }
        InstallerFlushLog();
    }

    ProgressHide();

    if (!list.empty()) {
        const std::string repairButton = offerRepair ? Localized("{RepairButton}") : std::string();
        const int answer = ShowMessages(list, title.c_str(), Localized("{OK}").c_str(),
                                        offerRepair ? repairButton.c_str() : nullptr, 1);
        if (offerRepair && answer == 2) Tarnwick::System::LaunchApplicationNoArgs(repair.c_str(), nullptr, nullptr);
    } else if (unattended) {
        // An unattended run logs a clean success too.
        ShowSingleMessage(OpResult(kResultInformation, Localized("{InstallSuccessful}")),
                          Localized("{Installer}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
    }

    engine.SetInstalling(false);
    InstallerCallOnMainThread(&FinishOnMainThread, nullptr, false);
    return 0;
}

void InstallerFinish()
{
    InstallerEngine& engine = GetInstallerEngine();
    const bool succeeded = engine.Succeeded();
    if (!succeeded) {
        MessageList list;
        GetConflictManager().UncreateAllObjects(list);
        if (!list.empty()) ShowFailures(list, "{InstallFailed}");
        // A program the script named for the quit belongs to an install that did not happen.
        SetLaunchOnShutdownPath("");
    }
    GamePatchHook();
    GetConditions().SetFlowCondition("InstallComplete", succeeded);

    if (GetConditions().IsSet("PromptForRestart")) {
        GetConditions().SetSystemCondition("PromptForRestart", false);
        InstallerPromptForRestart(RestartPromptText(succeeded).c_str());
    }
    if (!GetDestinationPath().empty()) InstallerQuit();
}

std::string RestartPromptText(bool succeeded)
{
    return succeeded ? LocalizedFormat("{Win32_SuccessfulInstall%sRestartMessage}", ProductText("{ProductName}"))
                     : Localized("{Win32_GenericRestartMessage}");
}

OpResult DesktopSearchWarning() { return OpResult(kResultWarning, Localized("{PauseGoogleDesktopSearch}")); }

void PlayInstallerSound(const char* name)
{
    const std::string path = FindDataFile(name != nullptr ? name : "");
    PlaySoundFile(path.c_str());
}

void InstallerFlushLog()
{
    InstallLog& log = GetInstallLog();
    const std::string path = GetInstallLogPath();
    if (log.IsEmpty() || path.empty()) return;
    log.Save(path);
    log.Clear();
}
