// The running process and its neighbours: the application bundle and its folder, the system folders
// the updater writes into, unique temporary folders, the argument vector, launching another program
// with arguments and an optional callback when it quits, and whether a program is running.
//
// Applications are bundles laid out as "Name.app/Contents/{Info.plist, MacOS/<executable>,
// Resources/}". The system folders follow the XDG base directories, so that a user (or a test) can
// move all of them by setting XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME or HOME.
//
// Programs are started with posix_spawn and an argument vector. No shell is involved and no argument
// is ever split, so an argument may hold blanks, quotes or line feeds and arrives as it was given.
//
// Paths come back with "/" separators. Every function that writes into a buffer takes the buffer's
// size in bytes and fails (false) rather than hand back a path it had to cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarnwick {
namespace System {

// An argument vector: the texts, and on demand a table of pointers to them ended by a null pointer,
// as exec and the command-line parser want it. The first text is the program.
class ArgumentVector {
public:
    ArgumentVector() = default;

    void Add(const char* text) { texts_.emplace_back(text ? text : ""); }
    void Add(const std::string& text) { texts_.push_back(text); }
    size_t Count() const { return texts_.size(); }
    const std::string& Get(size_t index) const { return texts_[index]; }
    const std::vector<std::string>& Texts() const { return texts_; }

    // Count() pointers followed by a null one. Valid until the vector is next changed.
    const char** Pointers() const;

private:
    std::vector<std::string> texts_;
    mutable std::vector<const char*> pointers_;
};

// --- The application ------------------------------------------------------------------------------

// The bundle of the running program: the "Name.app" folder around its executable. A program that
// does not sit in a bundle is its own bundle: the path of the executable itself.
bool GetBundlePath(char* out, size_t size);

// The folder that holds the bundle, ending in "/". For a program outside a bundle that is the
// executable's own folder.
bool GetApplicationFolder(char* out, size_t size);

// The string stored under key in the top-level dictionary of the bundle's Contents/Info.plist,
// copied into out. False when the file, the key or a string value for it is missing, or it does not
// fit.
bool LoadBundleInfoString(const char* bundlePath, const char* key, char* out, size_t size);

// --- System folders -------------------------------------------------------------------------------

// The user's preferences folder: $XDG_CONFIG_HOME/tarnwick/Preferences (not created here).
bool GetPreferencesFolder(char* out, size_t size);

// The folder shared by every user of the machine, created when missing: $TARNWICK_SHARED_FOLDER when
// set; else /var/lib/tarnwick/Shared when that can be made and written; else
// $XDG_DATA_HOME/tarnwick/Shared.
bool GetSharedFolder(char* out, size_t size);

// The folder for data the user's programs share: $XDG_DATA_HOME, created when missing. False when
// size is below 1024.
bool GetSharedUserDataFolder(char* out, size_t size);

// The user's cache folder: $XDG_CACHE_HOME when it is absolute, else $HOME/.cache (not created here).
bool GetUserCacheFolder(char* out, size_t size);

// The folder for items that may be purged: $XDG_CACHE_HOME/tarnwick/TemporaryItems; every folder of
// it that is missing is created 0700. False when size is below 1024.
bool GetTemporaryItemsFolder(char* out, size_t size);

// Why the folder cannot hold what only this user may change, for a message after its name: "is a
// symbolic link", "is not a folder", "belongs to another user", "is open to other users" (it has one
// of the mode bits given), "does not exist" or "cannot be examined (<reason>)". Empty when it is a
// real folder of the current user without those bits. Links are never followed.
std::string ForeignFolderCause(const char* path, uint32_t forbiddenModeBits);

// Makes a new folder "<temporary items>/Tarnwick/<prefix>_XXXXXXXX" (prefix "Temp" when null; eight
// upper-case hexadecimal digits from the system's random source) with permissions 0700. The folder
// is always new: a name that exists already is never reused; the next try takes another name, and
// three taken names give up. The Tarnwick folder must be a real folder of the current user (not a
// link). False on failure; out gets the folder's path.
bool CreateTempFolder(const char* prefix, char* out, size_t size);
// CreateTempFolder with the names' numbers drawn from draw, so that a test can make names collide.
bool CreateTempFolderDrawing(const char* prefix, uint32_t (*draw)(), char* out, size_t size);

// 32 bits from the system's random source, for names that others must not guess.
uint32_t UnpredictableNumber();

// --- Arguments and other programs -----------------------------------------------------------------

// The argument vector of this process, in order, without arguments beginning with "-psn_"; the
// first is the program.
void GetCommandLine(ArgumentVector* out);

// Called once when a launched program has ended, with the argument given at the launch. It runs on a
// thread of the process library's own, not on the main thread: a callback that must touch the
// interface posts to the main thread from there.
typedef void (*ExitCallback)(void* argument);

// Starts the program at path: a bundle (its Contents/MacOS executable, named by CFBundleExecutable in
// its Info.plist, else by the bundle's name without ".app") or an executable file. The program gets
// the arguments (null for none) after its own path as its argument vector, runs in a session of its
// own, and inherits the environment. True when it was started; a path that is not a program, or a
// program that cannot be executed, gives false. Every launched program is waited for, so none is
// left behind as a zombie.
bool LaunchApplication(const char* path, const ArgumentVector* arguments, ExitCallback callback,
                       void* callbackArgument);
bool LaunchApplicationNoArgs(const char* path, ExitCallback callback, void* callbackArgument);

// True when a running program's bundle is the path or contains it: the path begins with the bundle's
// path (ignoring ASCII case) and goes on with "/" or ends there. Processes that this user may not
// examine are not seen.
bool IsApplicationRunning(const char* path);

// The bundles of the programs running at one moment, so that many paths can be asked about at the
// cost of one look at the process table. Contains answers as IsApplicationRunning would have at the
// moment of Take.
class RunningApplications {
public:
    void Take();
    bool Contains(const char* path) const;

private:
    std::vector<std::string> bundles_;
};

}  // namespace System
}  // namespace Tarnwick
