// What the install engine asks of the game patch support, and the three texts behind the answers.
//
// The engine knows nothing of the game; it calls these hooks. The texts are filled at start-up on
// the main thread, while the patch-script generator inspects the installed game and reads patch.cmd,
// and only read afterwards, so nothing guards them.
#pragma once

#include <string>

// The folder of the game's uninstaller in internal form, up to and including its last separator;
// empty when the registry names none, or when the patch is for the test-realm copy.
extern std::string UninstallFolder;
// The installed game's version as the install log shows it: the masked version of the last version
// check, or "Universal".
extern std::string InstalledVersionText;
// The version the patch produces (patch.cmd's TargetVersion line).
extern std::string TargetVersionText;

// A copy of UninstallFolder; the install flow keeps it as the uninstall location.
std::string GetUninstallFolder();

// The title of the HTML install log's entry: the product name, then the installed and the target
// version each in a "ver" span, in parentheses. Holds markup; the version texts are escaped.
std::string GetInstallLogEntryTitle();

// Called at the end of the built-in conditions and right before the completion step records the
// outcome; there is nothing to do at either point.
void GamePatchHook();
