/*
 * Turns script elements into operations and runs them against the one shared install state. Create
 * binds the attributes through a static table, Validate rejects values that Execute cannot work
 * with, and Execute changes the state that later operations read. Opening an archive joins origin
 * folder and path, opens the file, checks its signature if asked, swaps in a view if one is named,
 * and pushes the handle. Each way through that leaves exactly one new stack entry, because the end
 * tag pops one without knowing how the opening went. The base and disc operations set plain fields
 * of the state, which their end tags empty again.
 */
#include "Installer/Source/Engine/ArchiveOperations.h"

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KFileSignature.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"

namespace {

const AttributeParser<OpenArchive>& ArchiveTable()
{
    // The rows and the table are built once, on the first call. The lambdas capture nothing, so
    // they convert to the plain function pointers that the table stores.
    static const AttributeParser<OpenArchive>::Entry entries[] = {
        {"origin", [](OpenArchive& o, const char* v) { return o.SetOrigin(v); }},
        {"path", [](OpenArchive& o, const char* v) { return StoreText(o.path, v); }},
        {"channel",
         [](OpenArchive& o, const char* v) {
             // Text without leading digits reads as 0, so it selects channel 0 rather than failing
             // in Validate.
             o.channel = ExpandNumberAttribute(v);
             return OpResult();
         }},
        {"signature", [](OpenArchive& o, const char* v) { return o.SetSignature(v); }},
        {"view", [](OpenArchive& o, const char* v) { return StoreText(o.view, v); }},
        {"optional",
         [](OpenArchive& o, const char* v) {
             // The flag is a number: "2" sets it, while "yes" reads as 0 and leaves the archive
             // required.
             o.optional = ExpandFlagAttribute(v);
             return OpResult();
         }},
        {"input",
         [](OpenArchive& o, const char* v) {
             // Writes the same field as the channel attribute. Attributes are bound in document
             // order, so with channel="0" input="1" the channel ends up as 1.
             o.channel = ExpandNumberAttribute(v);
             return OpResult();
         }},
        {nullptr, nullptr},
    };
    static const AttributeParser<OpenArchive> table(entries);
    return table;
}

const KeywordTable& OriginKeywords()
{
    // Two keywords share kOriginSource, so the operation cannot tell afterwards which of them was
    // written.
    static const KeywordTable::Entry entries[] = {
        {"disc", OpenArchive::kOriginSource},
        {"source", OpenArchive::kOriginSource},
        {"target", OpenArchive::kOriginTarget},
        {"installer", OpenArchive::kOriginInstaller},
        {"bundle", OpenArchive::kOriginBundle},
        {"root", OpenArchive::kOriginRoot},
        {nullptr, 0},
    };
    static const KeywordTable table(entries);
    return table;
}

// Gives 0 to 15, or -1 for any other character, including signs and blanks. For example 'b' and
// 'B' both give 11.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The message of an open that failed, from the low half of the library's error word, with the file
// layer's cause of that failure (cause).
OpResult OpenFailure(uint32_t error, int32_t cause, const std::string& path, const std::string& originFolder)
{
    // Only the low 16 bits choose the message: 0x00010002 is handled as 2. Execute also passes a
    // plain 2 for a path that was refused before the library saw it.
    const uint32_t low = error & 0xFFFF;
    const std::string native = ToNativePath(path);
    if (low == 2) {
        return OpResult(
            kResultError,
            WithFileCause(LocalizedFormat("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", native),
                          cause));
    }
    if (low == 131) {
        return OpResult(
            kResultError,
            WithFileCause(LocalizedFormat("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)",
                                          131, native, GetVolumeRoot(ToNativePath(originFolder))),
                          cause));
    }
    // Every other code ends here, 0 included, so a failed open always yields an error result.
    return OpResult(
        kResultError,
        WithFileCause(LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)", low, native),
                      cause));
}

}  // namespace

