#include "Installer/Source/Game/GameHooks.h"

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/OpResult.h"
#include "Installer/Source/Runtime/SymbolTable.h"

std::string UninstallFolder;
std::string InstalledVersionText;
std::string TargetVersionText;

std::string GamePatchHooks::GetUninstallFolder() { return UninstallFolder; }

std::string GamePatchHooks::GetInstallLogEntryTitle()
{
    // The product name is inserted as an argument, never used as the format, so a "%" in it stays
    // text; the version texts come from patch.cmd, which is data, so they add no markup.
    const std::string product = GetProductSymbolTable().Substitute("{ProductName}");
    return PlainFormat("%s (<span class=\"ver\">%s</span> - <span class=\"ver\">%s</span>)", product,
                       XMLEscape(InstalledVersionText), XMLEscape(TargetVersionText));
}

void GamePatchHooks::GamePatchHook() {}

GamePatchHooks& GetGamePatchHooks()
{
    static GamePatchHooks hooks;
    return hooks;
}
