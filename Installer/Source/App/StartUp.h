// The application's life from launch to quit: the start-up that prepares everything the install
// engine needs, the hand-over to the install flow, and the clean-up at quit.
//
// The application runs on the main thread's task loop (Platform/MainThread.h). Start-up and the
// install flow's sheets run there; the install flow ends by asking the front end to terminate,
// which ends the loop, and the quit-time clean-up runs last.
#pragma once

#include <string>
#include <vector>

class InstallerFrontEnd;

// The four places the internal archive is looked for, in this order; the position of the one chosen
// goes to the patch-script generator.
constexpr int kInternalArchiveCandidateCount = 4;
extern const char* const kInternalArchiveCandidates[kInternalArchiveCandidateCount];

// What the application does once its interface is up: records nothing here but raises the soft
// limit on open files to the hard limit, since an install holds many archives and files at once.
void InstallerAwake();

// Prepares the run from the argument vector (the first text is the program): the game's hooks for
// the engine, the options, the bootstrap paths, the internal archive, the symbol tables, single
// instance, the temporary data, the built-in conditions and the installation script. True when the
// install flow may start. Every failure has been shown (or written to the message log) when it
// returns false.
bool InstallerStartUp(const std::vector<std::string>& arguments);

// Start-up, then the install flow when a destination is known. Without one nothing is left to do:
// a terminal offers no idle application a person could use, so the application is asked to quit.
// Main thread, from inside the loop. False when start-up failed.
bool InstallerDidFinishLaunching(const std::vector<std::string>& arguments);

// The quit-time clean-up, run once after the loop has ended: the background download stopped, the
// platform hook, the quit tasks (launch at quit, registry flush, the temporary data recorded), then
// the delete-at-quit list.
void InstallerWillTerminate();

// The whole application: the front end (null: the bridge's terminal front end), start-up and the
// install flow on the main loop, then the clean-up. Returns the process's exit status: 0 when the
// run ended without an install failing, 1 otherwise.
int InstallerApplicationMain(const std::vector<std::string>& arguments, InstallerFrontEnd* frontEnd);
