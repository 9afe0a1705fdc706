/*
 * Turns a conflict attribute into a strategy and message, and decides from them what happens to a
 * file already in the way. Parse sets both fields; ReplaceFile then answers with success, a
 * warning or an error, which carries the refusal's text. MessageOr picks between the script's
 * wording and the built-in one.
 */
#include "Installer/Source/Engine/ConflictResolution.h"

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

const KeywordTable::Entry kStrategyKeywords[] = {
    {"warn", ConflictResolution::kWarn},
    {"already_installed", ConflictResolution::kAlreadyInstalled},
    {"replace", ConflictResolution::kReplace},
    {"overlay_folders", ConflictResolution::kOverlayFolders},
    {nullptr, 0},
};

const KeywordTable& GetStrategyTable()
{
    static const KeywordTable table(kStrategyKeywords);
    return table;
}

}  // namespace

OpResult ConflictResolution::Parse(const std::string& text)
{
    const std::string keyword = GetField(text, '/', 0);
    // Set before the keyword is checked, so a failed Parse still leaves the new message beside
    // kWarn.
    message = GetField(text, '/', 1);
    uint32_t value = kWarn;
    if (!GetStrategyTable().Lookup(keyword, &value)) {
        strategy = kWarn;
        return OpResult(kResultError, LocalizedFormat("Unrecognized conflict resolution \"%s\". {ContactTechSupport} "
                                                      "(ConflictResolution::Parse)",
                                                      text));
    }
    strategy = static_cast<int32_t>(value);
    return OpResult();
}

std::string ConflictResolution::MessageOr(const char* builtInFormat, const std::string& argument) const
{
    // The argument goes only into the built-in text; a message from the script is shown without
    // it.
    if (message.empty()) return LocalizedFormat(builtInFormat, argument);
    // The script's text is an argument here, so a "%" in it is shown as it is and reads nothing.
    return PlainFormat("%s", GetLocalizationTable().Substitute(message));
}

std::string ConflictResolution::AlreadyInstalledMessage() const
{
    return MessageOr("{%sAlreadyInstalled}", GetProductSymbolTable().Substitute("{ProductName}"));
}

OpResult ConflictResolution::ReplaceFile(const std::string& path, bool readOnly) const
{
    const std::string native = ToNativePath(path);
    // Tested before the read-only flag, so this refusal wins for a read-only file too.
    if (strategy == kAlreadyInstalled) return OpResult(kResultError, AlreadyInstalledMessage());
    if (strategy == kOverlayFolders) {
        return OpResult(kResultError, LocalizedFormat("Folder-overlay isn't a valid file conflict resolution "
                                                      "strategy. {ContactTechSupport} "
                                                      "(ConflictResolution::ReplaceFile)"));
    }
    // Stands ahead of the kReplace test, so a read-only file is refused under both kReplace and
    // kWarn, and the strategy's own message is not used.
    if (readOnly) return OpResult(kResultError, LocalizedFormat("{File%sIsReadOnly}", native));
    if (strategy == kReplace) return OpResult();
    // Reached by kWarn and by any value outside the enum, since strategy is a plain integer.
    return OpResult(kResultWarning, MessageOr("{File%sWillBeOverwritten}", native));
}

const ConflictResolution& GetDefaultReplaceResolution()
{
    // Built on the first call and shared by all callers, hence the const reference.
    static const ConflictResolution replace(ConflictResolution::kReplace, std::string());
    return replace;
}

const ConflictResolution& GetDefaultWarnResolution()
{
    static const ConflictResolution warn(ConflictResolution::kWarn, std::string());
    return warn;
}
