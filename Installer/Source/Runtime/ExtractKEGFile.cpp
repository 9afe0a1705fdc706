#include "Installer/Source/Runtime/ExtractKEGFile.h"

#include <strings.h>

#include <memory>

#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerInterfaceHooks.h"
#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"

namespace Contain = Tarnwick::Contain;

namespace {

constexpr int32_t kInstallerDataPriority = 2000;
constexpr size_t kPathSize = 1024;

// The prefixes extracted from the installer data archive during this run.
KeywordTable& ExtractedPrefixes()
{
    static KeywordTable table;
    return table;
}

OpResult Failure(const std::string& text) { return OpResult(kResultError, text); }

// A stored name for a message: control bytes would let a name forge lines of the message log.
std::string Printable(const std::string& name)
{
    std::string shown = ToNativePath(name);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

OpResult Refused(const std::string& storedName, KFileArchiveHandle archive, Contain::Refusal why, const char* at)
{
    const std::string where = at && *at ? std::string(": \"") + at + "\"" : std::string();
    return Failure(LocalizedFormat(
        "The file \"%s\" of %s was not extracted: %s%s. {ContactTechSupport} (ExtractKEGFile)", Printable(storedName),
        ToNativePath(GetArchiveDisplayName(archive)), Contain::RefusalText(why), where));
}

// The name a file is written under: a sound "x.ogg" (any letter case) becomes "x.wav".
bool IsOggName(const std::string& name) { return strcasecmp(Tarnwick::Path::FindExtension(name.c_str()), "ogg") == 0; }

std::string WavName(const std::string& name)
{
    const size_t extension = size_t(Tarnwick::Path::FindExtension(name.c_str()) - name.c_str());
    return name.substr(0, extension) + "wav";
}

// Writes data (whole, at offset 0) as a new file at path.
OpResult WriteNewFile(const char* path, const void* data, uint32_t size)
{
    InstallerFile file;
    OpResult result = file.Create(path);
    if (result.code >= kResultError) return result;
    if (size != 0) result.Merge(file.Overwrite(0, size, data));
    result.Merge(file.Close());
    return result;
}

OpResult ExtractOne(KFileArchiveHandle archive, const std::string& storedName, const std::string& name,
                    const std::string& root, std::unique_ptr<OggImageBuffer>& image)
{
    const bool ogg = IsOggName(name);
    const std::string relative = ogg ? WavName(name) : name;

    // The name is judged before anything is read or made.
    char path[kPathSize];
    Contain::Refusal why = Contain::JoinContained(path, sizeof path, root.c_str(), relative.c_str());
    if (why != Contain::Refusal::None) return Refused(storedName, archive, why, nullptr);

    Tarnwick::ByteArray data;
    OpResult result = KEGFile::ReadWholeFile(storedName, archive, &data);
    if (result.code >= kResultError) return result;

    char at[kPathSize];
    why = Contain::PrepareContainedFile(path, sizeof path, root.c_str(), relative.c_str(), at, sizeof at);
    if (why == Contain::Refusal::FolderNotMade)
        return Failure(
            WithFileCause(LocalizedFormat("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractKEGFile)", at)));
    if (why != Contain::Refusal::None) return Refused(storedName, archive, why, at);

    if (!ogg) {
        result.Merge(WriteNewFile(path, data.data, data.size));
        return result;
    }
    InstallerFile file;
    result.Merge(file.Create(path));
    if (result.code >= kResultError) return result;
    // One image buffer serves every sound of the extraction; it is large, so it lives on the heap.
    if (!image) image.reset(new OggImageBuffer());
    result.Merge(InstallerDecompressOgg(data.data, data.size, *image));
    if (result.code < kResultError) result.Merge(file.Overwrite(0, image->size, image->data));
    result.Merge(file.Close());
    return result;
}

}  // namespace

OpResult OpenInstallerDataArchive(KEGArchive& out)
{
    const std::string data = GetProductSymbolTable().Substitute("{MacOS_InstallerData}");
    if (data.empty()) return out.Open(GetGlobalSymbolTable().Substitute("{InternalArchive}"), kInstallerDataPriority);

    const std::string title = GetField(data, ':', 0);
    const std::string volume = GetField(data, ':', 1);
    const std::string file = GetField(data, ':', 2);
    // The file's name comes with the product data, from an archive: it may not leave the folder it
    // is looked for in.
    char path[kPathSize];
    Contain::Refusal why = Contain::JoinContained(path, sizeof path, GetBootstrapPath().c_str(), file.c_str());
    if (why == Contain::Refusal::None && !Tarnwick::File::FileExists(path)) {
        std::string disc = InstallerInterface().FindCD(volume.c_str(), file.c_str());
        if (disc.empty()) disc = InstallerInterface().RequestCD(volume.c_str(), file.c_str(), title.c_str());
        if (disc.empty()) return OpResult(kResultCanceled);
        why = Contain::JoinContained(path, sizeof path, disc.c_str(), file.c_str());
    }
    if (why != Contain::Refusal::None)
        return Failure(LocalizedFormat("The installer data file \"%s\" was refused: %s. {ContactTechSupport} "
                                       "(OpenInstallerDataArchive)",
                                       Printable(file), Contain::RefusalText(why)));
    return out.Open(path, kInstallerDataPriority);
}

OpResult ExtractKEGFolder(KFileArchiveHandle archive, const std::string& prefix, const std::string& destinationFolder)
{
    // Without a folder of its own the extraction would land wherever the working folder is.
    if (destinationFolder.empty())
        return Failure(
            LocalizedFormat("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractKEGFile)", "<temporary data>"));
    const std::string root = ToNativePath(destinationFolder);

    KEGEnumerator enumerator;
    OpResult result = enumerator.Open(archive, prefix, KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES);
    std::unique_ptr<OggImageBuffer> image;
    while (result.code < kResultError) {
        std::string name;
        result.Merge(enumerator.NextName(&name));
        if (result.code >= kResultError || name.empty()) break;
        result.Merge(ExtractOne(archive, prefix + name, name, root, image));
    }
    enumerator.Close();
    return result;
}

OpResult ExtractKEGFile(const std::string& prefix, uint32_t sourceMode, KFileArchiveHandle archive)
{
    KEGArchive installerData;
    if (sourceMode == kExtractFromInstallerData) {
        uint32_t extracted = 0;
        if (ExtractedPrefixes().Lookup(prefix, &extracted)) return OpResult();
        const OpResult opened = OpenInstallerDataArchive(installerData);
        if (opened.code > kResultWarning) return opened;
        archive = installerData.GetHandle();
    }
    // A temporary data folder refused for its parents says why.
    if (GetTemporaryDataFolder().empty() && !GetTemporaryDataFolderProblem().empty())
        return OpResult(kResultError, GetTemporaryDataFolderProblem());
    const OpResult result = ExtractKEGFolder(archive, prefix, GetTemporaryDataFolder());
    // A folder whose extraction failed is tried again when asked for again.
    if (sourceMode == kExtractFromInstallerData && result.code < kResultError) ExtractedPrefixes().Add(prefix, 1);
    return result;
}
