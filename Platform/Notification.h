// The desktop's notification service.
#pragma once

#include <string>

namespace Platform {

// The program that posts notifications to the desktop: "notify-send" in the first folder of PATH
// that holds it as an executable file; empty when there is none.
std::string FindNotificationService();

// Posts a notification with the title, the body and, when not empty, the icon file, through that
// program; the texts go to it as arguments, unchanged. True when the program was started. The program
// is not waited for here.
bool PostNotification(const std::string& title, const std::string& body, const std::string& iconPath);

}  // namespace Platform
