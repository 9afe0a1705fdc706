// The section of the installation script that writes the archives: the spare archives rebuilt,
// each locale's update archive, and the actions after the patch.
#include <algorithm>
#include <cstring>
#include <string>

#include "Installer/Source/Game/PatchScriptSections.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

using namespace Tarnwick;
using namespace ScriptPieces;

namespace {

// ---- Archives

bool SameFour(const char* a, const char* b) { return std::strncmp(a, b, 4) == 0; }

// Writes one repack block per non-base locale. Inside a block the sources come in a fixed order:
// the locale's own spare archive, its origin archive, then loose files from disk. Nothing is
// consumed here, so the line lists stay as they were for the next locale.
void RebuildSpareArchives(PatchScript& script)
{
    if (IgnoreBackupKegFlag) return;
    const uint32_t count = script.locales.Count();
    for (uint32_t i = 0; i < count; ++i) {
        const char* slot = script.locales.slot[i];
        if (IsBase(slot)) continue;
        // The three lists hold the lines of every locale together, so this test gives the same
        // answer for each slot. One line for any locale gives each non-base locale a block, while
        // copy lines alone give none.
        if (script.spareLinesFromSpare.empty() && script.spareLinesFromOrigin.empty() &&
            script.spareLinesFromDisk.empty()) {
            continue;
        }
        const std::string spare = SpareArchiveName(script.core, slot);
        const std::string origin = OriginArchiveName(script.core, slot);
        // A SpareLine pairs a locale with finished script text, so the text is written without
        // further escaping.
        const auto matching = [slot](const SpareLine& line) { return Matches(line.first.c_str(), slot); };

        script.Line("    <!-- updating spare.KEG -->");
        script.Line(RepackIntoKeg(script, spare));
        const bool fromSpare =
            std::any_of(script.spareLinesFromSpare.begin(), script.spareLinesFromSpare.end(), matching);
        // The old spare is opened as a source only when it is usable and this locale has something
        // to take from it. Without that, the block is built from the origin archive and the disk
        // alone.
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
        // This asks whether any locale has origin lines, so the archive element can be written
        // with nothing in it.
        if (!script.spareLinesFromOrigin.empty()) {
            script.Line(OpenArchiveLine("     ", "root", script.installFolder + origin));
            for (const SpareLine& line : script.spareLinesFromOrigin) {
                if (matching(line)) script.Line(line.second);
            }
            script.Line("     </archive>");
        }
        // Loose files need no enclosing archive element, so their lines stand directly in the
        // repack block.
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
    // This is the script's own map, not a copy: each entry is erased once its line is written. The
    // passes below rely on that to end, and the caller uses it to see when no work is left.
    PatchFileMap& files = script.patchFiles;

    script.Line("");
    script.Line(kShortBanner);
    script.Line("    <!-- Write patches to " + Esc(name) + " -->");
    script.Line(kShortBanner);
    script.Line(RepackIntoKeg(script, name));

    script.Line("     <!-- write delete markers -->");
    // Delete markers must leave the map before the patch pass. They have no source archive and no
    // patch name, so that pass would write them as whole-file copies with an empty input.
    for (auto it = files.begin(); it != files.end();) {
        if (it->second.deleteMarker && SameFour(it->second.locale, slot)) {
            script.Line("     <repack type=\"deletemarker\" to=\"" + Esc(it->first) + "\" size=\"0\" />");
            it = files.erase(it);
        } else {
            ++it;
        }
    }

    script.Line("     <!-- migrate previous files -->");
    const auto carried = [slot](const PatchFile& file) {
        return file.fromUpdateArchive && SameFour(file.locale, slot);
    };
    // Each round takes the first carried-over entry left and writes all entries of its source
    // under one archive element. With sources A, B, A the first round writes both A entries and
    // the second writes B. These entries have no patch name either, so they too must be gone
    // before the patch pass.
    for (;;) {
        const auto first = std::find_if(files.begin(), files.end(),
                                        [&](const PatchFileMap::value_type& e) { return carried(e.second); });
        if (first == files.end()) break;
        const char* source = first->second.sourceArchive;
        script.Line(OpenArchiveLine("     ", "target", source != nullptr ? source : ""));
        for (auto it = first; it != files.end();) {
            // Sources are compared as pointers, which works because the archive names are pooled.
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
        // Starting afresh in each round gives the first file of every source group a progress
        // message, even if the previous group ended with the same extension.
        std::string lastExtension = "<none>";
        const auto group = std::find_if(files.begin(), files.end(), [slot](const PatchFileMap::value_type& e) {
            // Five characters take in the terminator of a four-letter code. Whatever matches here
            // also passes the four-character test below, so each round erases at least this entry
            // and the loop ends.
            return std::strncmp(e.second.locale, slot, 5) == 0;
        });
        if (group == files.end()) break;
        const char* source = group->second.sourceArchive;
        bool opened = false;
        for (auto it = group; it != files.end();) {
            const PatchFile& file = it->second;
            // A null source forms a group of its own, handled by the copypatch branch.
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
            // The reference to the entry dies with this erase, so it has to follow the last use of
            // the file's fields.
            it = files.erase(it);
        }
        if (opened) script.Line("     </archive>");
        if (!script.Checkpoint()) return false;
    }
    script.Line("    </repack_into>");
    return true;
}

}  // namespace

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
    // The loop ends as soon as the map is empty. With three locales and files only for the second,
    // the first still gets an empty block, the second gets the files and the third gets nothing.
    for (uint32_t i = 0; i < count && !script.patchFiles.empty(); ++i) {
        if (!WriteUpdateArchive(script, i)) return false;
    }
    if (!script.Checkpoint()) return false;

    Heading(script, kBanner3, "   <!-- Post-patch actions -->");
    // The launcher path is relative to the install folder, so a test-realm patch puts its
    // subfolder in front, as in "QelTest\Emberfall Launcher.app".
    if (!script.commands.launcherPath.empty()) {
        script.Line("    <launch_on_shutdown path=\"" +
                    Esc(script.commands.testRealmFolder + script.commands.launcherPath) + "\" />");
    }
    script.Line("   </target>");
    // These close archive elements opened before this section, one more than the partial archive
    // count: a count of 2 writes three closing tags.
    for (uint32_t i = 0; i < script.partialArchiveCount + 1; ++i) script.Line("  </archive>");
    script.Line("");
    script.Line("</install>");
    return true;
}

// Returns true only when the extension differs, ignoring case, from the last one announced;
// otherwise the message is left untouched. Files sorted by extension therefore get one message per
// run of equal extensions. The text comes back already escaped, so callers must not escape it
// again.
bool MakeInstallProgressMessage(const std::string& extension, std::string* lastExtension,
                                const std::string& archiveName, std::string* message)
{
    if (String::CompareI(extension.c_str(), lastExtension->c_str()) == 0) return false;
    *lastExtension = extension;
    // The extension "qcf" looks up "MeaningOfExtensionQCF"; one without an entry in the
    // localization table falls back to the general wording.
    std::string key = "MeaningOfExtension" + ToUpper(extension);
    if (!GetLocalizationTable().HasSymbol(key)) key = "UnknownExtension";
    const std::string meaning = LocalizedFormat(("{" + key + "}").c_str());
    *message = XMLEscape(LocalizedFormat("{Installing%sInto%s}", meaning, Path::FindFileName(archiveName.c_str())));
    return true;
}
