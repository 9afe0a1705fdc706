// Threads that nobody joins.
//
// A detached thread runs its body and ends; no handle is kept. Threads that touch interface objects
// must do so through the main thread's queue (MainThread.h).
#pragma once

#include <functional>

namespace Platform {

// Starts a thread that runs body and then ends. A thread that cannot be started ends the process
// with a fatal error: the caller has no way to go on without it.
void DetachNewThread(std::function<void()> body);

}  // namespace Platform
