#include "Installer/Source/App/StartUp.h"

#include <sys/resource.h>

#include <cstdio>

#include "Installer/Source/App/CommandLine.h"
#include "Installer/Source/App/Controller.h"
#include "Installer/Source/App/ReplacementInstaller.h"
#include "Installer/Source/App/SingleInstance.h"
#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/FrontEnd.h"
#include "Installer/Source/Engine/ArchiveOperations.h"
#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Game/GameArchives.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Game/InterruptedRun.h"
#include "Installer/Source/Game/PatchScriptGenerator.h"
#include "Installer/Source/Runtime/ExtractKEGFile.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/ShowMessages.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Installer/Source/Runtime/XMLParser.h"
#include "Platform/MainThread.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"

const char* const kInternalArchiveCandidates[kInternalArchiveCandidateCount] = {
    "{BootstrapEXE}",
    "{Bundle}standalone.KEG",
    "{BootstrapPath}qel-patch.KEG",
    "{BootstrapPath}qel-final.KEG",
};

namespace {

// Disc names for candidates of the disc form "{CD<n>}<file>"; the empty name takes any disc.
const char* const kDiscNames[] = {""};
constexpr int kDiscNameCount = 1;

const char* const kAddOnLocales[] = {"ruRU", "esMX"};

constexpr int32_t kInternalArchivePriority = 1000;
constexpr size_t kPathCapacity = 1024;

// The texts shown before Localization.xml is loaded are fixed English.
const char kStartUpHeading[] = "Tarnwick Updater was unable to start up.";
const char kStartUpButton[] = "&OK";
const char kStartUpWarningHeading[] = "Tarnwick Updater";

void ShowStartUpFailure(const OpResult& result)
{
    ShowSingleMessage(result, kStartUpHeading, kStartUpButton, nullptr, 1);
}

// A start-up message after Localization.xml: heading and button through the localization table.
void ShowLocalized(const MessageList& list, const char* heading, const char* button)
{
    const std::string title = LocalizedFormat(heading);
    const std::string first = LocalizedFormat(button);
    ShowMessages(list, title.c_str(), first.c_str(), nullptr, 1);
}

// A step's result shown after a first message naming what could not be read or made.
void ShowWithLead(const std::string& lead, const OpResult& result)
{
    ShowLocalized(MessageList{OpResult(kResultInformation, lead), result}, "{UnableToStartUp}", "{OK}");
}

// Loads a symbol-table file into the table: from the file the option names, else from the internal
// archive's unpack folder.
OpResult LoadSymbolFile(SymbolTable& table, const char* element, const std::string& external,
                        KFileArchiveHandle archive, const char* name, bool optional)
{
    SymbolTableParser parser(table, element, true);
    if (!external.empty()) return parser.LoadXMLFromFile(external);
    return parser.LoadXMLFromUnpackFolder(archive, name, optional);
}

// Looks for mounted discs for candidates of the form "{CD<n>}<file>" and names their roots.
void FindDiscCandidates(ArchivePathSymbolTable& table)
{
    for (const char* candidate : kInternalArchiveCandidates) {
        int disc = 0;
        char file[256] = {};
        if (std::sscanf(candidate, "{CD%d}%255[^?]", &disc, file) != 2) continue;
        if (disc < 0 || disc >= kDiscNameCount) continue;
        const std::string root = InstallerFindCD(kDiscNames[disc], file);
        if (!root.empty()) table.SetSymbol(PlainFormat("CD%d", disc), root);
    }
}

// Opens the first candidate that opens with at most a warning; its position and path are kept. The
// failure of the first candidate that is there but did not open goes into *failure.
bool OpenInternalArchive(const ArchivePathSymbolTable& table, KEGArchive& archive, int32_t* position, std::string* path,
                         OpResult* failure)
{
    for (int32_t i = 0; i < kInternalArchiveCandidateCount; ++i) {
        const std::string expanded = table.Substitute(kInternalArchiveCandidates[i]);
        if (expanded.find('?') != std::string::npos) continue;
        const OpResult opened = archive.Open(expanded, kInternalArchivePriority);
        if (opened.code <= kResultWarning && archive.IsOpen()) {
            *position = i;
            *path = expanded;
            return true;
        }
        // A candidate that is there but did not open is what the user must hear about, not that
        // there is no patch at all.
        if (failure->code == kResultSuccess && Tarnwick::File::FileExists(ToNativePath(expanded).c_str()))
            *failure = opened;
        archive.Close();
    }
    return false;
}

// The internal archive drives the script, the release notes and the program launched at quit, so
// nothing of it is read before its signature holds, with the key and text the script checks it with.
// With the weak check a failure is shown as a warning and the archive is used. False when it must
// not be used; the message has been shown.
bool CheckInternalArchiveSignature(const KEGArchive& archive, const std::string& path)
{
    std::vector<uint8_t> modulus, exponent;
    std::string text;
    const bool readable = ReadSignatureKey(GetPatchArchiveKeyText(), &modulus, &exponent, &text);
    if (readable && CheckArchiveSignature(archive.GetHandle(), modulus, exponent, text)) return true;
    const std::string problem = PlainFormat("The patch file \"%s\" has no valid signature", ToNativePath(path));
    // A read of the archive that failed during the check is why it could not be proven.
    const int32_t cause = KFileGetArchiveFileError(archive.GetHandle());
    if (IsCommandLineOptionSet(InstallerOption::WeakSignatureCheck)) {
        ShowSingleMessage(
            OpResult(kResultWarning, WithFileCause(problem + "; it is used because of --weaksignaturecheck.", cause)),
            kStartUpWarningHeading, kStartUpButton, nullptr, 1);
        return true;
    }
    ShowStartUpFailure(OpResult(kResultError, WithFileCause(problem + " and was not used.", cause)));
    return false;
}

// Removes the add-on data of a locale whose archive is missing, so that the game does not load a
// half-installed expansion, and tells the user.
void RemoveCorruptAddOnLocales(OpResult& current)
{
    for (const char* locale : kAddOnLocales) {
        if (!IsAddOnLocaleDataCorrupt(GetBootstrapPath(), locale)) continue;
        const std::string folder = ToNativePath(PlainFormat("%sData\\%s", GetBootstrapPath(), locale));
        Tarnwick::File::RemoveDirectoryTree(folder.c_str(), 0);
        const std::string symbol = PlainFormat("{%sExpansionCorrupted}", locale);
        current.Merge(OpResult(kResultWarning, LocalizedFormat(symbol.c_str())));
        const std::string button = LocalizedFormat("{OK}");
        ShowSingleMessage(current, "Expansion Data Corrupted", button.c_str(), nullptr, 1);
    }
}

void SetStartUpSymbols(const std::string& internalArchivePath)
{
    GlobalSymbolTable& global = GetGlobalSymbolTable();
    const ProductSymbolTable& product = GetProductSymbolTable();
    global.SetSymbol("InternalArchive", internalArchivePath);
    if (product.HasSymbol("ProductLocaleCode"))
        global.SetSymbol("ProductLocaleCode", product.Substitute("{ProductLocaleCode}"));
    if (product.HasSymbol("OriginalInstallPathRegistryKey")) {
        // Hive flags 4: the machine-wide hive.
        const std::string path = ReadPathFromRegistryKey(product.Substitute("{OriginalInstallPathRegistryKey}"), 4);
        if (!path.empty()) global.SetSymbol("OriginalInstallPath", path);
    }
}

// The bundle the updater was started from: the path option, else the running bundle.
std::string BootstrapBundlePath()
{
    std::string path = GetCommandLineOption(InstallerOption::Path);
    if (path.size() >= kPathCapacity) path.resize(kPathCapacity - 1);
    if (!path.empty()) return path;
    char bundle[kPathCapacity] = {};
    if (!Tarnwick::System::GetBundlePath(bundle, sizeof bundle)) return std::string();
    return bundle;
}

// The steps after the internal archive is open. The archive stays open only for them.
bool PrepareFromInternalArchive(KEGArchive& archive, int32_t position, const std::string& archivePath)
{
    const KFileArchiveHandle handle = archive.GetHandle();

    const OpResult localization = LoadSymbolFile(GetLocalizationTable(), SymbolTableParser::kLocalizationElement,
                                                 GetCommandLineOption(InstallerOption::ExternalLocalizationXml), handle,
                                                 "Localization.xml", false);
    if (localization.code > kResultInformation) {
        // The load's own message follows: which file it could not read, from which archive, and why.
        ShowMessages(
            MessageList{OpResult(kResultError, "The file \"Localization.xml\" could not be loaded."), localization},
            kStartUpHeading, kStartUpButton, nullptr, 1);
        if (localization.code > kResultWarning) return false;
    }

    const OpResult product =
        LoadSymbolFile(GetProductSymbolTable(), SymbolTableParser::kProductDataElement,
                       GetCommandLineOption(InstallerOption::ExternalProductDataXml), handle, "ProductData.xml", false);
    if (product.code > kResultInformation) {
        ShowWithLead(LocalizedFormat("{ErrorReading%s}", "ProductData.xml"), product);
        if (product.code > kResultWarning) return false;
    }

    // A copy already running is woken and this one quits without a word; one that cannot tell says why.
    std::string instanceProblem;
    if (IsAnotherInstanceRunning(&instanceProblem)) {
        if (!instanceProblem.empty())
            ShowLocalized(MessageList{OpResult(kResultError, instanceProblem)}, "{UnableToStartUp}", "{OK}");
        return false;
    }
    // A newer stored updater takes over; otherwise one may be fetched for the next start.
    if (LaunchReplacementInstaller()) return false;
    StartReplacementDownload();

    // A run cut short is finished or undone before anything reads the game.
    const OpResult recovered = RecoverInterruptedRun();
    if (!recovered.message.empty()) {
        ShowSingleMessage(recovered, kStartUpWarningHeading, kStartUpButton, nullptr, 1);
        if (recovered.code > kResultWarning) return false;
    }

    OpResult current;
    RemoveCorruptAddOnLocales(current);

    const std::string mfil = ToNativePath(GetBootstrapPath() + "Qel.mfil");
    SetBootstrapPathHasMfil(Tarnwick::File::FileExists(mfil.c_str()));

    SetStartUpSymbols(archivePath);

    const OpResult extracted = ExtractKEGFile("InstallCD\\Unpack\\", kExtractFromArchive, handle);
    if (extracted.code > kResultInformation) {
        ShowWithLead(LocalizedFormat("{CouldntCreateFolder%s}", ToNativePath(GetTemporaryDataFolder())), extracted);
        if (extracted.code > kResultWarning) return false;
    }

    GetConditions().SetSystemConditions();
    const OpResult pages = LoadSymbolFile(GetPageLocalizationTable(), SymbolTableParser::kLocalizationElement,
                                          std::string(), handle, "PageLocalization.xml", true);
    if (pages.code > kResultInformation) {
        ShowLocalized(MessageList{pages}, "{UnableToStartUp}", "{OK}");
        if (pages.code > kResultWarning) return false;
    }

    // The generator finds the installed game, may set the destination, and writes the script.
    const OpResult generated = GeneratePatchFileList(archive, position);
    if (generated.code > kResultInformation) {
        ShowLocalized(MessageList{generated}, "{UnableToStartUp}", "{OK}");
        if (generated.code > kResultWarning) return false;
    }

    const std::string destination = GetCommandLineOption(InstallerOption::Destination);
    if (!destination.empty()) SetDestinationPath(EnsureTrailingChar(ToInternalPath(destination), '\\'));
    return true;
}

}  // namespace

