#include "Installer/Source/Game/GameHooks.h"

#include "Installer/Source/Runtime/OpResult.h"
#include "Installer/Source/Runtime/SymbolTable.h"

std::string UninstallFolder;
std::string InstalledVersionText;
std::string TargetVersionText;

namespace {

// The version texts come from patch.cmd, which is data: they must not add markup to the title.
std::string EscapeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string GetUninstallFolder() { return UninstallFolder; }

std::string GetInstallLogEntryTitle() {
    // The product name is inserted as an argument, never used as the format: a "%" in it stays text.
    const std::string product = GetProductSymbolTable().Substitute("{ProductName}");
    return PlainFormat("%s (<span class=\"ver\">%s</span> - <span class=\"ver\">%s</span>)", product,
                       EscapeText(InstalledVersionText), EscapeText(TargetVersionText));
}

void GamePatchHook() {}
