/*
 * Finds notify-send through PATH and starts it with the notification's texts as arguments. The
 * search runs anew for each post, so a changed PATH counts from the next one.
 */
#include "Platform/Notification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Source/System/Process/Process.h"

namespace Platform {

std::string FindNotificationService()
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::string();
    const std::string folders = path;
    std::size_t start = 0;
    for (;;) {
        // With "/usr/bin:/bin", end is first 8, giving "/usr/bin", then npos, giving the rest,
        // "/bin".
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry would mean the working folder, which is no place to take a program from.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/notify-send";
            struct stat st;
            // The test for a regular file keeps out folders, which can pass X_OK as well.
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos) return std::string();
        start = end + 1;
    }
}

bool PostNotification(const std::string& title, const std::string& body, const std::string& iconPath)
{
    const std::string program = FindNotificationService();
    if (program.empty()) return false;
    Tarnwick::System::ArgumentVector arguments;
    // Joined to its option in one argument, so a title that begins with a dash is still read as
    // the value.
    arguments.Add("--app-name=" + title);
    if (!iconPath.empty()) arguments.Add("--icon=" + iconPath);
    // Whatever the texts begin with, they are texts, not options.
    arguments.Add("--");
    arguments.Add(title);
    arguments.Add(body);
    return Tarnwick::System::LaunchApplication(program.c_str(), &arguments, nullptr, nullptr);
}

}  // namespace Platform
