#include <algorithm>
#include <cstring>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Game/ArchiveScan.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Game/PatchScriptGenerator.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/NoFollow.h"
#include "Source/Packages/Kegfile/KFileSignature.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

using namespace Tarnwick;

namespace {

const char* const kBanner2 = "  <!-- ======================================================================== -->";
const char* const kBanner3 = "   <!-- ======================================================================== -->";
const char* const kBanner4 = "    <!-- ======================================================================== -->";
const char* const kShortBanner = "    <!-- ====================================== -->";

// How deep the walk for left-over temporary files goes below the game folder.
constexpr int kLeftOverDepth = 15;

std::string Esc(const std::string& text) { return XMLEscape(text); }

std::string Num(uint32_t value) { return std::to_string(value); }

// An empty line, the banner, the heading, the banner.
void Heading(PatchScript& script, const char* banner, const std::string& heading, bool emptyLineFirst = true)
{
    if (emptyLineFirst) script.Line("");
    script.Line(banner);
    script.Line(heading);
    script.Line(banner);
}

bool IsBase(const char* locale) { return std::strcmp(locale, "base") == 0; }

// A list entry serves a slot when it is "base" or the slot's own locale.
bool Matches(const char* entryLocale, const char* slot) { return IsBase(entryLocale) || std::strcmp(entryLocale, slot) == 0; }

bool Exists(const std::string& internalPath) { return File::FileExists(ToNativePath(internalPath).c_str()); }

// The native path's size (low 32 bits) when its information is available.
bool SizeOf(const std::string& internalPath, uint32_t* size)
{
    File::Info info;
    if (!File::GetFileInfo(ToNativePath(internalPath).c_str(), &info)) return false;
    *size = static_cast<uint32_t>(info.size);
    return true;
}

// The archive-writing line, for a spare archive and for an update archive alike.
std::string RepackIntoKeg(const PatchScript& script, const std::string& name)
{
    return "    <repack_into type=\"keg\" options=\"type_and_creator/Q!kgQel!\" conflict=\"replace\" container=\"" +
           Esc(script.commands.testRealmFolder) + Esc(name) + "\">";
}

std::string OpenArchiveLine(const char* indent, const char* origin, const std::string& path)
{
    return std::string(indent) + "<archive origin=\"" + origin + "\" channel=\"0\" path=\"" + Esc(path) + "\">";
}

// ---- Left-over temporary files

struct LeftOverWalk {
    PatchScript* script;
    std::string folder;    // native
    std::string relative;  // relative to the game folder
    int depth;
    const std::vector<std::string>* journaled;  // what an unfinished install's journal names
};

bool IsLeftOver(const char* name)
{
    const char* extension = Path::FindExtension(name);
    return String::CompareI(extension, "Temporary") == 0 || String::CompareI(extension, "Trash") == 0;
}

bool DeleteLeftOversCallback(File::EnumEntry* entry)
{
    auto* walk = static_cast<LeftOverWalk*>(entry->context);
    // A name with braces would be expanded by the engine as a symbol and could then name another
    // path than the one found here; such names are left alone.
    if (std::strpbrk(entry->name, "{}") != nullptr) return true;
    char full[1024];
    char relative[1024];
    if (!Path::Combine(full, sizeof full, walk->folder.c_str(), entry->name)) return true;
    if (!Path::Combine(relative, sizeof relative, walk->relative.c_str(), entry->name)) return true;
    if (entry->isDirectory) {
        // Linked folders are not entered: what lies behind them is not the game's to clean up.
        if (walk->depth > 0 && Contain::IsRealFolder(full)) {
            LeftOverWalk inner{walk->script, full, relative, walk->depth - 1, walk->journaled};
            File::Enumerate(full, &inner, DeleteLeftOversCallback);
        }
        return true;
    }
    if (!IsLeftOver(entry->name)) return true;
    // An old file put aside by an install that was cut short may be the only copy left: what its
    // journal names is its recovery's to deal with.
    const std::string internal = ToInternalPath(full);
    for (const std::string& named : *walk->journaled)
        if (String::EqualI(named.c_str(), internal.c_str())) return true;
    File::Info info;
    if (!File::GetFileInfo(full, &info)) return true;
    // The relative path once stood in the comment with a zero width; only the size is shown.
    walk->script->Line("   <delete path=\"" + Esc(ToInternalPath(full)) + "\" /><!--  " +
                       Num(static_cast<uint32_t>(info.size)) + " -->");
    return true;
}

// ---- Loose files

struct DiskPatch {
    std::string path;
    std::string patchName;
    std::string target;
    uint32_t size;
    bool nonfatal;
    bool uninstallSkip;
};

// The folder a loose file is written to, and the folder its current version is read from.
std::string BaseFolder(const PatchScript& script, const PatchFile& file)
{
    return file.uninstallerFile ? UninstallFolder : script.gameFolder;
}
std::string SourceFolder(const PatchScript& script, const PatchFile& file)
{
    return file.uninstallerFile ? UninstallFolder : script.installFolder;
}

// "<repack type="patch" .../>" with the nonfatal wrapping, after the indent.
std::string PatchRepack(const char* indent, bool nonfatal, const std::string& input0, const std::string& input1,
                        const std::string& to, uint32_t size)
{
    return std::string(indent) + (nonfatal ? "<nonfatal>" : "") + "<repack type=\"patch\" input0=\"" + Esc(input0) +
           "\" input1=\"" + Esc(input1) + "\" to=\"" + Esc(to) + "\" size=\"" + Num(size) + "?\" />" +
           (nonfatal ? "</nonfatal>" : "");
}

// The same patch inside its own file-writing repack_into.
std::string PatchIntoFile(const char* indent, bool nonfatal, bool uninstallSkip, const std::string& input0,
                          const std::string& input1, const std::string& to, uint32_t size)
{
    return std::string(indent) + (nonfatal ? "<nonfatal>" : "") + "<repack_into type=\"file\" conflict=\"replace\"" +
           (uninstallSkip ? " uninstall=\"skip\"" : "") + "><repack type=\"patch\" input0=\"" + Esc(input0) +
           "\" input1=\"" + Esc(input1) + "\" to=\"" + Esc(to) + "\" size=\"" + Num(size) + "?\" /></repack_into>" +
           (nonfatal ? "</nonfatal>" : "");
}

bool SpareListsPath(const std::string& locale, const std::string& path)
{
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
    bool earlierSlotRan = false;
    for (uint32_t i = 0; i < count; ++i) {
        const char* slot = script.locales.slot[i];
        if (IsBase(slot) || !script.spareUsable[i]) continue;
        const bool nextSlot = i + 1 < count;

        for (const auto& disk : script.diskFiles) {
            if (!Matches(disk.second.locale, slot) || !disk.second.inSpare) continue;
            if (!SpareListsPath(slot, disk.first)) continue;
            script.spareCopyLines[i].emplace(
                disk.first, SpareLine(slot, "      <repack type=\"kegcopy\" input0=\"" + Esc(disk.first) + "\" size=\"" +
                                                Num(disk.second.spareSize) + "\" />"));
        }

        std::vector<DiskPatch> list;
        for (auto it = script.patchFiles.begin(); it != script.patchFiles.end();) {
            const PatchFile& file = it->second;
            if (!Matches(file.locale, slot) || !file.onDisk || file.revert ||
                (file.uninstallerFile && UninstallFolder.empty())) {
                ++it;
                continue;
            }
            const auto disk = FindDiskFileEntry(script.diskFiles, it->first, slot, script.core);
            if (disk == script.diskFiles.end() || !disk->second.inSpare) {
                ++it;
                continue;
            }
            const uint32_t size = std::max(file.size, disk->second.spareSize);
            const bool base = IsBase(file.locale);
            if (!(base && earlierSlotRan)) {
                list.push_back({it->first, file.patchName, BaseFolder(script, file) + it->first, size,
                                file.optionalOnDisk, file.runOnce});
            }
            script.spareLinesFromSpare.emplace_back(
                slot, PatchRepack("      ", file.optionalOnDisk, it->first, file.patchName, it->first, size));
            script.spareCopyLines[i].erase(it->first);
            // A base file stays for the next locale's spare and goes with the last.
            if (nextSlot && base) {
                ++it;
            } else {
                it = script.patchFiles.erase(it);
            }
        }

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
            if (!Matches(file.locale, slot) || !file.onDisk || file.revert) {
                ++it;
                continue;
            }
            // The uninstaller's files are only patched where the uninstaller is known to live.
            if (file.uninstallerFile && UninstallFolder.empty()) {
                it = script.patchFiles.erase(it);
                continue;
            }
            const std::string source = SourceFolder(script, file) + it->first;
            script.Line(PatchIntoFile("    ", file.optionalOnDisk, file.runOnce, source, file.patchName,
                                      BaseFolder(script, file) + it->first, file.size));
            if (!IgnoreBackupKegFlag) {
                script.spareLinesFromDisk.emplace_back(
                    slot, PatchRepack("     ", file.optionalOnDisk, source, file.patchName, it->first, file.size));
                if (IsBase(slot)) {
                    for (SpareCopyMap& copies : script.spareCopyLines) copies.erase(it->first);
                } else {
                    script.spareCopyLines[i].erase(it->first);
                }
            }
            it = script.patchFiles.erase(it);
        }
    }
}

