// The option store, the start-up paths, the installer's random numbers and the quit tasks.
//
// The command-line parser fills one text per option; an option not given reads as the empty text,
// and a flag-like option counts as set when its text is not empty. The start-up sequence stores the
// paths it works out. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

// The command-line options, in the order of the parser's table.
enum class InstallerOption : uint32_t {
    Path,
    Conditions,
    Errors,
    Nondestructive,
    ForceIncremental,
    ExternalPatchCmd,
    ExternalLocalizationXml,
    ExternalProductDataXml,
    WeakSignatureCheck,
    Destination,
    SkipPostLaunch,
    NoPatchNotes,
};

constexpr uint32_t kInstallerOptionCount = 12;

// The option's long name on the command line ("path", "conditions", "errors", ...).
const char* GetCommandLineOptionName(InstallerOption option);

// ---- Options

// The option's text; empty when it was not given.
std::string GetCommandLineOption(InstallerOption option);
// Whether a flag-like option was given with a non-empty text.
bool IsCommandLineOptionSet(InstallerOption option);
// Stores the option's text as the parser read it (null reads as the empty text); a later value
// replaces an earlier one.
void SetCommandLineOption(InstallerOption option, const char* text);
// Replaces the path option (an item opened from the desktop's file manager).
void SetPathOption(const std::string& path);

// ---- Start-up paths

// The folder to install into, internal form ending in "\"; empty until known.
std::string GetDestinationPath();
void SetDestinationPath(const std::string& path);
// The folder that holds the bootstrap bundle, internal form ending in "\".
std::string GetBootstrapPath();
void SetBootstrapPath(const std::string& folder);
// The folder that holds the running application bundle, native form ending in "/".
std::string GetApplicationFolder();
void SetApplicationFolder(const std::string& folder);
// Whether the bootstrap folder held the game's file "Qel.mfil" at start-up.
bool BootstrapPathHasMfil();
void SetBootstrapPathHasMfil(bool present);

// The product data's "{OverrideTitle}" when it has that symbol, else its "{ProductName}".
std::string GetWindowTitle();

// ---- Random numbers

// Two steps of state = state * 1103515245 + 12345: the high 16 bits of the first new state, then the
// high 16 bits of the second, which is kept. Seeded from Time::GetMilliseconds at start. For names of
// temporary files and folders, never for secrets.
uint32_t InstallerRandom();
// Sets the state (tests, and runs that must repeat their names).
void InstallerSeedRandom(uint32_t seed);

// ---- Quit tasks

// The program to launch at quit, stored in native form; empty for none.
void SetLaunchOnShutdownPath(const std::string& path);
std::string GetLaunchOnShutdownPath();

// The application's quit-time work, before it deletes the delete-at-quit list (InstallerPlatform.h):
// launches the launch-at-quit program (a failure is shown to the user and the quit goes on), flushes
// the registry emulation, and records the temporary data folder's contents and then the folder itself
// for deletion, each file before the folder that holds it. Symbolic links inside are recorded as
// themselves and never walked into.
void PerformQuitTasks();