bool DecodeHexBytes(const std::string& text, std::vector<uint8_t>* bytes)
{
    // Halving rounds down, which drops an odd last digit: "0aFf3" gives the two bytes 0x0A and
    // 0xFF. An empty text gives no bytes and counts as read.
    const size_t count = text.size() / 2;
    bytes->assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Wipes the pairs already decoded but keeps the length, so "12zz" leaves two zero
            // bytes along with the false result.
            bytes->assign(count, 0);
            return false;
        }
        (*bytes)[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

bool ReadSignatureKey(const std::string& value, std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent,
                      std::string* text)
{
    // The exponent is looked at first because it decides whether a key was given at all.
    // "c1a5/03/Label" gives the modulus C1 A5, the exponent 03 and the text "Label".
    const std::string exponentText = GetField(value, '/', 1);
    // Nothing is written on this way out, so the caller's three outputs must already be empty for
    // the default key to be used. A modulus without an exponent is not even decoded and cannot
    // make the value unreadable.
    if (exponentText.empty()) return true;
    // Both parts are decoded before the results are combined. Joining the calls directly with &&
    // would skip the exponent after a bad modulus.
    const bool modulusRead = DecodeHexBytes(GetField(value, '/', 0), modulus);
    const bool exponentRead = DecodeHexBytes(exponentText, exponent);
    *text = GetField(value, '/', 2);
    return modulusRead && exponentRead;
}

bool CheckArchiveSignature(KFileArchive* archive, const std::vector<uint8_t>& modulus,
                           const std::vector<uint8_t>& exponent, const std::string& text)
{
    uint32_t verdict = 0;
    // An empty part is passed as a null pointer with size 0, since data() of an empty vector need
    // not be null and null is what stands for the default key.
    return KFileAuthenticateArchiveEx(
        archive, &verdict, modulus.empty() ? nullptr : modulus.data(), static_cast<uint32_t>(modulus.size()),
        exponent.empty() ? nullptr : exponent.data(), static_cast<uint32_t>(exponent.size()), text.c_str());
}

// ---- OpenArchive

OpResult OpenArchive::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<OpenArchive>(out, attributes, ArchiveTable());
}

OpResult OpenArchive::SetOrigin(const char* value)
{
    uint32_t found = 0;
    // A null value is looked up as an empty text, which also keeps a null pointer out of the
    // message below.
    if (!OriginKeywords().Lookup(value != nullptr ? value : "", &found)) {
        return OpResult(kResultError, LocalizedFormat("Unrecognized origin \"%s\". {ContactTechSupport} "
                                                      "(OpenArchive::SetOrigin)",
                                                      value != nullptr ? value : ""));
    }
    origin = found;
    return OpResult();
}

OpResult OpenArchive::SetSignature(const char* value)
{
    checkSignature = true;
    // An unreadable key is not reported here: the setter succeeds and the flag makes the check in
    // Execute fail, with the same outcome as a signature that does not hold.
    keyUnreadable = !ReadSignatureKey(ExpandAttribute(value), &keyModulus, &keyExponent, &signatureText);
    return OpResult();
}

OpResult OpenArchive::Validate()
{
    if (path.empty()) {
        return OpResult(kResultError,
                        LocalizedFormat("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)"));
    }
    // The cast lets one comparison reject both sides of the range: -1 becomes 4294967295, which is
    // greater than 1.
    if (static_cast<uint32_t>(channel) > 1) {
        return OpResult(kResultError,
                        LocalizedFormat("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", channel));
    }
    return OpResult();
}

// Execute puts the path directly behind this text without adding a separator, so a folder returned
// here has to end with one.
std::string OpenArchive::GetOriginFolder() const
{
    InstallerState& state = GetInstallerState();
    switch (origin) {
    case kOriginSource: return state.sourcePath;
    case kOriginTarget: return state.targetPath;
    case kOriginInstaller: return GetBootstrapPath();
    case kOriginBundle: {
        char bundle[1024] = {};
        // On failure the buffer is emptied, so nothing the call may have left in it gets into the
        // path.
        if (!Tarnwick::System::GetBundlePath(bundle, sizeof bundle)) bundle[0] = '\0';
        return PlainFormat("%s\\Contents\\Resources\\", bundle);
    }
    // kOriginRoot comes here: with an empty folder the script's path is used as it stands.
    default: return std::string();
    }
}

