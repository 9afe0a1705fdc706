/*
 * Opens the installed archives in layers and asks the archive library which of them supplies a
 * file the patch needs. The data archives come first and the revert files are located while only
 * those are open; the update archives then join them and the remaining files are located. Each
 * archive carries its pooled name as a user value, which is how a handle found by a search is
 * turned back into a path. The spare archive takes a separate route: its listing goes into
 * SpareArchiveContents, and the loose-file maps are marked from there. The font functions write to
 * an archive file directly on disk.
 */
#include "Installer/Source/Game/ArchiveScan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Installer/Source/Game/GameArchives.h"
#include "Installer/Source/Game/PatchCommands.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KFileEnumerator.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"

std::map<std::string, SpareArchiveFiles> SpareArchiveContents;

namespace {

// Which rows a locale uses: every row for no locale, the rows of no locale for "base", the
// per-locale rows for a code.
bool LocaleFilterPasses(const std::string& locale, bool perLocale)
{
    // With "base" a row passes only if it is not per-locale; with a code such as "deDE" only the
    // per-locale rows pass, so the two calls together cover the table without overlap.
    if (locale.empty()) return true;
    if (locale == "base") return !perLocale;
    return perLocale;
}

// Opens the archive at installFolder + relative and gives it its pooled name as user value. A name
// the pool cannot take is an error (*poolFull set): the archive could not be named in the script.
OpResult OpenNamed(KEGArchive* archive, const std::string& installFolder, const std::string& relative, int32_t priority,
                   bool* poolFull)
{
    *poolFull = false;
    OpResult result = archive->Open(ToNativePath(installFolder + relative), priority);
    if (result.code > kResultWarning) return result;
    const char* name = InternArchiveName(relative);
    if (!name) {
        // Closed again so that the caller does not see an open archive that has no name; poolFull
        // tells this failure apart from an archive that could not be opened.
        archive->Close();
        *poolFull = true;
        return OpResult(kResultError,
                        PlainFormat("The archive name \"%s\" does not fit in the %u bytes kept for archive names.",
                                    relative, kArchiveNamePoolSize));
    }
    // LocatePatchSources and CarryOver read this value back from the handle; without it they could
    // not name the archive as a source.
    KFileSetArchiveUserValue(archive->GetHandle(), ArchiveNameToUserValue(name));
    return result;
}

bool SameLocale(const char a[kLocaleCodeSize], const std::string& b)
{
    // The comparison covers the whole buffer, including the bytes after the code, so the copy has
    // to start out zeroed.
    char padded[kLocaleCodeSize] = {};
    SetLocale(padded, b);
    return std::memcmp(a, padded, kLocaleCodeSize) == 0;
}

// The archive is held through a pointer, so it stays at its address when the vector of slots
// grows.
struct UpdateSlot {
    std::unique_ptr<KEGArchive> archive;
    bool carryOver;
};

// Adds what the update archive holds that the patch does not name for the locale: its delete markers
// and its stored files, so that the archive that replaces it keeps them.
OpResult CarryOver(KEGArchive& archive, const std::string& locale, bool core, PatchFileMap* files)
{
    const char* source = ArchiveNameFromUserValue(KFileGetArchiveUserValue(archive.GetHandle()));
    KEGEnumerator enumerator;
    // Delete markers are asked for explicitly: losing one in the rebuilt archive would let an
    // older copy of the file show through again.
    OpResult result =
        enumerator.Open(archive.GetHandle(), "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES | KFILE_ENUM_DELETED);
    if (result.code > kResultWarning) return result;
    for (;;) {
        std::string name;
        bool deleteMarker = false;
        result.Merge(enumerator.Enumerate(&name, &deleteMarker));
        // An empty name with no error is the normal end of the enumeration.
        if (result.code > kResultWarning || name.empty()) return result;
        // The patch's own entry wins over the stored file. As the caller walks the archives from
        // the last opened backwards, this test also keeps the version from the later archive and
        // skips the one from an earlier archive.
        if (FindPatchFile(*files, name, locale.c_str(), core) != files->end()) continue;
        if (deleteMarker) {
            files->emplace(name, PatchFile::DeleteMarker(locale));
            continue;
        }
        KEGFile file;
        uint32_t size = 0;
        // Opened from this archive and not through the search order, so the size belongs to the
        // copy that is carried over.
        result.Merge(file.OpenFromArchive(name, archive.GetHandle()));
        if (result.code <= kResultWarning) result.Merge(file.GetFileSize(&size));
        if (result.code > kResultWarning) return result;
        files->emplace(name, PatchFile::CarriedOver(source, size, locale));
    }
}

// Marks the map's entry for (name, locale) as held by the spare archive, else (with baseToo) the
// entry for (name, "base"), else a new entry of the locale.
void MarkInSpare(DiskFileMap* map, const std::string& name, const std::string& locale, bool core, bool baseToo,
                 uint32_t size)
{
    // With baseToo, a file listed only under "base" gets the mark on that entry and no second
    // entry for the locale is added.
    auto it = FindDiskFileEntry(*map, name, locale.c_str(), core);
    if (it == map->end() && baseToo) it = FindDiskFileEntry(*map, name, "base", core);
    if (it == map->end()) {
        DiskFileEntry entry;
        SetLocale(entry.locale, locale);
        it = map->emplace(name, entry);
    }
    it->second.inSpare = true;
    it->second.spareSize = size;
}

}  // namespace

OpResult ScanInstalledArchives(const std::string& locale, const std::string& installFolder, PatchFileMap* files,
                               int32_t patchIndex, bool universal, bool* primaryLocation)
{
    // The presence of the core archive selects the layout, and with it the rows of both tables
    // that apply.
    const bool core = IsCoreArchivePresent(installFolder);
    OpResult result;

    KEGArchive data[kDataArchiveCount];
    for (uint32_t i = 0; i < kDataArchiveCount; ++i) {
        const DataArchiveRow& row = kDataArchiveTable[i];
        if (!(core ? row.withCore : row.withoutCore) || !LocaleFilterPasses(locale, row.perLocale)) continue;
        const std::string path = ReplaceLocaleMarker(row.path, locale.c_str());
        // Has to come before OpenNamed: the zeros are written into the archive file while the scan
        // does not yet hold it open.
        if (FixFontsFlag && row.fonts) CheckFonts(ToNativePath(installFolder + path));
        // Later rows get higher priorities, so the order of the table decides which archive wins
        // when several hold the same file.
        const int32_t priority = kDataArchivePriority + int32_t(i);
        bool poolFull = false;
        OpResult opened = OpenNamed(&data[i], installFolder, path, priority, &poolFull);
        // Why the archive did not open: the file layer's cause of whichever place failed for one, so
        // that an archive that is there but unreadable is not explained away by the other place.
        int32_t cause = KFileGetLastFileError();
        if (opened.code > kResultWarning && !poolFull && row.alternatePath) {
            opened = OpenNamed(&data[i], installFolder, ReplaceLocaleMarker(row.alternatePath, locale.c_str()),
                               priority, &poolFull);
            if (opened.code <= kResultWarning)
                *primaryLocation = false;
            else if (KFileGetLastFileError() != 0)
                cause = KFileGetLastFileError();
        }
        if (poolFull) return opened;
        // An archive that is not required may be absent; its element stays closed and the scan
        // goes on.
        if (!data[i].IsOpen() && row.required)
            return OpResult(kResultError, WithFileCause(LocalizedFormat("{CouldntOpenFile%s} {ContactTechSupport}",
                                                                        Tarnwick::Path::FindFileName(row.path)),
                                                        cause));
    }

    // Must run before any update archive is opened: a revert entry is meant to resolve to the copy
    // in the data archives, and an update archive could otherwise supply it.
    LocatePatchSources(locale, files, 0);
    // In the universal case the entries not marked revert are left unlocated by this call.
    if (universal) return result;

    // Every update archive that opens takes the next slot; the newest is the last one opened.
    std::vector<UpdateSlot> updates;
    // "base" also has four characters, so the length alone would take it for a locale code. An
    // empty locale is neither, and therefore opens no update archive below.
    const bool localeCode = locale.size() == 4 && locale != "base";
    for (uint32_t j = 0; j < kUpdateArchiveCount; ++j) {
        const UpdateArchiveRow& row = kUpdateArchiveTable[j];
        // The data archive loop has settled primaryLocation by now, which is why it has to run
        // first.
        if (*primaryLocation && row.skippedAtPrimaryLocation) continue;
        if (!(core ? row.withCore : row.withoutCore)) continue;
        if (row.perLocale ? !localeCode : locale != "base") continue;
        const int32_t priority = kUpdateArchivePriority + int32_t(j);
        // The unnumbered archive counts as number 1, and the numbered names start at 2. A missing
        // number does not end the search, so a gap in the series is tolerated.
        for (int32_t n = 1; n <= 9; ++n) {
            const std::string name = n == 1 ? ReplaceLocaleMarker(row.plainName, locale.c_str())
                                            : ReplaceLocaleMarker(PlainFormat(row.numberedName, n), locale.c_str());
            auto archive = std::make_unique<KEGArchive>();
            bool poolFull = false;
            // A failed open is not reported, since most of these names need not exist; only a full
            // name pool ends the scan.
            const OpResult opened = OpenNamed(archive.get(), installFolder, name, priority, &poolFull);
            if (poolFull) return opened;
            if (!archive->IsOpen()) continue;
            // The patch rewrites update archive patchIndex + 1 and the numbered ones after it within
            // its series (2, or 3 to 9); what those held must not be lost.
            const bool carryOver = n == 1 ? patchIndex == 0 : (n > 2) == (patchIndex > 2) && n >= patchIndex + 1;
            updates.push_back(UpdateSlot{std::move(archive), carryOver});
        }
    }

    LocatePatchSources(locale, files, 1);

    // Goes from the last opened archive backwards and stops at the first slot not marked for
    // carrying over, even if a marked one lies before it.
    for (auto slot = updates.rbegin(); slot != updates.rend() && slot->carryOver; ++slot) {
        result.Merge(CarryOver(*slot->archive, locale, core, files));
        if (result.code > kResultWarning) return result;
    }
    return result;
}

OpResult LocatePatchSources(const std::string& locale, PatchFileMap* files, int32_t pass)
{
    for (auto& entry : *files) {
        PatchFile& file = entry.second;
        // Pass 0 takes the revert entries and pass 1 the others; an entry located once is not
        // searched for again.
        if (file.located || file.onDisk || file.revert != (pass == 0)) continue;
        if (!locale.empty() && !SameLocale(file.locale, locale)) continue;
        KFileArchiveHandle holder = nullptr;
        // The null archive makes this a search over the open archives, so the result depends on
        // what the caller has opened at this moment.
        const uint32_t where = KFileLocateFile(nullptr, entry.first.c_str(), 0, &holder);
        if ((where != KFILE_LOCATION_STORED && where != KFILE_LOCATION_FOLDER) || !holder) continue;
        KFileFileHandle handle = nullptr;
        // Opened from the archive the search returned, so that the size and the source name
        // describe the same copy.
        if (KFileOpenFileEx(holder, entry.first.c_str(), 0, &handle) == 0) continue;
        const uint32_t size = KFileGetFileSize(handle);
        KFileCloseFile(handle);
        const char* source = ArchiveNameFromUserValue(KFileGetArchiveUserValue(holder));
        // 0xFFFFFFFF is the size of a failed query. A null source means the archive has no pooled
        // name, so the script could not refer to it.
        if (!source || size == 0xFFFFFFFFu) continue;
        file.sourceArchive = source;
        // Keeps the larger figure: an entry already at 500 bytes stays at 500 when the archived
        // copy has 300.
        file.size = std::max(file.size, size);
        file.located = true;
    }
    return OpResult();
}

OpResult CheckSpareArchive(const std::string& sparePath, const std::string& locale, bool core, bool* spareUsable,
                           DiskFileMap* diskFiles, TestRealmFileMap* testRealmFiles)
{
    // The result is dropped on purpose, as a spare archive that does not open is no error. Files
    // from an earlier listing of this locale are still in the map and are marked below.
    ListSpareArchive(sparePath, locale);
    const auto contents = SpareArchiveContents.find(locale);
    if (contents == SpareArchiveContents.end()) return OpResult();
    for (const auto& item : contents->second) {
        *spareUsable = true;
        const std::string& name = item.first;
        MarkInSpare(diskFiles, name, locale, core, true, item.second.size);
        // A test-realm entry is marked only for a name that map already lists, whereas the
        // loose-file map gains entries for new names.
        if (testRealmFiles->find(name) != testRealmFiles->end())
            MarkInSpare(testRealmFiles, name, locale, core, false, item.second.size);
    }
    return OpResult();
}

OpResult ListSpareArchive(const std::string& archivePath, const std::string& locale)
{
    KEGArchive archive;
    OpResult result = archive.Open(ToNativePath(archivePath), kDataArchivePriority);
    if (result.code > kResultWarning) return result;
    KEGEnumerator enumerator;
    result.Merge(enumerator.Open(archive.GetHandle(), "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES));
    if (result.code > kResultWarning) return result;
    // Creates the locale's entry even if the archive turns out to hold nothing, so finding the
    // locale in the map does not prove that there are files.
    SpareArchiveFiles& contents = SpareArchiveContents[locale];
    for (;;) {
        std::string name;
        const OpResult next = enumerator.NextName(&name);
        if (next.code > kResultWarning || name.empty()) {
            result.Merge(next);
            break;
        }
        KEGFile file;
        uint32_t size = 0;
        // A file whose size cannot be read is left out without an error. For a name already
        // listed, emplace keeps the earlier size.
        if (file.OpenFromArchive(name, archive.GetHandle()).code <= kResultWarning &&
            file.GetFileSize(&size).code <= kResultWarning)
            contents.emplace(name, SpareArchiveFile{size, 0});
    }
    enumerator.Close();
    archive.Close();
    return result;
}

bool CheckFonts(const std::string& archivePath)
{
    for (const char* font : kFontFiles) {
        if (!ZeroArchivedFile(archivePath, font)) return false;
    }
    return true;
}

bool ZeroArchivedFile(const std::string& archivePath, const std::string& name)
{
    const std::string native = ToNativePath(archivePath);
    KFileArchiveHandle archive = nullptr;
    // Opened only to learn where the file's bytes lie; both handles are closed again before the
    // same archive is opened for writing.
    if (!KFileOpenArchive(native.c_str(), 0, 0, &archive)) return false;
    KFileFileHandle file = nullptr;
    uint64_t offset = 0;
    uint32_t stored = 0xFFFFFFFFu;
    if (KFileOpenFileEx(archive, name.c_str(), 0, &file) == 1) {
        offset = KFileGetFileArchiveOffset(file);
        stored = KFileGetFileCompressedSize(file);
    }
    if (file) KFileCloseFile(file);
    KFileCloseArchive(archive);
    // The initial 0xFFFFFFFF reads as -1 here, so a file that did not open is refused along with
    // empty ones and those of 2 GB or more. Offset 0 is refused because zeroing there would
    // overwrite the start of the archive.
    if (int32_t(stored) <= 0 || offset == 0) return false;

    Tarnwick::File::Handle* handle = nullptr;
    if (!Tarnwick::File::Open(native.c_str(), Tarnwick::File::kOpenWrite | Tarnwick::File::kOpenExisting, &handle))
        return false;
    static const uint8_t zeros[32768] = {};
    bool written = true;
    // Writes in pieces of at most 32768 bytes: 70000 stored bytes take 32768, 32768 and 4464. A
    // failed piece ends the loop and leaves the earlier pieces zeroed.
    for (uint64_t done = 0; done < stored && written;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(sizeof zeros, stored - done));
        written = Tarnwick::File::WriteBytesAt(handle, zeros, offset + done, piece);
        done += piece;
    }
    Tarnwick::File::Close(handle);
    return written;
}
