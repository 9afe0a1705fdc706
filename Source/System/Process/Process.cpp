#include "Source/System/Process/Process.h"

#include "Source/System/File/File.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Tarnwick {
namespace System {

const char** ArgumentVector::Pointers() const
{
    pointers_.clear();
    for (const std::string& text : texts_) pointers_.push_back(text.c_str());
    pointers_.push_back(nullptr);
    return pointers_.data();
}

namespace {

constexpr size_t kFolderBufferMinimum = 1024;

bool CopyOut(const std::string& text, char* out, size_t size)
{
    if (!out || size == 0 || text.size() >= size) return false;
    String::Copy(out, text.c_str(), size);
    return true;
}

std::string ReadLink(const char* path)
{
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink(path, buffer.data(), buffer.size());
        if (length < 0) return std::string();
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

bool EndsWithIgnoringCase(const std::string& text, const char* tail)
{
    size_t length = String::Length(tail);
    return text.size() >= length && String::EqualI(text.c_str() + text.size() - length, tail);
}

// The bundle of an executable: X.app for ".../X.app/Contents/MacOS/<exe>", else the executable.
std::string BundleOfExecutable(const std::string& executable)
{
    static const char kInside[] = "/Contents/MacOS";
    size_t slash = executable.rfind('/');
    if (slash == std::string::npos) return executable;
    std::string folder = executable.substr(0, slash);
    if (!EndsWithIgnoringCase(folder, kInside)) return executable;
    std::string bundle = folder.substr(0, folder.size() - (sizeof kInside - 1));
    return EndsWithIgnoringCase(bundle, ".app") && bundle.size() > 4 ? bundle : executable;
}

// The running program's bundle. A program started outside a bundle (a test, a program run from
// the build folder) counts as its own bundle, so its folder is the application folder.
std::string RunningBundle()
{
    std::string executable = ReadLink("/proc/self/exe");
    return executable.empty() ? executable : BundleOfExecutable(executable);
}

std::string HomeFolder()
{
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd* entry = getpwuid(getuid());
    if (entry && entry->pw_dir && entry->pw_dir[0] == '/') return entry->pw_dir;
    return std::string();
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be ignored),
// else HOME followed by the standard place.
std::string XdgFolder(const char* variable, const char* underHome)
{
    const char* value = getenv(variable);
    if (value && value[0] == '/') return value;
    std::string home = HomeFolder();
    return home.empty() ? home : home + "/" + underHome;
}

bool MakeFolders(const std::string& path) { return !path.empty() && File::CreateDirectory(path.c_str(), 1); }

// mkdir -p where every component that is new gets 0700, whatever the process mask.
bool MakePrivateFolders(const std::string& path)
{
    if (File::DirectoryExists(path.c_str())) return true;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakePrivateFolders(path.substr(0, slash))) return false;
    return mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && File::DirectoryExists(path.c_str()));
}

// A folder that holds the temporary folders of this user: a real folder (never a link), owned by this
// user, that nobody else may write into or list.
bool IsPrivateFolder(const std::string& path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) return false;
    if ((status.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

// --- The application ------------------------------------------------------------------------------

bool GetBundlePath(char* out, size_t size) { return CopyOut(RunningBundle(), out, size); }

bool GetApplicationFolder(char* out, size_t size)
{
    std::string bundle = RunningBundle();
    size_t slash = bundle.rfind('/');
    if (slash == std::string::npos) return false;
    return CopyOut(bundle.substr(0, slash + 1), out, size);
}

// --- System folders -------------------------------------------------------------------------------

bool GetPreferencesFolder(char* out, size_t size)
{
    std::string config = XdgFolder("XDG_CONFIG_HOME", ".config");
    return !config.empty() && CopyOut(config + "/tarnwick/Preferences", out, size);
}

bool GetSharedFolder(char* out, size_t size)
{
    const char* setting = getenv("TARNWICK_SHARED_FOLDER");
    if (setting && setting[0] == '/') return MakeFolders(setting) && CopyOut(setting, out, size);
    // The machine-wide folder needs the rights to make it; a user without them keeps the shared
    // hives in a folder of their own rather than losing the values.
    static const char kMachineWide[] = "/var/lib/tarnwick/Shared";
    if (MakeFolders(kMachineWide) && access(kMachineWide, W_OK | X_OK) == 0) return CopyOut(kMachineWide, out, size);
    std::string data = XdgFolder("XDG_DATA_HOME", ".local/share");
    if (data.empty()) return false;
    data += "/tarnwick/Shared";
    return MakeFolders(data) && CopyOut(data, out, size);
}

bool GetSharedUserDataFolder(char* out, size_t size)
{
    if (size < kFolderBufferMinimum) return false;
    std::string data = XdgFolder("XDG_DATA_HOME", ".local/share");
    return MakeFolders(data) && CopyOut(data, out, size);
}

bool GetUserCacheFolder(char* out, size_t size)
{
    const std::string cache = XdgFolder("XDG_CACHE_HOME", ".cache");
    return !cache.empty() && CopyOut(cache, out, size);
}

std::string ForeignFolderCause(const char* path, uint32_t forbiddenModeBits)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return errno == ENOENT ? "does not exist" : std::string("cannot be examined (") + std::strerror(errno) + ")";
    if (S_ISLNK(status.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(status.st_mode)) return "is not a folder";
    if (status.st_uid != geteuid()) return "belongs to another user";
    if ((status.st_mode & forbiddenModeBits) != 0) return "is open to other users";
    return std::string();
}

bool GetTemporaryItemsFolder(char* out, size_t size)
{
    if (size < kFolderBufferMinimum) return false;
    std::string cache = XdgFolder("XDG_CACHE_HOME", ".cache");
    if (cache.empty()) return false;
    std::string folder = cache + "/tarnwick/TemporaryItems";
    return MakePrivateFolders(folder) && CopyOut(folder, out, size);
}

uint32_t UnpredictableNumber()
{
    uint32_t value = 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&value);
    size_t done = 0;
    while (done < sizeof value) {
        ssize_t got = getrandom(bytes + done, sizeof value - done, 0);
        if (got > 0)
            done += static_cast<size_t>(got);
        else if (got < 0 && errno != EINTR)
            break;
    }
    if (done < sizeof value) {
        // getrandom is there on every kernel the updater runs on; should it fail, the device is the
        // same source.
        if (FILE* device = fopen("/dev/urandom", "rb")) {
            done = fread(&value, 1, sizeof value, device);
            fclose(device);
        }
    }
    return value;
}

bool CreateTempFolder(const char* prefix, char* out, size_t size)
{
    return CreateTempFolderDrawing(prefix, UnpredictableNumber, out, size);
}

bool CreateTempFolderDrawing(const char* prefix, uint32_t (*draw)(), char* out, size_t size)
{
    if (!prefix) prefix = "Temp";
    if (String::FindCharConst(prefix, '/', String::Length(prefix)) ||
        String::FindCharConst(prefix, '\\', String::Length(prefix)))
        return false;
    char base[kFolderBufferMinimum];
    if (!GetTemporaryItemsFolder(base, sizeof base)) return false;
    std::string parent = std::string(base) + "/Tarnwick";
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (!IsPrivateFolder(parent)) return false;
    // The name must not be guessable and the folder must be ours: mkdir fails on anything that is
    // already there, a planted folder or link included, and then a new name is drawn.
    for (int attempt = 0; attempt < 3; ++attempt) {
        char digits[16];
        String::Format(digits, sizeof digits, "%08X", draw());
        std::string path = parent + "/" + prefix + "_" + digits;
        if (path.size() >= size) return false;
        if (mkdir(path.c_str(), 0700) == 0) return CopyOut(path, out, size);
        if (errno != EEXIST) return false;
    }
    return false;
}

// --- Arguments ------------------------------------------------------------------------------------

void GetCommandLine(ArgumentVector* out)
{
    *out = ArgumentVector();
    // The kernel keeps the argument vector as it was given, each argument ended by a zero byte.
    FILE* file = fopen("/proc/self/cmdline", "rb");
    if (!file) return;
    std::string all;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) all.append(chunk, got);
    fclose(file);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        std::string argument = all.substr(start, end - start);
        if (argument.compare(0, 5, "-psn_") != 0) out->Add(argument);
        start = end + 1;
    }
}