OpResult OpenArchive::Execute()
{
    InstallerState& state = GetInstallerState();
    const std::string folder = GetOriginFolder();
    const std::string full = folder + path;
    const std::string working = GetConflictManager().GetWorkingPathBeforePass(state.passNumber, full);

    // Raised before the open is tried, so a failed open uses up a number too. Starting from 4, the
    // archive is opened with 5 and its view, if any, with 6.
    state.archivePriority += 1;
    KFileArchiveHandle archive = nullptr;
    // The conflict manager refuses a path that can name no file (a relative one, one too long); it
    // is reported as not found under the name the script gave.
    const bool refused = working.empty();
    // The order of the test matters: a refused path is empty and must not reach the library, whose
    // last error would then belong to some other call.
    if (refused || !KFileOpenArchive(working.c_str(), static_cast<int32_t>(state.archivePriority), 0, &archive)) {
        // Both values are fetched before anything else runs, so that later calls cannot replace
        // them. A refusal uses 2 to select the not-found message and has no file cause.
        const uint32_t error = refused ? 2 : KFileGetLastError();
        const int32_t cause = refused ? 0 : KFileGetLastFileError();
        // An entry without an archive keeps the matching end tag balanced, so that inside a
        // non-fatal block it does not close the archive below.
        state.PushArchive(channel, nullptr);
        // Optional excuses only this failure. A signature that does not hold or a view that cannot
        // be opened is still reported for an optional archive.
        if (optional) return OpResult();
        // The library can fail an open without a word of why (a size it cannot read); that is still
        // a failure, never a success.
        return OpenFailure(error, cause, refused ? full : working, folder);
    }

    OpResult result;
    if (checkSignature) {
        // An unreadable key settles the answer without calling the library.
        const bool authentic = !keyUnreadable && CheckArchiveSignature(archive, keyModulus, keyExponent, signatureText);
        if (!authentic) {
            // A read of the archive that failed during the check is why it could not be proven.
            const std::string message =
                WithFileCause(LocalizedFormat("{File%sIsCorrupt} {TryDownloadingAgain}", ToNativePath(working)),
                              KFileGetArchiveFileError(archive));
            // With this option the archive stays open and goes on to the view and the push below;
            // the warning is returned at the end unless opening the view fails.
            if (IsCommandLineOptionSet(InstallerOption::WeakSignatureCheck)) {
                result = OpResult(kResultWarning, message);
            } else {
                // Nothing may be read from an archive whose origin is not proven: it is closed, and
                // an empty entry keeps the end tag balanced. A non-fatal block does not excuse it.
                KFileCloseArchive(archive);
                state.PushArchive(channel, nullptr);
                result = OpResult(kResultError, message);
                result.fatal = true;
                return result;
            }
        }
    }

    // Taken before the view raises the counter, so the entry remembers the number the parent was
    // opened with. Without a view it is simply the archive's own number.
    const uint32_t parentPriority = state.archivePriority;
    if (!view.empty()) {
        state.archivePriority += 1;
        KFileArchiveHandle viewHandle = nullptr;
        if (!KFileOpenArchiveView(archive, view.c_str(), static_cast<int32_t>(state.archivePriority), &viewHandle)) {
            // Read before the archive is closed, because closing is another library call and could
            // change the last error.
            const uint32_t error = KFileGetLastError() & 0xFFFF;
            KFileCloseArchive(archive);
            state.PushArchive(channel, nullptr);
            return OpResult(kResultError, WithFileCause(LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} "
                                                                        "(OpenArchive::Execute/KFileOpenArchiveView)",
                                                                        error, ToNativePath(working))));
        }
        // The view holds its parent; the parent's own handle is no longer needed.
        KFileCloseArchive(archive);
        archive = viewHandle;
    }

    // A retry opens the archive again the way it was opened here, and checks it again.
    ArchiveStackEntry& entry = state.PushArchive(channel, archive);
    // Only a successful open fills in these details; the empty entries pushed on the failure paths
    // get none of them.
    entry.view = view;
    entry.parentPriority = parentPriority;
    entry.signature.wanted = checkSignature;
    entry.signature.keyUnreadable = keyUnreadable;
    entry.signature.modulus = keyModulus;
    entry.signature.exponent = keyExponent;
    entry.signature.text = signatureText;
    // Either success or the warning of the weak signature check.
    return result;
}

// ---- CloseArchive

