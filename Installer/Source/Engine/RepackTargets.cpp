/*
 * Carries each output of a repack operation to its working place: a plain file, one fork of a
 * file, or an entry of one KEG archive. Working paths come from the conflict manager by pass
 * number and target path plus name, so planning must come before Open. The disk targets reuse one
 * InstallerFile and settle its length in Finish; the KEG target holds its archive open across
 * outputs and creates an entry at the first Write. Both kinds add to the state's bytesWritten, in
 * whole 4096-byte blocks for disk files and by measured growth for an archive. ReleaseTarget
 * deletes the object, which must therefore live on the heap.
 */
#include "Installer/Source/Engine/RepackTarget.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/ScriptPaths.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Source/Packages/IOUnit/IOAlignUnit.h"
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/IOUnit/IOVerifyUnit.h"
#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/System/ByteOrder/ByteOrder.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Time/Time.h"

namespace File = Tarnwick::File;

namespace {

// Flag for KFileCreateFile and KFileCopyFile; Open leaves it out for names whose extension is in
// its stored-as-is list.
constexpr uint32_t kBlockCompress = 0x200;

void ShowInstalling(const std::string& name)
{
    ProgressSetMessage(LocalizedFormat("{Installing%s}", Tarnwick::Path::FindFileName(name.c_str())));
}

// Disk outputs are counted by the blocks they fill: 0 stays 0, 1 and 4096 both give 4096, and 4097
// gives 8192.
uint64_t RoundUpToBlock(uint64_t bytes) { return (bytes + 4095u) & ~uint64_t(4095u); }

// A complete output that holds anything starts on its way to the disk at once, so that the disk
// writes it while the next outputs are made and the commit's sync finds little left to wait for:
// the sync of many small files otherwise writes them all after the last is made.
constexpr uint64_t kStartFlushFrom = 1;

// A text shorter than the prefix does not match, since the comparison meets its terminating zero
// first: "DF" fails against "DF.".
bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Opens the working path of target path + name after the current pass.
OpResult OpenWorkingFile(InstallerFile& file, const std::string& name, bool resourceFork)
{
    InstallerState& state = GetInstallerState();
    const std::string full = state.targetPath + name;
    const std::string path = GetConflictManager().GetWorkingPath(state.passNumber, full);
    // The manager gives an empty path for a name it has no working path for; stopping here keeps
    // an empty path from reaching the open call.
    if (path.empty())
        return OpResult(kResultError, LocalizedFormat("{CouldntOpenFile%s} {ContactTechSupport} (RepackTarget::Open)",
                                                      ToNativePath(full)));
    return resourceFork ? file.OpenRF(path) : file.Open(path);
}

}  // namespace

