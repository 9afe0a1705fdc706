// A named connection between copies of a program run by the same user.
//
// A name is served on a UNIX socket in the user's private runtime folder: $XDG_RUNTIME_DIR/tarnwick
// (made 0700), or, when XDG_RUNTIME_DIR is not set, /tmp/tarnwick-<uid>. The folder must be a real
// folder owned by the user and closed to everyone else, or nothing is served or asked there. The
// socket's file name is the SHA-1 of the connection name in hexadecimal, so any name fits.
//
// Only one message is understood: the wake-up. A peer must run as the same user; anything else it
// sends, or a peer of another user, is dropped without effect.
#pragma once

#include <functional>
#include <string>

namespace Platform {
namespace InstanceConnection {

// Sends the wake-up to the copy serving the name. True when one is serving it and took the message.
bool SendWakeUp(const std::string& name);

enum class ServeResult {
    Serving,         // this process now answers under the name
    TakenByAnother,  // a running copy holds the name (it may not answer yet: it is starting)
    Unavailable,     // no private folder, or the socket cannot be made: who holds the name is unknown
};

// Serves the name: from now on every wake-up received calls onWakeUp on a thread of the connection's
// own. The name is held for as long as the process lives or until Close, so a socket left behind by
// a copy that has ended is replaced. One name per process; a second call replaces the first. With
// Unavailable, *problem (when given) says what was in the way, e.g. 'the folder "/tmp/tarnwick-0"
// belongs to another user'.
ServeResult Serve(const std::string& name, std::function<void()> onWakeUp, std::string* problem = nullptr);

// Stops serving: the socket is closed and removed, and no wake-up is taken after this returns.
void Close();

}  // namespace InstanceConnection
}  // namespace Platform
