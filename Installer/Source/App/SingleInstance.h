// One running copy per product and user: a second copy wakes the first and quits.
//
// The running copy answers under the connection name "(Tarnwick) {ProductName} Installer", expanded
// through the product table; the connection is private to the user (Platform/InstanceConnection.h).
#pragma once

#include <string>

// True when another copy answers under the name: it has been sent the wake-up and this copy should
// quit. True as well, with a sentence of why in *problem (when given), when this copy cannot tell:
// the connection's folder is not this user's alone, the connection cannot be made, or a copy holds
// the name without answering. Otherwise this copy registers the name and answers later copies, and
// false; *problem is then empty.
bool IsAnotherInstanceRunning(std::string* problem = nullptr);

// What a wake-up from a later copy does, on the main thread: brings this copy to the front.
void InstallerWakeUp();

// Stops answering under the name, so that a copy this one launches does not find it and quit.
void ReleaseSingleInstanceConnection();
