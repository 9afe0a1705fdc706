/*
 * Checks the settings that the installer keeps for the whole process: command-line options,
 * start-up paths, the window title and the random number generator. All of them are reached
 * through free functions over shared state, so a value set in one test is still there in the next.
 * The tests that set options, paths or symbols therefore empty them again at their end, and the
 * first one relies on no option having been set before it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

TEST(OptionStoreTest, OptionsReadEmptyUntilGivenAndKeepTheLastValue)
{
    // Listed in the order of the InstallerOption values, because the loop uses the same index for
    // both. A new option needs its name at the matching place here.
    const char* const names[] = {"path",
                                 "conditions",
                                 "errors",
                                 "nondestructive",
                                 "forceincremental",
                                 "externalpatchcmd",
                                 "externallocalizationxml",
                                 "externalproductdataxml",
                                 "weaksignaturecheck",
                                 "destination",
                                 "skippostlaunch",
                                 "nopatchnotes"};
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        const InstallerOption option = static_cast<InstallerOption>(i);
        EXPECT_STREQ(GetCommandLineOptionName(option), names[i]);
        EXPECT_EQ(GetCommandLineOption(option), "") << names[i];
        EXPECT_FALSE(IsCommandLineOptionSet(option)) << names[i];
    }

    SetCommandLineOption(InstallerOption::Destination, "/Games/One");
    // The second value replaces the first; the two are not joined, and the first does not win.
    SetCommandLineOption(InstallerOption::Destination, "/Games/Two");
    EXPECT_EQ(GetCommandLineOption(InstallerOption::Destination), "/Games/Two");
    EXPECT_TRUE(IsCommandLineOptionSet(InstallerOption::Destination));
    EXPECT_FALSE(IsCommandLineOptionSet(InstallerOption::Path));

    // Writes the same slot as the Path option, so reading that option returns it.
    SetPathOption("/Applications/Emberfall Updater.app");
    EXPECT_EQ(GetCommandLineOption(InstallerOption::Path), "/Applications/Emberfall Updater.app");

    // A null pointer and an empty text both unset an option, so one given with an empty value
    // cannot be told from one never given.
    SetCommandLineOption(InstallerOption::Destination, nullptr);
    SetCommandLineOption(InstallerOption::Path, "");
    EXPECT_FALSE(IsCommandLineOptionSet(InstallerOption::Destination));
    EXPECT_FALSE(IsCommandLineOptionSet(InstallerOption::Path));
}

TEST(OptionStoreTest, StartUpPathsAndTheLaunchAtQuitPath)
{
    // The destination and bootstrap paths come back exactly as given, backslashes included. Only
    // the launch path below is turned into slash form.
    SetDestinationPath("\\Games\\Emberfall\\");
    SetBootstrapPath("\\Downloads\\");
    SetApplicationFolder("/Downloads/");
    SetBootstrapPathHasMfil(true);
    SetLaunchOnShutdownPath("\\Games\\Emberfall\\Emberfall Launcher.app");
    EXPECT_EQ(GetDestinationPath(), "\\Games\\Emberfall\\");
    EXPECT_EQ(GetBootstrapPath(), "\\Downloads\\");
    EXPECT_EQ(GetApplicationFolder(), "/Downloads/");
    EXPECT_TRUE(BootstrapPathHasMfil());
    EXPECT_EQ(GetLaunchOnShutdownPath(), "/Games/Emberfall/Emberfall Launcher.app");

    // These values outlive the test, so they are put back to empty for whatever runs next.
    SetDestinationPath("");
    SetBootstrapPath("");
    SetApplicationFolder("");
    SetBootstrapPathHasMfil(false);
    SetLaunchOnShutdownPath("");
}

TEST(OptionStoreTest, WindowTitlePrefersTheOverrideTitle)
{
    ProductSymbolTable& product = GetProductSymbolTable();
    // Symbols left in the shared table would decide the title, so it is emptied before the
    // built-in title is checked.
    product.Clear();
    EXPECT_EQ(GetWindowTitle(), "Tarnwick Updater");
    product.SetSymbol("ProductName", "Emberfall");
    EXPECT_EQ(GetWindowTitle(), "Emberfall");
    // The override wins although ProductName is still set, and its braces come back untouched: the
    // title is not expanded.
    product.SetSymbol("OverrideTitle", "Emberfall {ProductName} Patch");
    EXPECT_EQ(GetWindowTitle(), "Emberfall {ProductName} Patch");
    product.Clear();
}

TEST(InstallerRandomTest, TwoStepsOfTheGeneratorPerNumber)
{
    // Exact numbers pin the sequence for seed 0, so a change to the generator shows even if its
    // output still looks random.
    InstallerSeedRandom(0);
    EXPECT_EQ(InstallerRandom(), 0x0000D3DCu);
    EXPECT_EQ(InstallerRandom(), 0xA704D665u);

    // Reseeding repeats the sequence; different seeds give different names.
    InstallerSeedRandom(77);
    const uint32_t first = InstallerRandom();
    InstallerSeedRandom(77);
    EXPECT_EQ(InstallerRandom(), first);
    std::set<uint32_t> seen;
    // A set drops duplicates, so a size of 1,000 means that no number came twice. The seed is
    // fixed, so the outcome is the same on every run.
    for (int i = 0; i < 1000; ++i) seen.insert(InstallerRandom());
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
