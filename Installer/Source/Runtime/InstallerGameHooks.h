// What the install engine and the runtime services ask of the game patch support.
//
// The engine and the runtime know nothing of the game, and the game is built on them: they call the
// three plain functions below, which forward to the hooks the application installs at start-up.
// The installed hooks are one process-wide pointer, set on the main thread before the install flow
// begins and only read afterwards. Until hooks are installed (the lower layers' own tests), the
// calls answer for no game: no uninstall folder, an empty entry title, and nothing to do.
#pragma once

#include <string>

class InstallerGameHooks {
public:
    virtual ~InstallerGameHooks();

    // The folder of the game's uninstaller in internal form, up to and including its last separator;
    // empty when there is none. The install flow keeps it as the uninstall location.
    virtual std::string GetUninstallFolder() = 0;
    // The title of the HTML install log's entry; it may hold markup, which the log writes as it is.
    virtual std::string GetInstallLogEntryTitle() = 0;
    // Called at the end of the built-in conditions and right before the completion step records the
    // outcome.
    virtual void GamePatchHook() = 0;
};

// Installs the hooks every call below forwards to; null takes them away again. The hooks must stay
// valid while they are installed.
void InstallerSetGameHooks(InstallerGameHooks* hooks);

std::string GetUninstallFolder();
std::string GetInstallLogEntryTitle();
void GamePatchHook();
