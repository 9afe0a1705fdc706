// The application's rules for stopping and quitting on a terminal.
//
// An interrupt from the terminal (Ctrl-C) is the person's Stop or Quit: while an install runs it
// stops the install, which then undoes what it did before the application quits; otherwise it asks
// the application to quit, so that the quit-time clean-up runs. It never ends the process in the
// middle of writing the game's files.
#pragma once

// True when the application may quit now: no install is running.
bool InstallerCanQuit();

// What an interrupt does, on the main thread: the install's Stop while one runs, else Quit.
void InstallerInterrupt();

// Routes the terminal's interrupts to InstallerInterrupt through the main thread's queue. Called
// once on the main thread before any other thread starts, so that every thread inherits the
// blocked signal and only the listening thread receives it.
void InstallerCatchInterrupts();
