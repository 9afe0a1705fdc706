// The game patch support's answers to the hooks of the install engine (InstallerGameHooks.h), and
// the three texts behind the answers.
//
// The engine knows nothing of the game; it calls the hooks, and the application installs these
// answers at start-up. The texts are filled at start-up on the main thread, while the patch-script
// generator inspects the installed game and reads patch.cmd, and only read afterwards, so nothing
// guards them.
#pragma once

#include <string>

#include "Installer/Source/Runtime/InstallerGameHooks.h"

// The folder of the game's uninstaller in internal form, up to and including its last separator;
// empty when the registry names none, or when the patch is for the test-realm copy.
extern std::string UninstallFolder;
// The installed game's version as the install log shows it: the masked version of the last version
// check, or "Universal".
extern std::string InstalledVersionText;
// The version the patch produces (patch.cmd's TargetVersion line).
extern std::string TargetVersionText;

class GamePatchHooks final : public InstallerGameHooks {
public:
    // A copy of UninstallFolder; the install flow keeps it as the uninstall location.
    std::string GetUninstallFolder() override;
    // The product name, then the installed and the target version each in a "ver" span, in
    // parentheses. Holds markup; the version texts are escaped.
    std::string GetInstallLogEntryTitle() override;
    // There is nothing to do at either point.
    void GamePatchHook() override;
};

// The one set of answers the process installs; it keeps nothing of its own, it reads the texts above.
GamePatchHooks& GetGamePatchHooks();