// Field 2k is a name and field 2k+1 its value, so "delete_marker/1/type_and_creator/TEXTttxt"
// gives two pairs. An empty field is the loop's only way out: it relies on GetField returning an
// empty string past the last field, and a name without a value at the end is dropped.
std::vector<std::pair<std::string, std::string>> ReadRepackOptions(const std::string& options)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (uint32_t k = 0;; ++k) {
        std::string name = GetField(options, '/', 2 * k);
        std::string value = GetField(options, '/', 2 * k + 1);
        if (name.empty() || value.empty()) break;
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

// "TEXTttxt" gives type 0x54455854 and creator 0x74747874. With any other length both outputs keep
// what the caller put there, so callers preset them or check the result.
bool ParseTypeAndCreator(const std::string& value, uint32_t* type, uint32_t* creator)
{
    if (value.size() != 8) return false;
    const auto code = [&](size_t at) {
        // The step through uint8_t keeps a character above 0x7F from being sign-extended and
        // filling the higher bytes with ones.
        return uint32_t(uint8_t(value[at])) << 24 | uint32_t(uint8_t(value[at + 1])) << 16 |
               uint32_t(uint8_t(value[at + 2])) << 8 | uint32_t(uint8_t(value[at + 3]));
    };
    *type = code(0);
    *creator = code(4);
    return true;
}

// ---- RepackTarget

namespace {

// The state keeps a plain function pointer; the virtual call behind it reaches the release of
// whichever target type is current.
OpResult ReleaseThroughTarget(RepackTarget* target) { return target->ReleaseTarget(); }

}  // namespace

// A null uninstall is replaced by the default, so the conflict checks can dereference uninstall_
// without a test. The pointer is not owned: what it points to must outlive the target, whereas
// conflict_ is held by value.
RepackTarget::RepackTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
    : conflict_(conflict), uninstall_(uninstall != nullptr ? uninstall : &GetDefaultUninstallInfo())
{
    // However a target became the current one, the state's release reaches it.
    GetInstallerState().SetRepackTargetRelease(&ReleaseThroughTarget);
}

RepackTarget::~RepackTarget() = default;

OpResult RepackTarget::DoKEGCopy(KEGFile&, const std::string&)
{
    return OpResult(kResultError, "Current target is not an KEG archive. (RepackTarget::DoKEGCopy)");
}

// The handle is left untouched on this error, so a caller must check the result before using it.
OpResult RepackTarget::GetKEGArchive(KFileArchiveHandle*)
{
    return OpResult(kResultError, "Current target is not an KEG archive. (RepackTarget::GetKEGArchive)");
}

OpResult RepackTarget::DropOutput(const std::string&) { return OpResult(); }

// ---- DiskFileTarget

DiskFileTarget::DiskFileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
    : RepackTarget(conflict, uninstall)
{}

// The name is checked before the two parts are joined and planned, so a refused name never enters
// the conflict manager's plan.
OpResult DiskFileTarget::ConflictCheckFile(const std::string& name)
{
    InstallerState& state = GetInstallerState();
    const OpResult checked = CheckScriptPath(state.targetPath, name, false, "Repack::ConflictCheck");
    if (checked.code >= kResultError) return checked;
    return GetConflictManager().TryAddFile(state.passNumber, state.targetPath + name, *uninstall_, conflict_, false);
}

OpResult DiskFileTarget::OpenOutput(const std::string& name, bool resourceFork)
{
    // Forgotten before the open, so that a failed open or an unreadable size cannot leave the
    // previous file's length here. While the size is unknown, Finish goes through Resize instead
    // of trusting a match.
    fileSize_ = kUnknownSize;
    const OpResult result = OpenWorkingFile(file_, name, resourceFork);
    uint64_t size = 0;
    // The size comes with the open: asking it costs no call to the system.
    if (result.code < kResultError && file_.GetUnit() != nullptr && file_.GetUnit()->GetSize(&size)) fileSize_ = size;
    return result;
}

// Tracks the length so that Finish can tell whether a cut is needed. In a file of 10000 bytes,
// 4000 written at offset 0 leave 10000, and 4000 written at 8000 make it 12000. After a failed
// write the length is in doubt and stays unknown for the rest of the output, even if later writes
// succeed.
OpResult DiskFileTarget::WriteOutput(uint64_t offset, uint32_t size, const void* bytes)
{
    const OpResult result = file_.Overwrite(offset, size, bytes);
    if (result.code >= kResultError)
        fileSize_ = kUnknownSize;
    else if (fileSize_ != kUnknownSize)
        fileSize_ = std::max(fileSize_, offset + size);
    return result;
}

// The two sizes are separate because the bytes to count need not be the length to keep. If 4000
// bytes were written over a file of 10000, the known size is still 10000 and the file is cut to
// 4000; over an empty file it is already 4000 and Resize is skipped.
OpResult DiskFileTarget::Finish(uint64_t counted, uint64_t length)
{
    GetInstallerState().bytesWritten += RoundUpToBlock(counted);
    OpResult result = file_.IsOpen() && fileSize_ == length ? OpResult() : file_.Resize(length);
    fileSize_ = kUnknownSize;
    if (length >= kStartFlushFrom && result.code < kResultError) file_.StartFlush();
    // The close runs even after a failed cut, so the one InstallerFile is free for the next
    // output; the failure is kept in the merged result.
    result.Merge(file_.Close());
    return result;
}

// The working file stays in place, empty and closed, and nothing is counted. The flag lets the
// operation see that the output was discarded, until Close or BeginOutput clears it.
OpResult DiskFileTarget::Abort()
{
    outputAborted_ = true;
    return Finish(0, 0);
}

OpResult DiskFileTarget::DropOutput(const std::string& name)
{
    OpResult result;
    // An open file is cut and closed before the manager takes back the plan for its path. The
    // manager is called even when that failed.
    if (file_.IsOpen()) result = Abort();
    InstallerState& state = GetInstallerState();
    result.Merge(GetConflictManager().DropOutput(state.passNumber, state.targetPath + name));
    return result;
}

OpResult DiskFileTarget::ReleaseTarget()
{
    // Nothing may touch a member after this.
    delete this;
    return OpResult();
}

// ---- FileTarget

FileTarget::FileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
    : DiskFileTarget(conflict, uninstall)
{}

// Holds up the preflight while the program at the output's path is still running. It returns at
// once when nothing stood at the path before the first pass, or when the path is not among the
// running programs.
OpResult FileTarget::WaitUntilClosed(const std::string& name)
{
    InstallerState& state = GetInstallerState();
    const std::string full = state.targetPath + name;
    if (GetConflictManager().GetTypeBeforePass(0, full) == ConflictManager::kKindNothing) return OpResult();
    const std::string native = ToNativePath(full);
    // The list of running programs is taken once and kept in the state, so further outputs cost a
    // lookup each. A path found in it is then asked about live, as the program may have quit
    // since.
    if (!state.runningProgramsTaken) {
        state.runningPrograms.Take();
        state.runningProgramsTaken = true;
    }
    if (!state.runningPrograms.Contains(native.c_str())) return OpResult();
    // The message is shown for half a second and blanked for half a second, so it blinks, and a
    // cancel is noticed about once a second. There is no time limit: the loop ends when the
    // program quits or the user cancels.
    while (Tarnwick::System::IsApplicationRunning(native.c_str())) {
        ProgressSetMessage(LocalizedFormat("{WaitingForFileClose}"));
        Tarnwick::System::Sleep(500);
        ProgressSetMessage(std::string());
        Tarnwick::System::Sleep(500);
        if (GetInstallerEngine().IsCanceled()) return OpResult(kResultCanceled, LocalizedFormat("{FilesMustBeClosed}"));
    }
    // The loop leaves the message blank, so the general one is put back.
    ProgressSetMessage(LocalizedFormat("{PreparingToInstall}"));
    return OpResult();
}

OpResult FileTarget::Open(const std::string& name, const std::string&, uint32_t, const std::string& options)
{
    ShowInstalling(name);
    OpResult result = OpenOutput(name, false);
    if (result.code >= kResultError) return result;
    // Option names other than type_and_creator are passed over, and so is a value that is not 8
    // characters long.
    for (const auto& option : ReadRepackOptions(options)) {
        uint32_t type = 0, creator = 0;
        if (option.first == "type_and_creator" && ParseTypeAndCreator(option.second, &type, &creator))
            result.Merge(file_.SetTypeAndCreator(type, creator));
    }
    // One target serves many outputs in turn, so each must start again at offset 0.
    writeOffset_ = 0;
    return result;
}

// Pieces follow one another: writes of 4000 and 3000 bytes land at 0 and 4000, and Close then cuts
// to 7000 and counts 8192. The offset moves on even after a failed write, which does no harm to an
// Abort, since that cuts to 0 whatever the offset.
OpResult FileTarget::Write(const void* data, uint32_t size)
{
    OpResult result = WriteOutput(writeOffset_, size, data);
    writeOffset_ += size;
    return result;
}

OpResult FileTarget::Close()
{
    // A retried output may have been aborted before; once it is written to its end it no longer
    // counts as discarded.
    outputAborted_ = false;
    return Finish(writeOffset_, writeOffset_);
}

// Reads the installer state and the conflict manager, so that WriteAhead can work from the
// finished path and needs neither of them on its thread.
std::string FileTarget::WorkingPathOf(const std::string& name)
{
    InstallerState& state = GetInstallerState();
    return GetConflictManager().GetWorkingPath(state.passNumber, state.targetPath + name);
}

// Uses a file object of its own and touches no member, message or count, which is what lets
// several threads run it at once, each on a different path. Success is demanded exactly: even a
// warning gives false, because it could not be shown from here.
bool FileTarget::WriteAhead(const std::string& workingPath, const void* data, uint32_t size)
{
    InstallerFile file;
    bool ok = file.Open(workingPath).code == kResultSuccess;
    uint64_t before = 0;
    // Unlike in OpenOutput, an unreadable size fails the write, as the need for a cut could not be
    // judged.
    ok = ok && file.GetUnit() != nullptr && file.GetUnit()->GetSize(&before);
    ok = ok && (size == 0 || file.Overwrite(0, size, data).code == kResultSuccess);
    // As Finish: only a file that holds another length is cut, and one with data starts on its way.
    ok = ok && (before <= size || file.Resize(size).code == kResultSuccess);
    if (ok && size >= kStartFlushFrom) file.StartFlush();
    // Close stands first in the condition so that it runs even when ok is already false.
    return file.Close().code == kResultSuccess && ok;
}

// Rounds as Close does, so the total is the same whichever way an output was made: 5000 bytes
// count as 8192. It does not look at the file, so it must be called only after WriteAhead returned
// true for this name and size.
OpResult FileTarget::NoteWrittenAhead(const std::string& name, uint32_t size)
{
    ShowInstalling(name);
    GetInstallerState().bytesWritten += RoundUpToBlock(size);
    outputAborted_ = false;
    return OpResult();
}

// Acts only on a file named Info.plist, in any letter case.
OpResult FileTarget::Postflight(const std::string& name)
{
    if (strcasecmp(Tarnwick::Path::FindFileName(name.c_str()), "Info.plist") != 0) return OpResult();
    // The bundle folder of Contents/Info.plist, two levels up from the name; Finder-like browsers
    // read a bundle's information again only when its folder's time moves.
    std::string native = ToNativePath(GetInstallerState().targetPath + name);
    // "/Applications/Game.app/Contents/Info.plist" becomes "/Applications/Game.app/Contents" and
    // then "/Applications/Game.app". A path that runs out of slashes ends at ".", and one that
    // reaches the root stays at "/".
    for (int up = 0; up < 2; ++up) {
        const size_t at = native.find_last_of('/');
        native = at == std::string::npos ? std::string(".") : native.substr(0, at);
        if (native.empty()) native = "/";
    }
    // Null times mean the current time. The result is ignored: a folder that cannot be touched
    // does not fail the installation.
    utimes(native.c_str(), nullptr);
    return OpResult();
}

// ---- ForkTarget

ForkTarget::ForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
    : DiskFileTarget(conflict, uninstall)
{}

// The fork is chosen by the input's file name, not the output's: "DF.Game" goes to the data fork
// and "rf.Game" to the resource fork.
OpResult ForkTarget::Open(const std::string& name, const std::string& inputName, uint32_t size, const std::string&)
{
    announcedSize_ = size;
    written_ = 0;
    ShowInstalling(name);
    const std::string input = Tarnwick::Path::FindFileName(inputName.c_str());
    const bool data = StartsWithNoCase(input, "DF.");
    const bool resource = StartsWithNoCase(input, "RF.");
    // No name can start with both prefixes, so equality means that neither is there. The check
    // comes before the open, so a bad name leaves the working file untouched.
    if (data == resource)
        return OpResult(
            kResultError,
            LocalizedFormat("Couldn't identify destination fork of \"%s\"; the destination filename wasn't "
                            "prefixed with either \"DF.\" or \"RF.\" {ContactTechSupport} (ForkTarget::Open)",
                            ToNativePath(inputName)));
    fork_ = resource ? 1 : 0;
    return OpenOutput(name, resource);
}

OpResult ForkTarget::Write(const void* data, uint32_t size)
{
    OpResult result;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The trailer takes the last 32 bytes. The size test keeps the pointer from falling before the
    // start of a shorter buffer.
    if (fork_ == 0 && size >= 32) {
        const uint8_t* trailer = bytes + size - 32;
        // The bytes ":VER" (3A 56 45 52) read as a little-endian word.
        if (Tarnwick::LoadLE32(trailer) == 0x5245563Au) {
            const uint32_t flags = Tarnwick::LoadLE32(trailer + 8);
            // With this flag an input of 1032 bytes is written as 1000; without it the trailer
            // goes into the file too. The trailer pointer was set before the size shrinks, so the
            // words below are still read from the right place.
            if ((flags & 1u) != 0) size -= 32;
            if ((flags & 2u) != 0)
                result.Merge(
                    file_.SetTypeAndCreator(Tarnwick::LoadLE32(trailer + 12), Tarnwick::LoadLE32(trailer + 16)));
            // Flags of 0x4000000B, for example, drop the trailer, set both codes and give Finder
            // flags of 0x4000.
            if ((flags & 8u) != 0) result.Merge(file_.SetFinderFlags(uint16_t(flags >> 16)));
            if (result.code >= kResultError) return result;
        }
    }
    // The write is always at offset 0, so a second call for the same output would overwrite the
    // first; CanWriteInPieces returns false for that reason.
    result.Merge(WriteOutput(0, size, bytes));
    // The length without a dropped trailer, which Close keeps. After an error it stays 0 from
    // Open.
    if (result.code < kResultError) written_ = size;
    return result;
}

// A fork that held more before keeps no tail of the old contents.
OpResult ForkTarget::Close()
{
    outputAborted_ = false;
    return Finish(announcedSize_, written_);
}

// ---- KEGTarget

KEGTarget::KEGTarget(const std::string& archivePath, const ConflictResolution& conflict, const UninstallInfo* uninstall,
                     const std::string& options)
    : RepackTarget(conflict, uninstall), archivePath_(archivePath)
{
    // Unknown names are passed over, and a repeated option takes its last value.
    for (const auto& option : ReadRepackOptions(options)) {
        if (option.first == "type_and_creator") {
            // A value of the wrong length leaves both codes at 0, which ReleaseTarget takes as
            // none to set.
            ParseTypeAndCreator(option.second, &typeCode_, &creatorCode_);
        } else if (option.first == "compression_ratio") {
            // Text without a number gives 0, but atof also accepts "nan" and "inf", hence the
            // check that follows.
            compressionRatio_ = float(std::atof(option.second.c_str()));
            // What is no number estimates nothing rather than an undefined count.
            if (!std::isfinite(compressionRatio_)) compressionRatio_ = 0.0f;
        } else if (option.first == "disable_compression") {
            // Text without a number reads as 0 and leaves compression on.
            compressionDisabled_ = std::atoi(option.second.c_str()) != 0;
        }
    }
}

// Catches what is still open when the target dies without ReleaseTarget, which leaves both handles
// null. The entry's stream goes before the archive it belongs to.
KEGTarget::~KEGTarget()
{
    if (file_ != nullptr) IOUnit::Release(file_);
    if (archive_ != nullptr) KFileCloseArchive(archive_);
}

std::string KEGTarget::EntryName() const { return ToNativePath(archivePath_ + " : " + name_); }

// The archive is planned as one file; its entries are not planned one by one, so ConflictCheckFile
// has nothing to do.
OpResult KEGTarget::ConflictCheckContainer()
{
    InstallerState& state = GetInstallerState();
    return GetConflictManager().TryAddFile(state.passNumber, archivePath_, *uninstall_, conflict_, false);
}

// The first call opens the archive and later ones return the same handle, so a block that never
// asks for it touches no archive file. A failed open leaves archive_ null, and the next call tries
// again.
OpResult KEGTarget::GetKEGArchive(KFileArchiveHandle* archive)
{
    if (archive_ != nullptr) {
        *archive = archive_;
        return OpResult();
    }
    ShowInstalling(archivePath_);
    const std::string native = ToNativePath(archivePath_);
    const std::string path =
        ToNativePath(GetConflictManager().GetWorkingPath(GetInstallerState().passNumber, archivePath_));
    const bool nondestructive = IsCommandLineOptionSet(InstallerOption::Nondestructive);
    IOUnit* unit = nullptr;
    if (!path.empty()) {
        if (nondestructive) {
            unit = IOFileUnit::Create(path.c_str(), 0x207);
        } else {
            // Each layer is built over the one before, and a null at any step ends in a null unit,
            // which the check below reports.
            IOUnit* file = IOFileUnit::Create(path.c_str(), 0x247);
            IOUnit* verify = file != nullptr ? IOVerifyUnit::Create(0, 0x100000, file) : nullptr;
            unit = verify != nullptr ? IOAlignUnit::Create(0, 0x100000, 4, true, true, 0x10000, verify) : nullptr;
        }
    }
    if (unit == nullptr)
        return OpResult(kResultError,
                        LocalizedFormat("{CouldntOpenFile%s} {ContactTechSupport} (KEGTarget::Open/IOUnit)", native));
    // This size is the baseline for counting: what the archive held before the block is not added
    // to bytesWritten.
    if (!unit->GetSize(&knownArchiveSize_)) {
        // Read before the release, which could replace the last error with its own.
        const int32_t error = File::GetLastError();
        IOUnit::Release(unit);
        return OpResult(kResultError, LocalizedFormat("{Error%dGettingSizeOf%s} {ContactTechSupport} (KEGTarget::Open)",
                                                      error, native));
    }
    // An empty working file has no archive in it yet, so it gets a new one; a file that holds
    // anything is opened for writing and its entries stay.
    const bool opened = knownArchiveSize_ != 0
                            ? KFileOpenArchiveUnit(unit, path.c_str(), 2000, KFILE_OPEN_WRITABLE, &archive_)
                            : KFileCreateArchiveUnit(unit, path.c_str(), 2000, 0, &archive_);
    // Gives up this method's own reference, whether or not the archive opened; from here on the
    // stream is reached through KFileGetArchiveUnit.
    IOUnit::Release(unit);
    if (!opened) {
        archive_ = nullptr;
        return OpResult(kResultError,
                        LocalizedFormat("{CouldntOpenFile%s} {ContactTechSupport} (KEGTarget::Open/KFile)", native));
    }
    // Compression is switched off here for the whole archive, by an empty method list and without
    // MD5 sums. Open goes on choosing its flag by extension alone.
    if (!nondestructive && !compressionDisabled_) {
        const KFileCompressionMethod method = {2, 2};
        KFileSetChecksumFlags(archive_, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5);
        KFileSetCompressionMethods(archive_, 1, &method);
    } else {
        KFileSetChecksumFlags(archive_, KFILE_CHECKSUM_CRC32);
        KFileSetCompressionMethods(archive_, 0, nullptr);
    }
    *archive = archive_;
    return OpResult();
}

// Prepares an entry but does not create it; that waits for the first Write, when the size is known
// at the latest.
OpResult KEGTarget::Open(const std::string& name, const std::string&, uint32_t size, const std::string& options)
{
    KFileArchiveHandle archive = nullptr;
    OpResult result = GetKEGArchive(&archive);
    if (result.code >= kResultError) return result;
    name_ = name;
    remaining_ = size;
    fileWritten_ = false;
    createFlags_ = KFILE_CREATE_REPLACE;
    static const char* const kStoredAsIs[] = {"keg", "avi", "zip", "mp3", "smk", "bik"};
    // The comparison ignores case, so "Intro.BIK" is stored as it is. A name without an extension
    // may give null here, and then gets the compress flag.
    const char* extension = Tarnwick::Path::FindExtension(name.c_str());
    bool asIs = false;
    for (const char* stored : kStoredAsIs)
        if (extension != nullptr && strcasecmp(extension, stored) == 0) asIs = true;
    if (!asIs) createFlags_ |= kBlockCompress;
    for (const auto& option : ReadRepackOptions(options)) {
        // The marker is put in before any data. If no Write follows, it is all the output leaves
        // behind. The option's value is ignored but must not be empty, or the pair is not read.
        if (option.first == "delete_marker" && !KFileCreateDeleteMarker(archive_, name_.c_str()))
            result.Merge(OpResult(
                kResultError, LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} (KEGTarget::Open)", EntryName())));
    }
    return result;
}

OpResult KEGTarget::Write(const void* data, uint32_t size)
{
    if (file_ == nullptr) {
        // An entry needs its full size when it is created, so the first piece is taken as the
        // whole. A converter that announced no size must therefore deliver everything in one call:
        // after a first Write of 5000 bytes, one more byte is an overrun.
        if (remaining_ == kUnknownOutputSize) remaining_ = size;
        if (name_.empty())
            return OpResult(kResultError, LocalizedFormat("{CouldntOpenFile%s} {ContactTechSupport} "
                                                          "(KEGTarget::Write/path)",
                                                          "<unknown>"));
        if (!KFileCreateFile(archive_, name_.c_str(), remaining_, createFlags_, &file_)) {
            file_ = nullptr;
            return OpResult(kResultError, LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} "
                                                          "(KEGTarget::Write/KFileCreateFile)",
                                                          int32_t(KFileGetLastError()), EntryName()));
        }
        // Marks the entry as made by this output, which is what allows Abort to delete it.
        fileWritten_ = true;
    }
    // Tested before the subtraction, as the unsigned remainder would otherwise wrap to a huge
    // value and let later writes through.
    if (size > remaining_)
        return OpResult(
            kResultError,
            LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} (KEGTarget::Write/overrun)", EntryName()));
    remaining_ -= size;
    if (!KFileWriteFile(file_, data, size))
        return OpResult(kResultError, LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} "
                                                      "(KEGTarget::Write/KFileWriteFile)",
                                                      EntryName()));
    // A running total over all outputs of the target, used for the flush distance and not for the
    // installer's count.
    written_ += size;
    return OpResult();
}

