// The engine's only way to the user interface and to the platform hooks that have no work here.
//
// The install engine and the runtime services never touch interface objects: they call these plain
// functions, which forward to the one front end (FrontEnd.h) or answer at once. The front end runs on
// the main thread; only the thread calls and the modal dialogs may be called from other threads.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/InstallerInterfaceHooks.h"
#include "Installer/Source/Runtime/OpResult.h"

class InstallerFrontEnd;
// Answer of the install-location sheet: the install path in internal form ending in "\", or null
// when the user cancelled.
typedef void (*InstallerPathCallback)(const char* path);
// Answer of the licence sheet: 1 for the first button, 2 for the second.
typedef void (*InstallerButtonCallback)(int button);

// The front end every bridge function sends to. Set once by the application when its interface is
// loaded; a later call replaces it (tests put their own in). Until one is set, the bridge uses a
// terminal front end on the standard input and output. Setting one, or the first need of one,
// also connects the runtime's calls to the interface (InstallerInterfaceHooks.h) to these functions.
void InstallerSetFrontEnd(InstallerFrontEnd* frontEnd);
InstallerFrontEnd* InstallerGetFrontEnd();

// ---- Thread calls (any thread)

// Runs fn(arg) on the main thread. With wait set the caller is blocked until fn has returned;
// without, the call returns before fn runs, so an argument that must outlive the caller is copied to
// the heap and freed by fn. On the main thread fn runs at once.
void InstallerCallOnMainThread(InstallerThreadFunction fn, void* arg, bool wait);

// For a call that shows the latest state of something, which fn reads when it runs: runs fn(arg) on
// the main thread without waiting, unless a call of the same key is still queued, which then stands
// for this one; never sooner than intervalMilliseconds after the key's last call began, unless a
// call queued after it runs first (Platform::MainThread::PostLatest). So arg is never freed by fn:
// it outlives every call. On the main thread fn runs at once.
void InstallerCallOnMainThreadLatest(const void* key, InstallerThreadFunction fn, void* arg, int intervalMilliseconds);

// Starts a detached thread that runs fn(arg) inside its own autorelease pool and then ends.
void InstallerBeginThread(InstallerThreadFunction fn, void* arg);

// ---- Modal dialogs (any thread; they return once the user has answered)

// Shows the messages with the heading and one or two buttons (no second button when button2 is
// null) and returns the button that closed the sheet: 1 or 2. The texts and the list must stay valid
// until the call returns. Callers never overlap two message sheets.
int InstallerDoErrorSheet(const MessageList* list, const char* heading, const char* button1, const char* button2);

// Asks for the disc with that volume name holding the required file, showing the display title.
// Returns the root of the disc that satisfied the request in internal form ("\" separators, ending
// in "\"), or the empty text when the user cancelled. Callers ask InstallerFindCD first.
std::string InstallerRequestCD(const char* volumeName, const char* requiredFile, const char* displayTitle);

// ---- Sheets that answer through a callback (main thread; they return at once and the callback
// runs later on the main thread)

// The install-location sheet. Both paths are in internal form; the two flags have no use here.
void InstallerDoPathSheet(const char* baseLocation, const char* productName, const char* appendPath,
                          uint64_t installationSize, bool canCreateDesktopShortcut, bool mustInstallInExistingFolder,
                          InstallerPathCallback callback);

// The licence sheet showing an HTML file (internal form). The title has no use here; the button
// texts may carry "&" accelerator marks. With scrollToEnd the first button waits until the text has
// been read to its end.
void InstallerDoRtfSheet(const char* htmlPath, const char* title, const char* button1, const char* button2,
                         InstallerButtonCallback callback, bool scrollToEnd);

// ---- Progress sheet (main thread; the engine posts these with InstallerCallOnMainThread)

// Shows the progress sheet, with the HTML page at that path beside the bar ("" for the plain sheet).
void InstallerProgressSheetShow(const char* htmlPath);
// Moves the bar to the fraction (0 to 1); the bar never moves back.
void InstallerProgressSheetUpdateBar(float fraction);
void InstallerProgressSheetSetMessage(const char* text);
// The stop button becomes an OK button that signals the event when pressed.
void InstallerProgressSheetWaitForOK(Tarnwick::REvent* event);
void InstallerProgressSheetDisableStop();
void InstallerProgressSheetHide();

// ---- Application and platform hooks (return at once)

// Asks the application to quit (main thread).
void InstallerQuit();
// Always true here.
bool InstallerIsAdmin();
// Nothing is shown here.
void InstallerPromptForRestart(const char* message);
// There is nothing to install here: success, and the restart flag is left as the caller set it.
OpResult InstallerInstallDirectX(uint32_t minimumVersionHigh, uint32_t minimumVersionLow, const char* versionString,
                                 bool* restartRequired);
// There is no programs list here: success, nothing is written.
OpResult InstallerCreateAddRemoveProgramsEntry(const char* productName, const char* iconPath,
                                               const char* uninstallerPath);
// Both start-menu locations are the install folder here.
std::string InstallerGetStartMenuFolder();
std::string InstallerGetUserStartMenuFolder();
// The shortcut's file name: the name itself (no extension is added here).
std::string InstallerGetShortcutFileName(const char* shortcutName);
// The root of a mounted optical disc with that volume name (compared ignoring case; empty = any)
// holding the required file (empty = none), in internal form ending in "\"; empty when none is.
// Any thread.
std::string InstallerFindCD(const char* volumeName, const char* requiredFile);
// Always false here.
bool IsDesktopSearchRunning();
// Nothing is played here.
void PlaySoundFile(const char* path);
// The first step of the application's terminate handler; nothing to do here.
void PlatformShutdownHook();