// Pass 3: loose files patched from the version in the origin archive. False when that archive is
// missing.
bool PatchFromOrigin(PatchScript& script)
{
    const bool anyRevert = std::any_of(script.patchFiles.begin(), script.patchFiles.end(),
                                       [](const PatchFileMap::value_type& e) { return e.second.onDisk && e.second.revert; });
    if (!anyRevert) return true;
    const uint32_t count = script.locales.Count();
    bool earlierSlotWrote = false;
    for (uint32_t i = 0; i < count; ++i) {
        const char* slot = script.locales.slot[i];
        if (IsBase(slot)) continue;
        const bool nextSlot = i + 1 < count;
        std::string name = OriginArchiveName(script.core, slot);
        if (!script.core && !Exists(script.installFolder + name)) name = "..\\Data\\origin.KEG";
        if (!Exists(script.installFolder + name)) {
            script.result.Merge(OpResult(kResultError, LocalizedFormat("{File%sNotFound} {ContactTechSupport}", name)));
            return false;
        }
        script.Line("    <!-- patching HD files from origin.KEG -->");
        script.Line(OpenArchiveLine("    ", "root", script.installFolder + name));
        for (auto it = script.patchFiles.begin(); it != script.patchFiles.end();) {
            const PatchFile& file = it->second;
            if (!Matches(file.locale, slot) || !file.onDisk) {
                ++it;
                continue;
            }
            const bool base = IsBase(file.locale);
            if (!(file.uninstallerFile && UninstallFolder.empty())) {
                if (!(base && earlierSlotWrote)) {
                    script.Line(PatchIntoFile("     ", file.optionalOnDisk, file.runOnce, it->first, file.patchName,
                                              BaseFolder(script, file) + it->first, file.size));
                }
                if (!IgnoreBackupKegFlag) {
                    script.spareLinesFromOrigin.emplace_back(
                        slot, PatchRepack("     ", file.optionalOnDisk, it->first, file.patchName, it->first, file.size));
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

// ---- Archives

bool SameFour(const char* a, const char* b) { return std::strncmp(a, b, 4) == 0; }

void RebuildSpareArchives(PatchScript& script)
{
    if (IgnoreBackupKegFlag) return;
    const uint32_t count = script.locales.Count();
    for (uint32_t i = 0; i < count; ++i) {
        const char* slot = script.locales.slot[i];
        if (IsBase(slot)) continue;
        if (script.spareLinesFromSpare.empty() && script.spareLinesFromOrigin.empty() &&
            script.spareLinesFromDisk.empty()) {
            continue;
        }
        const std::string spare = SpareArchiveName(script.core, slot);
        const std::string origin = OriginArchiveName(script.core, slot);
        const auto matching = [slot](const SpareLine& line) { return Matches(line.first.c_str(), slot); };

        script.Line("    <!-- updating spare.KEG -->");
        script.Line(RepackIntoKeg(script, spare));
        const bool fromSpare = std::any_of(script.spareLinesFromSpare.begin(), script.spareLinesFromSpare.end(), matching);
        if ((fromSpare || !script.spareCopyLines[i].empty()) && script.spareUsable[i]) {
            script.Line(OpenArchiveLine("     ", "root", script.installFolder + spare));
            for (const auto& copy : script.spareCopyLines[i]) {
                if (matching(copy.second)) script.Line(copy.second.second);
            }
            for (const SpareLine& line : script.spareLinesFromSpare) {
                if (matching(line)) script.Line(line.second);
            }
            script.Line("     </archive>");
        }
        if (!script.spareLinesFromOrigin.empty()) {
            script.Line(OpenArchiveLine("     ", "root", script.installFolder + origin));
            for (const SpareLine& line : script.spareLinesFromOrigin) {
                if (matching(line)) script.Line(line.second);
            }
            script.Line("     </archive>");
        }
        for (const SpareLine& line : script.spareLinesFromDisk) {
            if (matching(line)) script.Line(line.second);
        }
        script.Line("    </repack_into>");
    }
}

// Writes one locale's update archive. False when the run must stop.
bool WriteUpdateArchive(PatchScript& script, uint32_t index)
{
    const char* slot = script.locales.slot[index];
    const char* archive = GetPatchArchiveName(index == 0, script.commands.patchIndex, slot);
    if (archive == nullptr) {
        script.result.Merge(OpResult(kResultError, "The update archive of the locale \"" + std::string(slot) +
                                                       "\" could not be named: too many archive names."));
        return false;
    }
    const std::string name = archive;
    PatchFileMap& files = script.patchFiles;

    script.Line("");
    script.Line(kShortBanner);
    script.Line("    <!-- Write patches to " + Esc(name) + " -->");
    script.Line(kShortBanner);
    script.Line(RepackIntoKeg(script, name));

    script.Line("     <!-- write delete markers -->");
    for (auto it = files.begin(); it != files.end();) {
        if (it->second.deleteMarker && SameFour(it->second.locale, slot)) {
            script.Line("     <repack type=\"deletemarker\" to=\"" + Esc(it->first) + "\" size=\"0\" />");
            it = files.erase(it);
        } else {
            ++it;
        }
    }

    script.Line("     <!-- migrate previous files -->");
    const auto carried = [slot](const PatchFile& file) { return file.fromUpdateArchive && SameFour(file.locale, slot); };
    for (;;) {
        const auto first = std::find_if(files.begin(), files.end(),
                                        [&](const PatchFileMap::value_type& e) { return carried(e.second); });
        if (first == files.end()) break;
        const char* source = first->second.sourceArchive;
        script.Line(OpenArchiveLine("     ", "target", source != nullptr ? source : ""));
        for (auto it = first; it != files.end();) {
            if (carried(it->second) && it->second.sourceArchive == source) {
                script.Line("      <repack type=\"kegcopy\" input0=\"" + Esc(it->first) + "\" size=\"" +
                            Num(it->second.size) + "?\" />");
                it = files.erase(it);
            } else {
                ++it;
            }
        }
        script.Line("     </archive>");
        if (!script.Checkpoint()) return false;
    }

    script.Line("     <!-- ========== apply patches ========== -->");
    for (;;) {
        std::string lastExtension = "<none>";
        const auto group = std::find_if(files.begin(), files.end(), [slot](const PatchFileMap::value_type& e) {
            return std::strncmp(e.second.locale, slot, 5) == 0;
        });
        if (group == files.end()) break;
        const char* source = group->second.sourceArchive;
        bool opened = false;
        for (auto it = group; it != files.end();) {
            const PatchFile& file = it->second;
            if (file.sourceArchive != source || !SameFour(file.locale, slot)) {
                ++it;
                continue;
            }
            std::string message;
            const bool progress =
                MakeInstallProgressMessage(Path::FindExtension(it->first.c_str()), &lastExtension, name, &message);
            if (source == nullptr) {
                // No installed archive holds the file: the patch carries it whole.
                if (progress) script.Line("     <progress message=\"" + message + "\" />");
                script.Line("     <repack type=\"copypatch\" input0_channel1=\"" + Esc(file.patchName) + "\" to=\"" +
                            Esc(it->first) + "\" size=\"" + Num(file.size) + "?\" />");
            } else {
                if (!opened) {
                    script.Line("     <!-- apply patches to data from " + Esc(source) + " -->");
                    script.Line(OpenArchiveLine("     ", "target", source));
                    opened = true;
                }
                if (progress) script.Line("      <progress message=\"" + message + "\" />");
                script.Line("      <repack type=\"patch\" input0=\"" + Esc(it->first) + "\" input1=\"" +
                            Esc(file.patchName) + "\" size=\"" + Num(file.size) + "?\" />");
            }
            it = files.erase(it);
        }
        if (opened) script.Line("     </archive>");
        if (!script.Checkpoint()) return false;
    }
    script.Line("    </repack_into>");
    return true;
}

}  // namespace

std::string PatchArchiveKeyText;

namespace {

std::string UpperHex(const std::vector<uint8_t>& bytes)
{
    return ToUpper(HexEncode(std::string(bytes.begin(), bytes.end())));
}

}  // namespace

std::string GetPatchArchiveKeyText()
{
    if (!PatchArchiveKeyText.empty()) return PatchArchiveKeyText;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    KFileGetDefaultKey(&modulus, &exponent);
    return UpperHex(modulus) + "/" + UpperHex(exponent) + "/ARCHIVE";
}

// ---- PatchScript

void PatchScript::Line(const std::string& text)
{
    if (writer != nullptr) result.Merge(writer->WriteLine(text));
}

bool PatchScript::Checkpoint()
{
    result.Merge(OpResult());
    return result.code <= kResultWarning;
}

std::string SpareArchiveName(bool core, const char* locale)
{
    return core ? std::string("Data\\") + locale + "\\spare-" + locale + ".KEG" : std::string("Data\\spare.KEG");
}

std::string OriginArchiveName(bool core, const char* locale)
{
    return core ? std::string("Data\\") + locale + "\\origin-" + locale + ".KEG" : std::string("Data\\origin.KEG");
}

// ---- Header, removal and patch archives

void WriteScriptSetup(PatchScript& script)
{
    script.Line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    script.Line("<install>");
    Heading(script, kBanner2, "  <!-- Setup -->");
    script.Line("  <pad_install_size megabytes=\"50\" />");
    script.Line("  <log message=\"" + Esc(script.commands.patchVersion) + "\" />");
    script.Line("  <replace symbol=\"PublicKey\" with=\"" + Esc(GetPatchArchiveKeyText()) + "\" />");
    Heading(script, kBanner2, "  <!-- Remove hard disk files -->");
}

void WriteRemovalAndPatchArchives(PatchScript& script)
{
    const std::string& realm = script.commands.testRealmFolder;
    script.Line("  <!-- handle delete list -->");
    script.Line("  <target location=\"user\">");
    for (const std::string& entry : script.deleteList) {
        // What stands there is judged as itself: a link is removed as a link, never taken for the
        // folder or file it leads to.
        const uint32_t type = Platform::PathTypeNoFollow(ToNativePath(script.gameFolder + entry).c_str());
        if (type == File::kPathFile) {
            script.Line("   <delete type=\"file\" path=\"" + Esc(realm + entry) + "\" />");
        } else if (type == File::kPathDirectory) {
            if (String::CompareI(Path::FindExtension(entry.c_str()), "app") == 0) {
                script.Line("   <delete type=\"recursive_folder\" path=\"" + Esc(realm + entry) + "\" />");
            } else {
                script.Line("   <delete type=\"folder\" path=\"" + Esc(realm + entry) + "\" optional=\"1\" />");
            }
        }
    }
    script.Line("  </target>");

    const std::string gameFolder = ToNativePath(script.gameFolder);
    if (File::DirectoryExists(gameFolder.c_str())) {
        script.Line("  <!-- deleting left-over temporary files -->");
        script.Line("  <target location=\"root\">");
        const std::vector<std::string> journaled = CommitJournal::NamedPaths(CommitJournal::PathFor(script.installFolder));
        LeftOverWalk walk{&script, gameFolder, "", kLeftOverDepth, &journaled};
        File::Enumerate(gameFolder.c_str(), &walk, DeleteLeftOversCallback);
        script.Line("  </target>");
    }

    const uint32_t count = script.locales.Count();
    if (script.core) {
        script.Line("  <!-- cleaning up QDBs -->");
        script.Line("  <target location=\"user\">");
        script.Line("    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />");
        script.Line("    <delete type=\"recursive_folder\" path=\"Cache\\QDB\" optional=\"1\" />");
        for (uint32_t i = 0; i < count; ++i) {
            const char* slot = script.locales.slot[i];
            if (IsBase(slot)) continue;
            script.Line(std::string("    <create_folder path=\"Cache\\QDB\\") + slot + "\" uninstall=\"recursive\" />");
            script.Line(std::string("    <delete type=\"recursive_folder\" path=\"Data\\") + slot +
                        "\\QDB\" optional=\"1\" />");
        }
        script.Line("  </target>");
    }

    Heading(script, kBanner2, "  <!-- Patching -->");
    script.Line("  <!-- Open patch archives -->");
    const std::string folder = FolderOfPath(script.internalArchiveName);
    script.partialArchiveCount = 0;
    for (int n = 1;; ++n) {
        const std::string partial = folder + "qel-partial-" + std::to_string(n) + ".KEG";
        if (!Exists(partial)) break;
        script.Line("  <archive origin=\"root\" channel=\"1\" path=\"" + Esc(partial) + "\" signature=\"{PublicKey}\">");
        ++script.partialArchiveCount;
    }
    script.Line("  <archive origin=\"root\" channel=\"1\" path=\"{InternalArchive}\" signature=\"{PublicKey}\">");

    if (realm.empty()) return;
    // The test realm has no uninstaller of its own.
    UninstallFolder.clear();
    Heading(script, kBanner3, "   <!-- QelTest -->");
    script.Line("   <repack_into type=\"file\">");
    script.Line("    <target location=\"root\">");
    script.Line("     <create_folder path=\"" + Esc(script.gameFolder) + "\" conflict=\"replace\" />");
    for (uint32_t i = 0; i < count; ++i) {
        const char* slot = script.locales.slot[i];
        if (IsBase(slot) || !script.spareUsable[i]) continue;
        script.Line(OpenArchiveLine("     ", "root", script.installFolder + SpareArchiveName(script.core, slot)));
        for (const auto& entry : script.testRealmFiles) {
            if (!Matches(entry.second.locale, slot) || !entry.second.inSpare) continue;
            if (script.patchFiles.find(entry.first) != script.patchFiles.end()) continue;
            script.Line("      <repack input0=\"" + Esc(entry.first) + "\" to=\"" + Esc(script.gameFolder + entry.first) +
                        "\" size=\"" + Num(entry.second.spareSize) + "\" />");
        }
        script.Line("     </archive>");
    }
    for (const auto& entry : script.testRealmFiles) {
        if (entry.second.inSpare || script.patchFiles.find(entry.first) != script.patchFiles.end()) continue;
        uint32_t size = 0;
        if (!SizeOf(script.installFolder + entry.first, &size)) continue;
        script.Line("     <repack input0=\"" + Esc(script.installFolder + entry.first) + "\" to=\"" +
                    Esc(script.gameFolder + entry.first) + "\" size=\"" + Num(size) + "\" />");
    }
    script.Line("    </target>");
    script.Line("   </repack_into>");
}

// ---- Files on disk

bool WriteDiskFileSection(PatchScript& script)
{
    for (SpareCopyMap& copies : script.spareCopyLines) copies.clear();
    script.spareLinesFromSpare.clear();
    script.spareLinesFromOrigin.clear();
    script.spareLinesFromDisk.clear();

    Heading(script, kBanner3, "   <!-- Patching to files on disk -->");
    script.Line("   <target location=\"root\">");
    PatchNotes(script);
    if (!IgnoreBackupKegFlag) PatchFromSpare(script);
    if (!script.Checkpoint()) return false;
    PatchFromDisk(script);
    if (!script.Checkpoint()) return false;
    if (!PatchFromOrigin(script)) return false;
    script.Line("   </target>");
    return true;
}

// ---- Archives and post-patch actions

bool WriteArchiveSection(PatchScript& script)
{
    Heading(script, kBanner3, "   <!-- Patching to files in archives -->");
    script.Line("   <target location=\"user\">");
    Heading(script, kBanner4, "    <!-- Update (rebuild) spare.KEG archives -->");
    RebuildSpareArchives(script);
    if (!script.Checkpoint()) return false;

    Heading(script, kBanner4, "    <!-- Update update.KEG archives -->");
    const uint32_t count = script.locales.Count();
    for (uint32_t i = 0; i < count && !script.patchFiles.empty(); ++i) {
        if (!WriteUpdateArchive(script, i)) return false;
    }
    if (!script.Checkpoint()) return false;

    Heading(script, kBanner3, "   <!-- Post-patch actions -->");
    if (!script.commands.launcherPath.empty()) {
        script.Line("    <launch_on_shutdown path=\"" + Esc(script.commands.testRealmFolder + script.commands.launcherPath) +
                    "\" />");
    }
    script.Line("   </target>");
    for (uint32_t i = 0; i < script.partialArchiveCount + 1; ++i) script.Line("  </archive>");
    script.Line("");
    script.Line("</install>");
    return true;
}

bool MakeInstallProgressMessage(const std::string& extension, std::string* lastExtension,
                                const std::string& archiveName, std::string* message)
{
    if (String::CompareI(extension.c_str(), lastExtension->c_str()) == 0) return false;
    *lastExtension = extension;
    std::string key = "MeaningOfExtension" + ToUpper(extension);
    if (!GetLocalizationTable().HasSymbol(key)) key = "UnknownExtension";
    const std::string meaning = LocalizedFormat(("{" + key + "}").c_str());
    *message = XMLEscape(LocalizedFormat("{Installing%sInto%s}", meaning, Path::FindFileName(archiveName.c_str())));
    return true;
}