OpResult KEGTarget::Close()
{
    if (file_ != nullptr) {
        // The release can fail, and that is an error of the output. The pointer is cleared either
        // way so that nothing releases it twice, and name_ is kept on failure for the message and
        // for an Abort that follows.
        const bool released = IOUnit::Release(file_);
        file_ = nullptr;
        if (!released)
            return OpResult(kResultError, LocalizedFormat("{Error%dClosing%s} {ContactTechSupport} (KEGTarget::Close)",
                                                          int32_t(KFileGetLastError()), EntryName()));
    }
    name_.clear();
    outputAborted_ = false;
    return FlushIfNeeded();
}

OpResult KEGTarget::Abort()
{
    // The stream is closed before its entry is deleted. Its result is dropped, since the data is
    // not wanted.
    if (file_ != nullptr) {
        IOUnit::Release(file_);
        file_ = nullptr;
    }
    // Only an entry this output made goes: an earlier output's entry of the same name stays.
    if (fileWritten_ && archive_ != nullptr) KFileDeleteFile(archive_, name_.c_str(), 0);
    fileWritten_ = false;
    name_.clear();
    outputAborted_ = true;
    return OpResult();
}

OpResult KEGTarget::DropOutput(const std::string& name)
{
    if (file_ != nullptr || fileWritten_) Abort();
    // What the archive that stood here held under the name is put back; a new archive, or one
    // that never held the name, gets nothing.
    InstallerState& state = GetInstallerState();
    ConflictManager& manager = GetConflictManager();
    if (manager.GetTypeBeforePass(state.passNumber, archivePath_) != ConflictManager::kKindFile) return OpResult();
    // The old contents come from the archive as it was before this pass, not from the one being
    // written.
    const std::string old = ToNativePath(manager.GetWorkingPathBeforePass(state.passNumber, archivePath_));
    KFileArchiveHandle previous = nullptr;
    // An old archive that cannot be opened puts nothing back and is not reported as an error.
    if (!KFileOpenArchive(old.c_str(), 0, 0, &previous)) return OpResult();
    OpResult result;
    KFileFileHandle file = nullptr;
    // The marker is looked for first, because a deleted name has no contents to open.
    const bool marker = KFileIsDeleted(previous, name.c_str());
    const bool stored = !marker && KFileOpenFileEx(previous, name.c_str(), 0, &file) == 1;
    if (marker || stored) {
        KFileArchiveHandle archive = nullptr;
        // Asked for only when there is something to put back, so a drop without that opens or
        // creates no archive.
        result = GetKEGArchive(&archive);
        const bool put = result.code < kResultError &&
                         (marker ? KFileCreateDeleteMarker(archive, name.c_str())
                                 : KFileCopyFile(file, archive, name.c_str(), KFILE_CREATE_REPLACE | kBlockCompress));
        if (result.code < kResultError && !put)
            result =
                OpResult(kResultError, LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} (KEGTarget::DropOutput)",
                                                       ToNativePath(archivePath_ + " : " + name)));
    }
    // The entry is closed before the archive that holds it.
    if (file != nullptr) KFileCloseFile(file);
    KFileCloseArchive(previous);
    return result;
}