void InstallerAwake()
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool InstallerStartUp(const std::vector<std::string>& arguments)
{
    Tarnwick::File::SetWorkingDirectory("/");
    KFileSetBasePath("/");
    // The engine and the runtime reach the game only through these hooks.
    InstallerSetGameHooks(&GetGamePatchHooks());

    GlobalSymbolTable& global = GetGlobalSymbolTable();
    global.SetSymbol("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    global.SetSymbol("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

    // The program refuses a command line it cannot take before it starts; a caller that did not ask
    // first is refused here, before anything of the patch is touched.
    CommandLineStop stop = CommandLineStop::None;
    const std::string stoppedAt = ParseCommandLineArguments(arguments, &stop);
    const std::string problem = CommandLineProblem(stoppedAt, stop);
    if (!problem.empty()) {
        ShowStartUpFailure(OpResult(kResultError, problem));
        return false;
    }
    char applicationFolder[kPathCapacity] = {};
    if (Tarnwick::System::GetApplicationFolder(applicationFolder, sizeof applicationFolder))
        SetApplicationFolder(applicationFolder);

    const std::string bundle = BootstrapBundlePath();
    SetBootstrapPath(FolderOfPath(ToInternalPath(bundle)));

    ArchivePathSymbolTable table;
    table.SetSymbol("BootstrapPath", GetBootstrapPath());
    table.SetSymbol("BootstrapEXE", PlainFormat("%s/Contents/MacOSClassic/InstallerLauncher", bundle));
    table.SetSymbol("Bundle", PlainFormat("%s/Contents/Resources/", bundle));
    FindDiscCandidates(table);

    KEGArchive archive;
    int32_t position = -1;
    std::string archivePath;
    OpResult failure;
    if (!OpenInternalArchive(table, archive, &position, &archivePath, &failure)) {
        ShowStartUpFailure(failure.code != kResultSuccess ? failure
                                                          : OpResult(kResultError, "There is no patch file to apply."));
        return false;
    }
    if (!CheckInternalArchiveSignature(archive, archivePath)) {
        archive.Close();
        return false;
    }
    const bool ready = PrepareFromInternalArchive(archive, position, archivePath);
    archive.Close();
    return ready;
}

bool InstallerDidFinishLaunching(const std::vector<std::string>& arguments)
{
    if (!InstallerStartUp(arguments)) {
        InstallerQuit();
        return false;
    }
    if (GetDestinationPath().empty()) {
        InstallerQuit();
        return true;
    }
    GetInstallerEngine().Begin(GetCommandLineOption(InstallerOption::Conditions));
    return true;
}

void InstallerWillTerminate()
{
    // A download left running would leave its half-made folder behind when the process ends.
    StopReplacementDownload();
    PlatformShutdownHook();
    PerformQuitTasks();
    InstallerDeleteQuitPaths();
}

int InstallerApplicationMain(const std::vector<std::string>& arguments, InstallerFrontEnd* frontEnd)
{
    InstallerAwake();
    InstallerCatchInterrupts();
    if (frontEnd != nullptr) InstallerSetFrontEnd(frontEnd);
    bool started = false;
    Platform::MainThread::Defer([&arguments, &started] { started = InstallerDidFinishLaunching(arguments); });
    InstallerGetFrontEnd()->RunMainLoop();
    // No later copy may find this one while it cleans up.
    ReleaseSingleInstanceConnection();
    InstallerWillTerminate();
    const bool installed = GetDestinationPath().empty() || GetInstallerEngine().Succeeded();
    return started && installed ? 0 : 1;
}
