// One running copy per product and user: a second copy wakes the first and quits.
//
// The running copy answers under the connection name "(Tarnwick) {ProductName} Installer", expanded
// through the product table; the connection is private to the user (Platform/InstanceConnection.h).
#pragma once

// True when another copy answers under the name: it has been sent the wake-up and this copy should
// quit. Otherwise this copy registers the name and answers later copies, and false.
bool IsAnotherInstanceRunning();

// What a wake-up from a later copy does, on the main thread: brings this copy to the front.
void InstallerWakeUp();

// Stops answering under the name, so that a copy this one launches does not find it and quit.
void ReleaseSingleInstanceConnection();