// --- Launching ------------------------------------------------------------------------------------

namespace {

struct LaunchContext {
    pid_t child = -1;
    ExitCallback callback = nullptr;
    void* argument = nullptr;
};

// Waits for one launched program and reports its end.
int WaitForChild(void* argument)
{
    LaunchContext* context = static_cast<LaunchContext*>(argument);
    if (context->child > 0) {
        int status = 0;
        while (waitpid(context->child, &status, 0) < 0 && errno == EINTR) {}
        if (context->callback) context->callback(context->argument);
    }
    delete context;
    return 0;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The executable to start for a bundle or an executable file; empty when path is neither.
std::string ExecutableFor(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return std::string();
    if (!S_ISDIR(status.st_mode)) return IsExecutableFile(path) ? path : std::string();
    std::string bundle = path;
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    char name[1024];
    std::string executable;
    if (LoadBundleInfoString(bundle.c_str(), "CFBundleExecutable", name, sizeof name) && name[0] &&
        !String::FindCharConst(name, '/', String::Length(name))) {
        executable = name;
    } else {
        const char* last = Path::FindFileName(bundle.c_str());
        executable = last;
        if (EndsWithIgnoringCase(executable, ".app")) executable.resize(executable.size() - 4);
    }
    Posix::NativePath resolved((bundle + "/Contents/MacOS/" + executable).c_str());
    return IsExecutableFile(resolved.str()) ? resolved.str() : std::string();
}

}  // namespace

bool LaunchApplication(const char* path, const ArgumentVector* arguments, ExitCallback callback, void* callbackArgument)
{
    if (!path || !path[0]) return false;
    Posix::NativePath target(path);
    std::string executable = ExecutableFor(target.str());
    if (executable.empty()) return false;

    ArgumentVector vector;
    vector.Add(executable);
    if (arguments) {
        for (const std::string& text : arguments->Texts()) vector.Add(text);
    }

    // The waiting thread exists before the program starts, so that every started program is waited
    // for and its callback cannot be lost.
    LaunchContext* context = new LaunchContext;
    context->callback = callback;
    context->argument = callbackArgument;
    Thread::Record* waiter = nullptr;
    if (!Thread::Create(WaitForChild, context, &waiter, "launched program", Thread::kStartSuspended, 0)) {
        delete context;
        return false;
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the program outlives the updater and takes no signal meant for it. Signals
    // come back to their defaults and none is blocked, whatever the updater did with them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int error = posix_spawn(&child, executable.c_str(), nullptr, &attributes,
                            const_cast<char* const*>(vector.Pointers()), environ);
    posix_spawnattr_destroy(&attributes);

    context->child = error == 0 ? child : -1;
    waiter->state.store(Thread::kRunning);
    Thread::Release(waiter);
    return error == 0;
}

bool LaunchApplicationNoArgs(const char* path, ExitCallback callback, void* callbackArgument)
{
    return LaunchApplication(path, nullptr, callback, callbackArgument);
}

void RunningApplications::Take()
{
    bundles_.clear();
    DIR* processes = opendir("/proc");
    if (!processes) return;
    while (struct dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string executable = ReadLink((std::string("/proc/") + entry->d_name + "/exe").c_str());
        if (!executable.empty()) bundles_.push_back(BundleOfExecutable(executable));
    }
    closedir(processes);
}

bool RunningApplications::Contains(const char* path) const
{
    if (!path || !path[0]) return false;
    std::string wanted = Path::ToForwardSlashes(path);
    for (const std::string& bundle : bundles_) {
        if (wanted.size() >= bundle.size() && String::EqualNI(wanted.c_str(), bundle.c_str(), bundle.size()) &&
            (wanted.size() == bundle.size() || wanted[bundle.size()] == '/'))
            return true;
    }
    return false;
}

bool IsApplicationRunning(const char* path)
{
    if (!path || !path[0]) return false;
    RunningApplications running;
    running.Take();
    return running.Contains(path);
}

}  // namespace System
}  // namespace Tarnwick
