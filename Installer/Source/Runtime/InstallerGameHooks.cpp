/*
 * Forwards three free functions to the installed hooks object, which is not owned here; while the
 * pointer is null they return empty strings or do nothing.
 */
#include "Installer/Source/Runtime/InstallerGameHooks.h"

namespace {

InstallerGameHooks* gGameHooks = nullptr;

}  // namespace

InstallerGameHooks::~InstallerGameHooks() {}

void InstallerSetGameHooks(InstallerGameHooks* hooks) { gGameHooks = hooks; }

std::string GetUninstallFolder() { return gGameHooks != nullptr ? gGameHooks->GetUninstallFolder() : std::string(); }

std::string GetInstallLogEntryTitle()
{
    return gGameHooks != nullptr ? gGameHooks->GetInstallLogEntryTitle() : std::string();
}

void GamePatchHook()
{
    if (gGameHooks != nullptr) gGameHooks->GamePatchHook();
}
