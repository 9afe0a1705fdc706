/*
 * Writes and deletes single registry values on behalf of script elements. Attributes are bound at
 * creation, Validate refuses incomplete elements, and the registry itself is touched only in
 * Postflight, which the engine runs after the commit. A creating element also leaves, during
 * Validate, a line for the uninstall data whose attributes are the ones the removing element's
 * table reads. Failures in Postflight are warnings, so the rest of that phase still runs.
 */
#include "Installer/Source/Engine/RegistryOperations.h"

#include <vector>

#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Platform/AliasRecord.h"
#include "Shared/KRegCompat/KRegCompat.h"

namespace {

// The codes go into flags, where 0 means that no destination was given; Validate relies on that.
const KeywordTable& Destinations()
{
    static const KeywordTable::Entry entries[] = {
        {"user", kKRegHiveCurrentUser},
        {"gatewire", kKRegHiveGatewire},
        {"machine", kKRegHiveLocalMachine},
        {nullptr, 0},
    };
    static const KeywordTable table(entries);
    return table;
}

// Shared by the three text-valued attributes, which differ only in the type they record. Data and
// type are set together, so when an element carries several value attributes the one bound last
// decides. An empty text still counts as a value, because Validate looks at the type and not at
// data.
OpResult SetValue(CreateRegistryKey& op, uint32_t type, const char* value)
{
    op.data = ExpandAttribute(value);
    op.valueType = type;
    return OpResult();
}

const AttributeParser<CreateRegistryKey>& CreateTable()
{
    using Op = CreateRegistryKey;
    static const AttributeParser<Op>::Entry entries[] = {
        {"key_name", [](Op& op, const char* v) { return StoreText(op.keyName, v); }},
        {"value_name", [](Op& op, const char* v) { return StoreText(op.valueName, v); }},
        {"where", [](Op& op, const char* v) { return op.SetRegistryDestination(v); }},
        {"string", [](Op& op, const char* v) { return SetValue(op, Op::kString, v); }},
        {"dword",
         [](Op& op, const char* v) {
             // The number has its own field; data stays untouched and Postflight does not read it
             // for this type.
             op.dword = ExpandDwordAttribute(v);
             op.valueType = Op::kDword;
             return OpResult();
         }},
        {"target_path", [](Op& op, const char* v) { return SetValue(op, Op::kTargetPath, v); }},
        {"target_alias", [](Op& op, const char* v) { return SetValue(op, Op::kTargetAlias, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<Op> table(entries);
    return table;
}

const AttributeParser<RemoveRegistryKey>& RemoveTable()
{
    using Op = RemoveRegistryKey;
    static const AttributeParser<Op>::Entry entries[] = {
        {"key", [](Op& op, const char* v) { return StoreText(op.keyName, v); }},
        {"value", [](Op& op, const char* v) { return StoreText(op.valueName, v); }},
        {"flags",
         [](Op& op, const char* v) {
             // A number here, not a destination keyword: it takes the code that
             // CreateRegistryKey::Validate wrote into its uninstall line.
             op.flags = ExpandNumberAttribute(v);
             return OpResult();
         }},
        {"optional", [](Op& op, const char* v) { return StoreFlag(op.optional, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<Op> table(entries);
    return table;
}

}  // namespace

// ---- CreateRegistryKey

OpResult CreateRegistryKey::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<CreateRegistryKey>(out, attributes, CreateTable());
}

OpResult CreateRegistryKey::SetRegistryDestination(const char* keyword)
{
    // The keyword is matched without symbol expansion. An unknown one leaves flags as it was and
    // fails the binding with this text.
    return StoreKeyword(Destinations(), keyword, flags,
                        LocalizedFormat("Unknown registry key destination \"%s\"! {ContactTechSupport} "
                                        "(CreateRegistryKey::SetRegistryDestination)",
                                        keyword));
}

OpResult CreateRegistryKey::Validate()
{
    const char* missing = nullptr;
    // Only the first gap found is reported, in this order.
    if (flags == 0)
        missing = "Registry key flags left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
    else if (valueType == kNoValue)
        missing = "Registry key type left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
    else if (keyName.empty())
        missing = "Registry key name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
    else if (valueName.empty())
        missing = "Registry value name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
    if (missing != nullptr) return OpResult(kResultError, LocalizedFormat(missing));

    // Added only once the checks have passed, so the line always names a destination, a key and a
    // value. It is recorded before the registry is written, and stays even if the write later
    // fails. The names are escaped because they become XML attribute values, and flags is written
    // as a number so that removal needs no keyword.
    GetInstallerState().uninstallLines.push_back(
        UncutFormat("<remove_registry_key key=\"%s\" value=\"%s\" flags=\"%u\" />", XMLEscape(keyName),
                    XMLEscape(valueName), flags));
    return OpResult();
}

OpResult CreateRegistryKey::CalculateDiskSpace()
{
    // Fixed estimates, whatever the value's length. Two such operations alone give a total size of
    // 512 and a weight sum of 2048, so each is scaled to 0.5 of the bar.
    size = 256;
    weight = 1024.0f;
    return OpResult();
}

// Nothing is written yet: a run that stops before the commit has no registry value of this element
// to undo.
OpResult CreateRegistryKey::Execute() { return OpResult(); }

OpResult CreateRegistryKey::Postflight()
{
    // A warning does not stop the phase. The suffix in each variant tells which step failed, while
    // the key and value names fill the localized text.
    const auto failed = [this](const char* variant) {
        return OpResult(kResultWarning, LocalizedFormat(variant, keyName, valueName));
    };
    switch (valueType) {
    case kDword:
        if (!KRegSaveDword(keyName.c_str(), valueName.c_str(), flags, dword))
            return failed("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight)");
        return OpResult();
    // The full path replaces data and is then saved as a string by the next case. The two parts
    // are joined with no separator added, so one of them must bring it. Since data is overwritten,
    // this step counts on running once per operation; a second pass would put the target path in
    // front again.
    case kTargetPath: data = ToNativePath(GetInstallerState().targetPath + data); [[fallthrough]];
    case kString:
        if (!KRegSaveString(keyName.c_str(), valueName.c_str(), flags, data.c_str()))
            return failed("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight)");
        return OpResult();
    case kTargetAlias: {
        data = ToNativePath(GetInstallerState().targetPath + data);
        std::vector<uint8_t> record;
        // Making the record can fail outright or yield no bytes; both are reported, with different
        // suffixes, before anything is saved. The alias is made from the full path and stored as
        // binary data, unlike the target path case.
        if (!Platform::MakeAliasRecord(data, &record))
            return failed("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight/aliasWithPath)");
        if (record.empty()) return failed("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight/alias data)");
        if (!KRegSaveData(keyName.c_str(), valueName.c_str(), flags, record.data(),
                          static_cast<uint32_t>(record.size())))
            return failed("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight/KRegSaveData)");
        return OpResult();
    }
    // An element without a value type can get here when its Validate error was lowered inside a
    // non-fatal block; it then writes nothing and succeeds.
    default: return OpResult();
    }
}

// ---- RemoveRegistryKey

OpResult RemoveRegistryKey::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<RemoveRegistryKey>(out, attributes, RemoveTable());
}

OpResult RemoveRegistryKey::Validate()
{
    const char* missing = nullptr;
    // Removal needs no value type, so only the destination code and the two names are required.
    if (flags == 0)
        missing = "Registry key flags left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
    else if (keyName.empty())
        missing = "Registry key name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
    else if (valueName.empty())
        missing = "Registry value name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
    if (missing != nullptr) return OpResult(kResultError, LocalizedFormat(missing));
    return OpResult();
}

OpResult RemoveRegistryKey::Execute() { return OpResult(); }

OpResult RemoveRegistryKey::Postflight()
{
    // The deletion is attempted whether or not the element is optional; optional only silences the
    // warning when it fails.
    if (!KRegDeleteValue(keyName.c_str(), valueName.c_str(), static_cast<uint32_t>(flags)) && !optional)
        return OpResult(kResultWarning, LocalizedFormat("{ErrorRemovingRegistryKey%s%s}", keyName, valueName));
    return OpResult();
}
