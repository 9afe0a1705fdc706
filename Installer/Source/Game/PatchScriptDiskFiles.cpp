// The section of the installation script that patches the loose files on disk.
#include <algorithm>
#include <string>
#include <vector>

#include "Installer/Source/Game/ArchiveScan.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Game/PatchScriptSections.h"
#include "Installer/Source/Runtime/KEGArchive.h"

using namespace Tarnwick;
using namespace ScriptPieces;

namespace {

// ---- Loose files

struct DiskPatch {
    // The file's key in script.patchFiles. It serves as input0 inside the opened spare archive,
    // while target is the same path behind its output folder.
    std::string path;
    std::string patchName;
    std::string target;
    // The larger of the patch list's size and the size of the spare archive's copy.
    uint32_t size;
    bool nonfatal;
    bool uninstallSkip;
};

// The folder a loose file is written to, and the folder its current version is read from.
const std::string& BaseFolder(const PatchScript& script, const PatchFile& file)
{
    // For an ordinary file, a test-realm patch writes below the test-realm folder while
    // SourceFolder still names the installed copy; without a test realm both are the same folder.
    // An uninstaller file uses UninstallFolder for both. The three passes write no line for such a
    // file while UninstallFolder is empty, since its target would then be a bare relative path.
    return file.uninstallerFile ? UninstallFolder : script.gameFolder;
}
const std::string& SourceFolder(const PatchScript& script, const PatchFile& file)
{
    return file.uninstallerFile ? UninstallFolder : script.installFolder;
}

// "<repack type="patch" .../>", appended: a line is made once per loose file, so its pieces go
// straight into it.
void AppendPatch(std::string& line, const std::string& input0, const std::string& input1, const std::string& to,
                 uint32_t size)
{
    line += "<repack type=\"patch\" input0=\"";
    AppendXMLEscaped(line, input0);
    line += "\" input1=\"";
    AppendXMLEscaped(line, input1);
    line += "\" to=\"";
    AppendXMLEscaped(line, to);
    // A size of 1200 is written as 1200?, with the question mark inside the attribute. The copy
    // lines made in PatchFromSpare carry the number alone.
    line += "\" size=\"";
    line += Num(size);
    line += "?\" />";
}

// The patch with the nonfatal wrapping, after the indent.
std::string PatchRepack(const char* indent, bool nonfatal, const std::string& input0, const std::string& input1,
                        const std::string& to, uint32_t size)
{
    std::string line = indent;
    // Only a starting capacity for the tags and the names as they stand. Escaping can lengthen a
    // name, and the string then grows by itself.
    line.reserve(128 + input0.size() + input1.size() + to.size());
    if (nonfatal) line += "<nonfatal>";
    AppendPatch(line, input0, input1, to, size);
    if (nonfatal) line += "</nonfatal>";
    return line;
}

// The same patch inside its own file-writing repack_into.
std::string PatchIntoFile(const char* indent, bool nonfatal, bool uninstallSkip, const std::string& input0,
                          const std::string& input1, const std::string& to, uint32_t size)
{
    std::string line = indent;
    line.reserve(192 + input0.size() + input1.size() + to.size());
    if (nonfatal) line += "<nonfatal>";
    // The nonfatal element encloses the whole repack_into, so the closing tags follow in reverse:
    // repack_into first, nonfatal last.
    line += "<repack_into type=\"file\" conflict=\"replace\"";
    if (uninstallSkip) line += " uninstall=\"skip\"";
    line += ">";
    AppendPatch(line, input0, input1, to, size);
    line += "</repack_into>";
    if (nonfatal) line += "</nonfatal>";
    return line;
}

bool SpareListsPath(const std::string& locale, const std::string& path)
{
    // A locale that has no list at all answers false, the same as a path its list does not hold.
    const auto contents = SpareArchiveContents.find(locale);
    return contents != SpareArchiveContents.end() && contents->second.count(path) != 0;
}

void PatchNotes(PatchScript& script)
{
    struct Note {
        std::string name;
        uint32_t size;
    };
    std::vector<Note> notes;
    for (const char* name : {"Patch.html", "Patch.txt"}) {
        KEGFile file;
        uint32_t size = 0;
        // A code above 2 is a failure. A note that can't be opened or measured is left out of the
        // script and does not stop the run.
        if (file.OpenFromAnyArchive(name).code > 2) continue;
        if (file.GetFileSize(&size).code > 2) continue;
        notes.push_back({name, size});
    }
    script.Line("    <!-- patch notes -->");
    script.Line("    <repack_into type=\"file\" conflict=\"replace\">");
    for (const Note& note : notes) {
        script.Line("     <nonfatal><repack input0_channel1=\"" + Esc(note.name) + "\" to=\"" +
                    Esc(script.gameFolder + note.name) + "\" size=\"" + Num(note.size) + "\" /></nonfatal>");
    }
    script.Line("    </repack_into>");
}

// Pass 1: loose files whose current version is the copy in the locale's spare archive.
void PatchFromSpare(PatchScript& script)
{
    const uint32_t count = script.locales.Count();
    // Guards files of the base locale, which can match several slots. Their loose copy is patched
    // once, with the first usable spare, but each usable spare still gets its own rebuild line.
    bool earlierSlotRan = false;
    for (uint32_t i = 0; i < count; ++i) {
        const char* slot = script.locales.slot[i];
        // The base slot has no spare of its own, and a slot whose spare was not found usable
        // leaves its files to the later passes.
        if (IsBase(slot) || !script.spareUsable[i]) continue;
        const bool nextSlot = i + 1 < count;

        // Starts by assuming that each listed file in this spare is copied over unchanged. This
        // has to come before the patch loop, which takes out the files that get a patched version
        // instead.
        for (const auto& disk : script.diskFiles) {
            if (!Matches(disk.second.locale, slot) || !disk.second.inSpare) continue;
            if (!SpareListsPath(slot, disk.first)) continue;
            script.spareCopyLines[i].emplace(disk.first, SpareLine(slot, "      <repack type=\"kegcopy\" input0=\"" +
                                                                             Esc(disk.first) + "\" size=\"" +
                                                                             Num(disk.second.spareSize) + "\" />"));
        }

        std::vector<DiskPatch> list;
        for (auto it = script.patchFiles.begin(); it != script.patchFiles.end();) {
            const PatchFile& file = it->second;
            // Files that live only in archives are not this section's work, and files marked
            // revert wait for PatchFromOrigin.
            if (!Matches(file.locale, slot) || !file.onDisk || file.revert ||
                (file.uninstallerFile && UninstallFolder.empty())) {
                ++it;
                continue;
            }
            const auto disk = FindDiskFileEntry(script.diskFiles, it->first, slot, script.core);
            // Without a copy in this spare the entry stays in the map, so PatchFromDisk can still
            // take it.
            if (disk == script.diskFiles.end() || !disk->second.inSpare) {
                ++it;
                continue;
            }
            // With a listed size of 1000 and a spare copy of 1200, both lines made from this entry
            // carry 1200.
            const uint32_t size = std::max(file.size, disk->second.spareSize);
            const bool base = IsBase(file.locale);
            // With two usable spares, a base file enters list for the first only, yet the line
            // below is queued for both.
            if (!(base && earlierSlotRan)) {
                list.push_back({it->first, file.patchName, BaseFolder(script, file) + it->first, size,
                                file.optionalOnDisk, file.runOnce});
            }
            // Here the target is the bare path, a name inside the rebuilt spare, where the loose
            // file's line has a full folder in front.
            script.spareLinesFromSpare.emplace_back(
                slot, PatchRepack("      ", file.optionalOnDisk, it->first, file.patchName, it->first, size));
            // The rebuilt spare must not receive both the old copy and the patched file under one
            // path.
            script.spareCopyLines[i].erase(it->first);
            // A base file stays for the next locale's spare and goes with the last.
            if (nextSlot && base) {
                ++it;
            } else {
                // Erasing keeps the later passes from patching the file again. The reference file
                // is dead from here on; erase hands back the next entry.
                it = script.patchFiles.erase(it);
            }
        }

        // The patches were collected first so that the archive element is opened only when a loose
        // file needs it. Rebuild lines may have been queued even when list is empty.
        if (!list.empty()) {
            script.Line(std::string("    <!-- patching HD files with spare-") + slot + ".KEG -->");
            script.Line(OpenArchiveLine("    ", "root", script.installFolder + SpareArchiveName(script.core, slot)));
            for (const DiskPatch& patch : list) {
                script.Line(PatchIntoFile("     ", patch.nonfatal, patch.uninstallSkip, patch.path, patch.patchName,
                                          patch.target, patch.size));
            }
            script.Line("    </archive>");
        }
        earlierSlotRan = true;
    }
}

// Pass 2: loose files patched from themselves.
void PatchFromDisk(PatchScript& script)
{
    const uint32_t count = script.locales.Count();
    for (uint32_t i = 0; i < count; ++i) {
        const char* slot = script.locales.slot[i];
        script.Line(std::string("    <!-- patching HD files for ") + slot + " from the hard drive -->");
        for (auto it = script.patchFiles.begin(); it != script.patchFiles.end();) {
            const PatchFile& file = it->second;
            // Unlike the other two passes, this one handles the base slot too.
            if (!Matches(file.locale, slot) || !file.onDisk || file.revert) {
                ++it;
                continue;
            }
            // The uninstaller's files are only patched where the uninstaller is known to live.
            if (file.uninstallerFile && UninstallFolder.empty()) {
                // Erased rather than skipped, so that no later step meets an entry without a
                // target folder.
                it = script.patchFiles.erase(it);
                continue;
            }
            // The source is a full path on disk because no archive is opened around these lines.
            const std::string source = SourceFolder(script, file) + it->first;
            script.Line(PatchIntoFile("    ", file.optionalOnDisk, file.runOnce, source, file.patchName,
                                      BaseFolder(script, file) + it->first, file.size));
            if (!IgnoreBackupKegFlag) {
                script.spareLinesFromDisk.emplace_back(
                    slot, PatchRepack("     ", file.optionalOnDisk, source, file.patchName, it->first, file.size));
                // A file patched under the base slot replaces the old copy in every locale's
                // spare; under another slot only that locale's copy is dropped.
                if (IsBase(slot)) {
                    for (SpareCopyMap& copies : script.spareCopyLines) copies.erase(it->first);
                } else {
                    script.spareCopyLines[i].erase(it->first);
                }
            }
            // The first matching slot consumes the file, so it is patched from disk only once.
            it = script.patchFiles.erase(it);
        }
    }
}

// Pass 3: loose files patched from the version in the origin archive. False when that archive is
// missing.
bool PatchFromOrigin(PatchScript& script)
{
    const bool anyRevert =
        std::any_of(script.patchFiles.begin(), script.patchFiles.end(),
                    [](const PatchFileMap::value_type& e) { return e.second.onDisk && e.second.revert; });
    // The origin archive is required only when a loose file reverts to it, so an installation
    // without one passes here.
    if (!anyRevert) return true;
    const uint32_t count = script.locales.Count();
    bool earlierSlotWrote = false;
    for (uint32_t i = 0; i < count; ++i) {
        const char* slot = script.locales.slot[i];
        if (IsBase(slot)) continue;
        const bool nextSlot = i + 1 < count;
        std::string name = OriginArchiveName(script.core, slot);
        // Outside the core layout the archive may also lie in the Data folder beside the install
        // folder, reached through its parent.
        if (!script.core && !Exists(script.installFolder + name)) name = "..\\Data\\origin.KEG";
        if (!Exists(script.installFolder + name)) {
            script.result.Merge(OpResult(kResultError, LocalizedFormat("{File%sNotFound} {ContactTechSupport}", name)));
            return false;
        }
        script.Line("    <!-- patching HD files from origin.KEG -->");
        script.Line(OpenArchiveLine("    ", "root", script.installFolder + name));
        for (auto it = script.patchFiles.begin(); it != script.patchFiles.end();) {
            const PatchFile& file = it->second;
            // The revert mark needs no test here: PatchFromDisk has gone through the same slots
            // and erased each matching loose file without it.
            if (!Matches(file.locale, slot) || !file.onDisk) {
                ++it;
                continue;
            }
            const bool base = IsBase(file.locale);
            // An uninstaller file with no known folder gets no line, but still goes through the
            // removal step below.
            if (!(file.uninstallerFile && UninstallFolder.empty())) {
                // As with the spares, the loose copy of a base file is written for the first
                // origin archive only, while the rebuild line is queued for each locale.
                if (!(base && earlierSlotWrote)) {
                    script.Line(PatchIntoFile("     ", file.optionalOnDisk, file.runOnce, it->first, file.patchName,
                                              BaseFolder(script, file) + it->first, file.size));
                }
                if (!IgnoreBackupKegFlag) {
                    script.spareLinesFromOrigin.emplace_back(slot, PatchRepack("     ", file.optionalOnDisk, it->first,
                                                                               file.patchName, it->first, file.size));
                    script.spareCopyLines[i].erase(it->first);
                }
            }
            if (nextSlot && base) {
                ++it;
            } else {
                it = script.patchFiles.erase(it);
            }
        }
        script.Line("    </archive>");
        earlierSlotWrote = true;
    }
    return true;
}

}  // namespace

// ---- Files on disk

bool WriteDiskFileSection(PatchScript& script)
{
    // The passes only add to these collections, so they start empty; the archive section reads
    // them afterwards.
    for (SpareCopyMap& copies : script.spareCopyLines) copies.clear();
    script.spareLinesFromSpare.clear();
    script.spareLinesFromOrigin.clear();
    script.spareLinesFromDisk.clear();

    Heading(script, kBanner3, "   <!-- Patching to files on disk -->");
    script.Line("   <target location=\"root\">");
    PatchNotes(script);
    // The order matters, since each pass removes what it has dealt with: the spare is tried first,
    // the disk takes the remaining files without a revert mark, and the origin archive serves
    // those that have one.
    if (!IgnoreBackupKegFlag) PatchFromSpare(script);
    if (!script.Checkpoint()) return false;
    PatchFromDisk(script);
    if (!script.Checkpoint()) return false;
    // On a stop the target element stays open in the script; the caller closes the writer and
    // returns the result without setting the script path.
    if (!PatchFromOrigin(script)) return false;
    script.Line("   </target>");
    return true;
}
