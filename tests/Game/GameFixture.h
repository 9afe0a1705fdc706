// A game folder and a patch archive made by a test, with every kept answer of the patch support
// forgotten before and after.
//
//     class Scan : public GameFixture {};
//     TEST_F(Scan, ...) {
//         Keg("Data/core.KEG", {{"a.txt", "x"}});            // an archive of the installed game
//         OpenPatch({{"patch.lst", "a.txt;a.ptc\r\n"}});     // the patch's internal archive, opened
//         ... Folder() ...                                   // the install folder, internal form
//     }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Game/ArchiveScan.h"
#include "Installer/Source/Game/GameArchives.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Game/PatchCommands.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/TempDir.h"

class GameFixture : public ::testing::Test {
protected:
    void SetUp() override { Forget(); }
    void TearDown() override
    {
        patch_.clear();
        Forget();
    }

    // The install folder, internal form with a trailing "\".
    std::string Folder() const { return ToInternalPath(temp_.Join("game/")); }
    // A native path below the game folder.
    std::string InGame(const std::string& relative) const { return temp_.Join("game/" + relative); }

    // Makes an archive of the game (relative to its folder, "/" separators).
    void Keg(const std::string& relative, const std::vector<TarnwickTest::ArchiveEntry>& entries) const
    {
        const std::string::size_type slash = relative.rfind('/');
        if (slash != std::string::npos) temp_.MakeFolder("game/" + relative.substr(0, slash));
        std::string error;
        ASSERT_TRUE(TarnwickTest::MakeArchive(InGame(relative), entries, &error)) << error;
    }

    // Makes a patch archive and opens it at priority 1000 for the rest of the test.
    void OpenPatch(const std::vector<TarnwickTest::ArchiveEntry>& entries)
    {
        const std::string path = temp_.Join("patch" + std::to_string(patch_.size()) + ".keg");
        std::string error;
        ASSERT_TRUE(TarnwickTest::MakeArchive(path, entries, &error)) << error;
        patch_.push_back(std::make_unique<KEGArchive>());
        const OpResult opened = patch_.back()->Open(path, 1000);
        ASSERT_EQ(kResultSuccess, opened.code) << opened.message;
    }

    TarnwickTest::TempDir temp_;

private:
    static void Forget()
    {
        ResetGameArchiveCaches();
        SpareArchiveContents.clear();
        TestRealmPatchFlag = ClosedBetaHackFlag = IgnoreBackupKegFlag = FixFontsFlag = false;
        InstalledVersionText.clear();
        TargetVersionText.clear();
        SetBootstrapPathHasMfil(false);
        SetCommandLineOption(InstallerOption::ExternalPatchCmd, nullptr);
        SetCommandLineOption(InstallerOption::ForceIncremental, nullptr);
        SetDestinationPath("");
        GetLocalizationTable().Clear();
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Contact support.");
    }

    std::vector<std::unique_ptr<KEGArchive>> patch_;
};
