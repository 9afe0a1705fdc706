/*
 * Turns an uninstall keyword into a type, checks that type against what an operation creates, and
 * renders it as record attributes or as a name for the dump. The type has to be set before the
 * matching validation runs, because setting it does not look at the message.
 */
#include "Installer/Source/Engine/UninstallInfo.h"

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"

namespace {

// Built on the first call and shared by later ones; the row with the null name closes the list.
const KeywordTable& UninstallTypes()
{
    static const KeywordTable::Entry entries[] = {
        {"normal", UninstallInfo::kNormal},
        {"skip", UninstallInfo::kSkip},
        {"defer", UninstallInfo::kDefer},
        {"recursive", UninstallInfo::kRecursive},
        {nullptr, 0},
    };
    static const KeywordTable table(entries);
    return table;
}

}  // namespace

OpResult UninstallInfo::SetUninstallType(const std::string& keyword)
{
    uint32_t value = 0;
    if (UninstallTypes().Lookup(keyword, &value)) {
        type = static_cast<int32_t>(value);
        return OpResult();
    }
    // A failed lookup also discards the type set before, so a bad keyword cannot leave an earlier
    // recursive type in force.
    type = kNormal;
    return OpResult(
        kResultError,
        LocalizedFormat("Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)",
                        keyword));
}

OpResult UninstallInfo::ValidateForFile() const
{
    if (type == kRecursive) {
        return OpResult(kResultError,
                        LocalizedFormat("You can only use recursive uninstallation on folders. {ContactTechSupport} "
                                        "(UninstallInfo::ValidateForFile)"));
    }
    // The recursive type has been refused above, so a message is an error whatever type is left.
    if (!optionMessage.empty()) {
        return OpResult(kResultError,
                        LocalizedFormat("You can only assign a message (such as \"%s\") to a recursively uninstalled "
                                        "folder. {ContactTechSupport} (UninstallInfo::ValidateForFile)",
                                        optionMessage));
    }
    return OpResult();
}

OpResult UninstallInfo::ValidateForFolder() const
{
    if (!optionMessage.empty() && type != kRecursive) {
        return OpResult(kResultError,
                        LocalizedFormat("You can only assign a message (such as \"%s\") to a recursively uninstalled "
                                        "folder. {ContactTechSupport} (UninstallInfo::ValidateForFolder)",
                                        optionMessage));
    }
    return OpResult();
}

std::string UninstallInfo::GetAttributeText() const
{
    // The text starts without a space, so the writer of the entry has to put one after the path
    // attribute.
    switch (type) {
    case kSkip: return "type=\"skip\"";
    case kDefer: return "type=\"defer\"";
    case kRecursive:
        if (optionMessage.empty()) return "type=\"recursive\"";
        // Built without the formatter's length limit: a cut text could end inside an escape.
        return "type=\"recursive\" option_message=\"" + XMLEscape(optionMessage) + "\"";
    default: return std::string();
    }
}

const char* UninstallInfo::GetTypeName() const
{
    switch (type) {
    case kSkip: return "skipUninstall";
    case kDefer: return "deferUninstall";
    case kRecursive: return "recursiveUninstall";
    default: return "";
    }
}

const UninstallInfo& GetDefaultUninstallInfo()
{
    // A function-local static keeps one address until exit, so a pointer to it stays valid for the
    // whole run.
    static const UninstallInfo info(UninstallInfo::kNormal, std::string());
    return info;
}

const UninstallInfo& GetDeferredUninstallInfo()
{
    static const UninstallInfo info(UninstallInfo::kDefer, std::string());
    return info;
}