// Must run before ReleaseTarget. The archive is closed first so that nothing holds its file when
// the manager drops the plan, and with archive_ null ReleaseTarget has only the object left to
// delete.
OpResult KEGTarget::EndOutputs()
{
    if (keptOutputs_ != 0) return OpResult();
    if (file_ != nullptr) Abort();
    if (archive_ != nullptr) {
        KFileCloseArchive(archive_);
        archive_ = nullptr;
    }
    return GetConflictManager().DropOutput(GetInstallerState().passNumber, archivePath_);
}

// Counts growth only: from a known 10000 bytes, a size of 12000 adds 2000 and becomes the new
// baseline, while 9000 adds nothing but becomes the baseline too. caller appears only in the
// messages.
OpResult KEGTarget::MeasureArchive(const char* caller)
{
    IOUnit* unit = nullptr;
    if (!KFileGetArchiveUnit(archive_, &unit) || unit == nullptr)
        return OpResult(kResultError,
                        LocalizedFormat("Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (%s)",
                                        ToNativePath(archivePath_), caller));
    uint64_t size = 0;
    if (!unit->GetSize(&size))
        return OpResult(kResultError, LocalizedFormat("{Error%dGettingSizeOf%s} {ContactTechSupport} (%s)",
                                                      File::GetLastError(), ToNativePath(archivePath_), caller));
    // An archive that shrank adds nothing.
    if (size > knownArchiveSize_) GetInstallerState().bytesWritten += size - knownArchiveSize_;
    knownArchiveSize_ = size;
    return OpResult();
}

