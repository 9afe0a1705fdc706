/*
 * Works out the home and desktop folders from the environment, the user's folder settings and the
 * account database. GetDesktopFolder tries its sources in order and takes the first that gives an
 * absolute path, falling back to a folder under home. An empty string means "not known"
 * throughout, and the existence of the folders is not checked.
 */
#include "Platform/DesktopFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace Platform {
namespace {

std::string Environment(const char* name)
{
    // An unset variable and an empty one look the same to the callers.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The root "/" stays as it is, while "/home/u//" becomes "/home/u".
std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The value of a user-dirs.dirs line: a double-quoted text, "$HOME/..." or an absolute path, with
// backslash escapes. Empty when the line holds something else.
std::string ParseFolderSetting(const std::string& quoted, const std::string& home)
{
    if (quoted.size() < 2 || quoted.front() != '"') return std::string();
    std::string value;
    std::size_t i = 1;
    for (; i < quoted.size() && quoted[i] != '"'; ++i) {
        // A backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value.
        if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
        value += quoted[i];
    }
    if (i >= quoted.size()) return std::string();
    // With home "/home/u", "$HOME/Desk" gives "/home/u/Desk"; "$HOMES/Desk" does not match, and as
    // it is not absolute it gives an empty result.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
        if (home.empty()) return std::string();
        return home + value.substr(5);
    }
    return !value.empty() && value[0] == '/' ? value : std::string();
}

std::string DesktopFromSettings(const std::string& home)
{
    std::string config = Environment("XDG_CONFIG_HOME");
    // A relative setting is ignored like an unset one.
    if (config.empty() || config[0] != '/') {
        if (home.empty()) return std::string();
        config = home + "/.config";
    }
    std::ifstream settings(config + "/user-dirs.dirs");
    const std::string key = "XDG_DESKTOP_DIR=";
    std::string line;
    while (std::getline(settings, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        const std::size_t end = value.find_last_not_of(" \t\r");
        value.erase(end == std::string::npos ? 0 : end + 1);
        // The first matching line decides, even when its value is unusable and gives an empty
        // result.
        return ParseFolderSetting(value, home);
    }
    return std::string();
}

}  // namespace

std::string GetHomeFolder()
{
    const std::string home = Environment("HOME");
    if (!home.empty()) return WithoutTrailingSlashes(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no figure to give, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return std::string();
    // pw_dir points into buffer, so the path is copied into a string before buffer is freed.
    return WithoutTrailingSlashes(found->pw_dir);
}

std::string GetDesktopFolder()
{
    const std::string named = Environment("XDG_DESKTOP_DIR");
    if (!named.empty() && named[0] == '/') return WithoutTrailingSlashes(named);
    const std::string home = GetHomeFolder();
    const std::string fromSettings = DesktopFromSettings(home);
    if (!fromSettings.empty()) return WithoutTrailingSlashes(fromSettings);
    return home.empty() ? std::string() : home + "/Desktop";
}

}  // namespace Platform
