// The application's rules for stopping and quitting.
//
// An interrupt (Ctrl-C, SIGTERM, or the SIGHUP of a closed terminal) is the person's Stop or Quit:
// while an install runs it stops the install, which then undoes what it did before the application
// quits; otherwise it asks the application to quit, so that the quit-time clean-up runs. It never ends the process in the
// middle of writing the game's files.
#pragma once

#include <string>
#include <vector>

// True when the application may quit now: no install is running.
bool InstallerCanQuit();

// What an interrupt does, on the main thread: the install's Stop while one runs, else Quit; a
// question the front end is asking ends at once (InstallerFrontEnd::EndQuestion).
void InstallerInterrupt();

// Whether the run asks nobody (the message log is given), so that no window is opened for it.
bool InstallerWantsTerminal(const std::vector<std::string>& arguments);

// Routes the interrupts to InstallerInterrupt through the main thread's queue. Called on the main
// thread before any other thread starts (a second call does nothing), so that every thread inherits the
// blocked signal and only the listening thread receives it.
void InstallerCatchInterrupts();