// Flushes once 0x4000000 bytes (64 MiB) or more have gone in since the last flush. The unsigned
// difference stays right when written_ wraps: 0x10 less 0xFFFFFFF0 is 0x20.
OpResult KEGTarget::FlushIfNeeded()
{
    if (written_ - writtenAtLastFlush_ <= kFlushInterval) return OpResult();
    // Moved before the flush, so after a failure the next attempt waits for another full interval.
    writtenAtLastFlush_ = written_;
    const std::string native = ToNativePath(archivePath_);
    if (!KFileFlushArchive(archive_))
        return OpResult(kResultError, LocalizedFormat("{ErrorVerifying%sonDisk%s} {ContactTechSupport}", native,
                                                      GetVolumeRoot(native)));
    return MeasureArchive("KEGTarget::FlushIfNeeded");
}

OpResult KEGTarget::DoKEGCopy(KEGFile& source, const std::string& name)
{
    KFileArchiveHandle archive = nullptr;
    OpResult result = GetKEGArchive(&archive);
    uint32_t size = 0;
    // Asked even when the archive failed to open; the check below then covers both results.
    result.Merge(source.GetFileSize(&size));
    if (result.code >= kResultError) return result;
    name_ = name;
    // The source must be open in its archive: its unit is used directly as the handle of the
    // stored file.
    KFileFileHandle file = static_cast<KFileFileHandle>(source.GetUnit());
    if (KFileCopyFile(file, archive_, name.c_str(), kBlockCompress)) {
        // Copied entries count towards the flush interval just as written ones do.
        written_ += size;
        result.Merge(FlushIfNeeded());
        return result;
    }
    const uint32_t error = KFileGetLastError();
    // A failed read is told apart from a failed write, so that the message names the source
    // archive and its volume rather than the target.
    if (error == KFILE_ERROR_COPY_READ_FAILED) {
        const std::string from = ToNativePath(source.GetArchiveName());
        return OpResult(
            kResultError,
            LocalizedFormat("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (KEGTarget::DoKEGCopy)",
                            int32_t(error), ToNativePath(source.GetName()), from, GetVolumeRoot(from)));
    }
    if (error == KFILE_ERROR_COPY_WRITE_FAILED)
        return OpResult(kResultError,
                        LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} (KEGTarget::DoKEGCopy)", EntryName()));
    return OpResult(kResultError, LocalizedFormat("{Error%dWriting%s} {ContactTechSupport} (KEGTarget::DoKEGCopy)",
                                                  int32_t(error), EntryName()));
}

