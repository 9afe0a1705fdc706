// A prepatch list run: the files its archive carries unpacked beside it, the files it names deleted
// or started.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "Installer/Source/App/ReplacementParts.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"

namespace File = Tarnwick::File;
namespace Contain = Tarnwick::Contain;

using namespace ReplacementParts;

namespace {

// A file unpacked into a bundle's executable folder is a program: only its owner may run it.
bool IsBundleProgram(const std::string& name)
{
    // Slashes are unified first, so "Installer.app\Contents\MacOS\Updater" is recognised too.
    return Tarnwick::Path::ToForwardSlashes(name).find("Contents/MacOS/") != std::string::npos;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes)
{
    File::Handle* file = nullptr;
    if (!File::Open(path.c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, &file)) return false;
    const bool written = File::WriteAll(file, bytes.data(), bytes.size());
    // Close stands first so that it runs even after a failed write; its own failure also counts,
    // since the file may then be incomplete.
    return File::Close(file) && written;
}

// Takes the whole file into memory, settles a target inside the archive's folder, then writes it
// and sets its mode. Failure is told only through result.code, which RunPrepatchList tests after
// each line.
void Extract(const ReplacementArchive& archive, const std::string& name, PrepatchResult& result)
{
    if (name.empty()) {
        result.code = PrepatchResult::kExtractFailed;
        result.detail.clear();
        return;
    }
    std::string bytes;
    if (!archive.Load(name, &bytes)) {
        result.code = PrepatchResult::kExtractFailed;
        // Nothing has been written yet, so the archive is named as the cause; the later failures
        // name the target.
        result.detail = result.archivePath;
        return;
    }
    char target[kPathCapacity];
    const Contain::Refusal refused =
        Contain::PrepareContainedFile(target, sizeof target, result.folder.c_str(), name.c_str());
    // A file that is not written whole leaves an updater that must never be stored.
    if (refused != Contain::Refusal::None) {
        result.code = PrepatchResult::kExtractFailed;
        result.detail = result.folder + name;
        return;
    }
    // The mode is set outright and so does not depend on the umask. Neither 0700 nor 0600 lets
    // group or others write, which IsPrivate demands when VerifyStoredReplacement checks the
    // stored files.
    if (!WriteWholeFile(target, bytes) || chmod(target, IsBundleProgram(name) ? 0700 : 0600) != 0) {
        result.code = PrepatchResult::kExtractFailed;
        result.detail = target;
    }
}

// The list's name joined to the archive's folder; a name that is empty or would leave the folder
// fails the line with the code.
bool JoinListName(const std::string& name, int32_t failure, PrepatchResult& result, char (&target)[kPathCapacity])
{
    if (!name.empty() &&
        Contain::JoinContained(target, sizeof target, result.folder.c_str(), name.c_str()) == Contain::Refusal::None)
        return true;
    result.code = failure;
    result.detail = name.empty() ? std::string() : result.folder + name;
    return false;
}

void Delete(const std::string& name, PrepatchResult& result)
{
    char target[kPathCapacity];
    if (!JoinListName(name, PrepatchResult::kDeleteFailed, result, target)) return;
    struct stat status;
    // A file that is already gone counts as deleted. lstat also finds a link whose target is
    // missing, so such a link is still removed.
    if (lstat(target, &status) != 0) return;
    if (!File::Delete(target)) {
        result.code = PrepatchResult::kDeleteFailed;
        result.detail = target;
    }
}

void Execute(const std::string& name, PrepatchResult& result)
{
    char target[kPathCapacity];
    if (!JoinListName(name, PrepatchResult::kExecuteFailed, result, target)) return;
    if (!Tarnwick::System::LaunchApplicationNoArgs(target, nullptr, nullptr)) {
        result.code = PrepatchResult::kExecuteFailed;
        result.detail = target;
    }
}

}  // namespace

// Runs the lines in list order and stops at the first that fails; what earlier lines did is not
// undone. The order matters, as an execute line may start a file that an extract line before it
// unpacked.
PrepatchResult RunPrepatchList(const std::string& archivePath, uint32_t flags)
{
    PrepatchResult result;
    result.archivePath = archivePath;
    result.flags = flags;
    ReplacementArchive archive;
    const ReplacementArchive::Opened opened = archive.Open(archivePath);
    if (opened != ReplacementArchive::kOpen) {
        result.code =
            opened == ReplacementArchive::kNotSigned ? PrepatchResult::kNotSigned : PrepatchResult::kNotOpened;
        result.detail = archivePath;
        return result;
    }
    // Set only once the archive is open, so a result of kNotOpened or kNotSigned has an empty
    // folder.
    result.folder = FolderOrCurrent(archivePath);
    if (!archive.LoadList()) {
        result.code = PrepatchResult::kNoList;
        result.detail = archivePath;
        return result;
    }
    for (const std::string& line : archive.Lines()) {
        std::string name;
        if (StartsWith(line, "extract ", &name)) {
            // A skipped line leaves the code at kRunning, so the loop goes on as if it had
            // succeeded.
            if ((flags & kPrepatchSkipExtract) == 0) Extract(archive, name, result);
        } else if (StartsWith(line, "execute ", &name)) {
            if ((flags & kPrepatchSkipExecute) == 0) Execute(name, result);
        } else if (StartsWith(line, "delete ", &name)) {
            if ((flags & kPrepatchSkipDelete) == 0) Delete(name, result);
        }
        // kRunning means that no line has failed so far. Lines that match none of the three
        // prefixes change nothing and are passed over.
        if (result.code != PrepatchResult::kRunning) return result;
    }
    // Reached also when the list has no complete line: an empty list counts as done.
    result.code = PrepatchResult::kDone;
    result.detail.clear();
    return result;
}