OpResult CloseArchive::Create(std::unique_ptr<Operation>& out, const char* const*)
{
    return CreatePlainOperation<CloseArchive>(out);
}

OpResult CloseArchive::Validate() { return OpResult(); }

// Pops whatever entry is on top, including an empty one from a failed open, and hands on the
// result of closing it.
OpResult CloseArchive::Execute() { return GetInstallerState().PopArchive(); }

// ---- OpenBase and CloseBase

OpResult OpenBase::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    static const AttributeParser<OpenBase>::Entry entries[] = {
        {"path", [](OpenBase& o, const char* v) { return StoreText(o.path, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<OpenBase> table(entries);
    return CreateBoundOperation<OpenBase>(out, attributes, table);
}

// An empty path is accepted and has the same effect as having no base.
OpResult OpenBase::Validate() { return OpResult(); }

OpResult OpenBase::Execute()
{
    GetInstallerState().basePath = path;
    return OpResult();
}

OpResult CloseBase::Create(std::unique_ptr<Operation>& out, const char* const*)
{
    return CreatePlainOperation<CloseBase>(out);
}

OpResult CloseBase::Validate() { return OpResult(); }

// The state holds a single prefix, not a stack, so this leaves it empty whatever was set before
// the matching element.
OpResult CloseBase::Execute()
{
    GetInstallerState().basePath.clear();
    return OpResult();
}

// ---- RequestCD and CloseDisc

OpResult RequestCD::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    static const AttributeParser<RequestCD>::Entry entries[] = {
        {"name", [](RequestCD& o, const char* v) { return StoreText(o.displayName, v); }},
        {"with_title", [](RequestCD& o, const char* v) { return StoreText(o.volumeTitle, v); }},
        {"with_file", [](RequestCD& o, const char* v) { return StoreText(o.checkFile, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<RequestCD> table(entries);
    return CreateBoundOperation<RequestCD>(out, attributes, table);
}

OpResult RequestCD::Validate()
{
    if (displayName.empty()) {
        return OpResult(kResultError,
                        LocalizedFormat("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
    }
    // Either one is enough to recognise a disc, so only the lack of both is an error.
    if (volumeTitle.empty() && checkFile.empty()) {
        return OpResult(kResultError, LocalizedFormat("CD title and check file left unspecified. "
                                                      "{ContactTechSupport} (RequestCD::Validate)"));
    }
    return OpResult();
}

OpResult RequestCD::Execute()
{
    InstallerState& state = GetInstallerState();
    std::string root = InstallerFindCD(volumeTitle.c_str(), checkFile.c_str());
    if (root.empty()) {
        const std::string bootstrap = GetBootstrapPath();
        // The check file is joined directly to the bootstrap folder, then converted to the
        // internal path form for the file test.
        const std::string local = ToInternalPath(PlainFormat("%s%s", bootstrap, checkFile));
        if (Tarnwick::File::FileExists(local.c_str())) {
            // No disc is recorded on this path, since the data comes from a folder and there is no
            // disc to ask for again.
            state.sourcePath = bootstrap;
            return OpResult();
        }
        PlaySoundFile(FindDataFile("Audio\\DiscSwap.wav").c_str());
        root = InstallerRequestCD(volumeTitle.c_str(), checkFile.c_str(), displayName.c_str());
        if (root.empty()) {
            // The engine is told as well as the caller, so the whole install is cancelled and not
            // just this operation. The source path keeps its earlier value.
            GetInstallerEngine().Cancel();
            return OpResult(kResultCanceled, LocalizedFormat("{InstallCanceled}"));
        }
    }
    state.sourcePath = root;
    // The record holds what identifies the disc and the name shown to the user, not the root where
    // it was found.
    state.AddDisc(DiscRecord{volumeTitle, checkFile, displayName});
    return OpResult();
}

OpResult CloseDisc::Create(std::unique_ptr<Operation>& out, const char* const*)
{
    return CreatePlainOperation<CloseDisc>(out);
}

OpResult CloseDisc::Validate() { return OpResult(); }

// Drops every recorded disc, not only the one added by the matching element.
OpResult CloseDisc::Execute()
{
    InstallerState& state = GetInstallerState();
    state.sourcePath.clear();
    state.ClearDiscs();
    return OpResult();
}