// Ends the block in a fixed order: abort an unfinished entry, flush, close, measure, release the
// stream, set the codes, delete the target. A target whose archive was never opened goes straight
// to the deletion.
OpResult KEGTarget::ReleaseTarget()
{
    OpResult result;
    if (archive_ != nullptr) {
        const std::string native = ToNativePath(archivePath_);
        if (file_ != nullptr) Abort();
        // The stream is held across the close so that the archive file can be measured once its
        // tables are written. Without it the archive is closed all the same: its tables must reach
        // the disk whatever else failed.
        IOUnit* unit = nullptr;
        if (!KFileGetArchiveUnit(archive_, &unit) || unit == nullptr) {
            unit = nullptr;
            result =
                OpResult(kResultError, LocalizedFormat("Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} "
                                                       "(KEGTarget::ReleaseTarget)",
                                                       native));
        } else {
            // Without this reference the stream could be destroyed by the close, and the size
            // could not be read after it.
            IOUnit::AddRef(unit);
        }
        // The call stands before the test of result, here and in the two checks of the same form
        // below, so it runs whatever failed earlier while the first error is kept.
        if (!KFileFlushArchive(archive_) && result.code < kResultError)
            result = OpResult(kResultError, LocalizedFormat("{ErrorVerifying%sonDisk%s} {ContactTechSupport}", native,
                                                            GetVolumeRoot(native)));
        if (!KFileCloseArchive(archive_) && result.code < kResultError)
            result = OpResult(kResultError, LocalizedFormat("{Error%dClosing%s} {ContactTechSupport}",
                                                            int32_t(KFileGetLastError()), native));
        archive_ = nullptr;
        if (unit != nullptr) {
            uint64_t size = 0;
            // The growth since the last measurement is added only when all went well so far.
            if (result.code < kResultError) {
                if (!unit->GetSize(&size))
                    result = OpResult(kResultError, LocalizedFormat("{Error%dGettingSizeOf%s} {ContactTechSupport} "
                                                                    "(KEGTarget::ReleaseTarget)",
                                                                    File::GetLastError(), native));
                else if (size > knownArchiveSize_)
                    GetInstallerState().bytesWritten += size - knownArchiveSize_;
            }
            if (!IOUnit::Release(unit) && result.code < kResultError)
                result = OpResult(kResultError, LocalizedFormat("{Error%dClosing%s} {ContactTechSupport}",
                                                                File::GetLastError(), native));
        }
        // Done after the stream's reference is released, by opening the finished file again
        // through its working path. Both codes must be nonzero; one alone sets nothing.
        if (result.code < kResultError && typeCode_ != 0 && creatorCode_ != 0) {
            InstallerFile archiveFile;
            result.Merge(
                archiveFile.Open(GetConflictManager().GetWorkingPath(GetInstallerState().passNumber, archivePath_)));
            if (result.code < kResultError) result.Merge(archiveFile.SetTypeAndCreator(typeCode_, creatorCode_));
            result.Merge(archiveFile.Close());
        }
    }
    // result is a local, so it can still be returned once the object is gone.
    delete this;
    return result;
}
