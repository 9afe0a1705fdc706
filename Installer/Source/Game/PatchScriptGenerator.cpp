/*
 * Builds the installation script in one run: it locates the game, reads the patch's lists, scans
 * the installed archives, then writes the sections in order. A single PatchScript carries
 * everything between the steps, and its result gathers their outcomes; a code above kResultWarning
 * ends the run. The order is fixed by the data: locales come from the patch files, the scans need
 * the locales, and the disk section leaves lines behind for the archive section. Only a fully
 * written and closed script is handed to the engine.
 */
#include "Installer/Source/Game/PatchScriptGenerator.h"

#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Game/ArchiveScan.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/TemporaryData.h"

OpResult GeneratePatchFileList(const KEGArchive& internalArchive, int32_t /*candidatePosition*/)
{
    PatchScript script;
    script.internalArchiveName = internalArchive.GetName();

    // The installed game and what patch.cmd says of it; when the check fails there, the test-realm
    // copy may be what the patch is for.
    OpResult& result = script.result;
    result.Merge(LocateInstalledGame(&script.installFolder, &UninstallFolder, false));
    if (result.code > kResultWarning) return result;
    result.Merge(ReadPatchCommands(script.installFolder, &script.commands));
    if (result.code > kResultWarning) {
        // Kept apart from result, so that when the second attempt fails too, the caller gets the
        // first failure.
        OpResult second;
        std::string testRealmFolder;
        second.Merge(LocateInstalledGame(&testRealmFolder, &UninstallFolder, true));
        PatchCommands commands;
        if (second.code <= kResultWarning) second.Merge(ReadPatchCommands(testRealmFolder, &commands));
        if (second.code > kResultWarning || !TestRealmPatchFlag) return result;
        // Assigned, not merged: the first failure is replaced, and the checks below judge the
        // test-realm copy alone.
        result = second;
        script.installFolder = testRealmFolder;
        script.commands = commands;
        // The test realm's copy has no uninstaller of its own.
        UninstallFolder.clear();
    }

    // Has to follow the possible switch of folder above. With no test-realm folder in the
    // commands, gameFolder equals installFolder.
    script.gameFolder = script.installFolder + script.commands.testRealmFolder;
    script.core = IsCoreArchivePresent(script.installFolder);
    script.addOn = IsAddOnInstalled(script.installFolder);
    if (script.core && TestRealmPatchFlag) script.primaryLocation = false;

    // The list files; the optional ones may be missing.
    OpResult lists;
    // The lists share one result, and each later list is read only while it holds no failure. They
    // fill the same patchFiles map, so the locale step has to wait for them all.
    lists.Merge(ReadPatchList(script.core, &script.patchFiles));
    if (lists.code <= kResultWarning && !script.addOn) ReadExpansionOnlyList(&script.patchFiles);
    if (lists.code <= kResultWarning) lists.Merge(ReadRevertList(script.core, &script.patchFiles));
    if (lists.code <= kResultWarning) {
        lists.Merge(ReadHardDiskFileList(script.core, &script.patchFiles, &script.diskFiles, &script.uninstallerNames));
    }
    if (lists.code <= kResultWarning) lists.Merge(ReadQelTestList(script.core, &script.testRealmFiles));
    if (lists.code <= kResultWarning) ReadOptionalList(&script.patchFiles);
    result.Merge(lists);
    if (result.code > kResultWarning) return result;

    result.Merge(GetPatchLocales(script.installFolder, script.patchFiles, &script.locales));
    if (result.code > kResultWarning) return result;

    // Where each file lives today: per locale in the core layout, else once over every archive.
    const uint32_t count = script.locales.Count();
    // In the single scan an empty locale name stands in for the slots.
    if (BootstrapPathHasMfil() || script.core) {
        for (uint32_t i = 0; i < count; ++i) {
            result.Merge(ScanInstalledArchives(script.locales.slot[i], script.installFolder, &script.patchFiles,
                                               script.commands.patchIndex, script.commands.universal,
                                               &script.primaryLocation));
            if (result.code > kResultWarning) return result;
        }
    } else {
        result.Merge(ScanInstalledArchives("", script.installFolder, &script.patchFiles, script.commands.patchIndex,
                                           script.commands.universal, &script.primaryLocation));
        if (result.code > kResultWarning) return result;
    }

    // This fills spareUsable, which decides whether PatchFromSpare opens a locale's spare. The
    // flags start false and stay so for the base slot, and for all slots when backups are ignored.
    if (!IgnoreBackupKegFlag) {
        for (uint32_t i = 0; i < count; ++i) {
            const char* slot = script.locales.slot[i];
            if (std::string(slot) == "base") continue;
            result.Merge(CheckSpareArchive(script.installFolder + SpareArchiveName(script.core, slot), slot,
                                           script.core, &script.spareUsable[i], &script.diskFiles,
                                           &script.testRealmFiles));
            if (result.code > kResultWarning) return result;
        }
    }

    const std::string scriptPath = GetTemporaryDataFolder() + "InstallerFileList.xml";
    BufferedFileWriter writer;
    result.Merge(writer.Create(scriptPath));
    if (result.code > kResultWarning) return result;
    // Until this is set, Line drops its text. The writer is local to this function, so the pointer
    // must not be used after it returns.
    script.writer = &writer;

    WriteScriptSetup(script);
    // Must come before the removals are written, since they walk this list. The check below also
    // catches write failures from the setup, which returns nothing itself.
    result.Merge(ReadDeleteList(&script.deleteList));
    if (result.code > kResultWarning) {
        // The writer's own closing result is not merged here, so the caller sees the failure that
        // stopped the run.
        writer.Close();
        return result;
    }
    WriteRemovalAndPatchArchives(script);
    // When the disk section stops, the archive section is not started.
    if (!WriteDiskFileSection(script) || !WriteArchiveSection(script)) {
        writer.Close();
        return result;
    }
    // A failure while closing counts as well, and then the engine's script path is left alone.
    result.Merge(writer.Close());
    // The run loads this script and no other: a file of the same name that the patch unpacked into
    // a language folder would otherwise be found first.
    if (result.code <= kResultWarning) GetInstallerEngine().SetScriptPath(ToNativePath(scriptPath));
    return result;
}
