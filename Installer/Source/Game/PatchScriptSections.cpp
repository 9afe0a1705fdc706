// The generated installation script: its set-up, the removals, the patch archives it opens, and
// the script object's own lines.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Game/ArchiveScan.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Game/PatchScriptSections.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/NoFollow.h"
#include "Source/Packages/Kegfile/KFileSignature.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

using namespace Tarnwick;
using namespace ScriptPieces;

namespace {

// How deep the walk for left-over temporary files goes below the game folder.
constexpr int kLeftOverDepth = 15;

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
        const std::vector<std::string> journaled =
            CommitJournal::NamedPaths(CommitJournal::PathFor(script.installFolder));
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
        script.Line("  <archive origin=\"root\" channel=\"1\" path=\"" + Esc(partial) +
                    "\" signature=\"{PublicKey}\">");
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
            script.Line("      <repack input0=\"" + Esc(entry.first) + "\" to=\"" +
                        Esc(script.gameFolder + entry.first) + "\" size=\"" + Num(entry.second.spareSize) + "\" />");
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
