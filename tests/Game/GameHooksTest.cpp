/*
 * Checks that the engine's calls for the log entry title, the uninstall folder and the patch step
 * reach the game's hook table, and what they answer when no table is set. Each test writes its
 * input into globals (the version texts, the uninstall folder, the product symbol table), calls
 * the engine's function and compares the answer. These globals and the table outlive a test, so
 * the fixture clears them before and after each one.
 */
#include "Installer/Source/Game/GameHooks.h"

#include <gtest/gtest.h>

#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

// The engine's calls, answered by the game's hooks as the application installs them.
class GameHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        Forget();
        InstallerSetGameHooks(&GetGamePatchHooks());
    }
    void TearDown() override
    {
        InstallerSetGameHooks(nullptr);
        Forget();
    }
    static void Forget()
    {
        UninstallFolder.clear();
        InstalledVersionText.clear();
        TargetVersionText.clear();
        GetProductSymbolTable().Clear();
    }
};

TEST_F(GameHooks, TheLogEntryTitleNamesTheProductAndBothVersions)
{
    // An empty version still gets its span, as the first row shows. Without a ProductName the
    // title falls back to "Tarnwick Updater".
    const struct {
        const char* product;  // null: ProductData has no ProductName
        const char* installed;
        const char* target;
        const char* title;
    } cases[] = {
        {"Emberfall", "", "", "Emberfall (<span class=\"ver\"></span> - <span class=\"ver\"></span>)"},
        {"Emberfall", "1.12.0.0", "1.12.3 (6080)",
         "Emberfall (<span class=\"ver\">1.12.0.0</span> - <span class=\"ver\">1.12.3 (6080)</span>)"},
        {"Emberfall", "Universal", "2.0",
         "Emberfall (<span class=\"ver\">Universal</span> - <span class=\"ver\">2.0</span>)"},
        {nullptr, "1.0.0.1", "1.0.0.2",
         "Tarnwick Updater (<span class=\"ver\">1.0.0.1</span> - <span class=\"ver\">1.0.0.2</span>)"},
        // Texts from the data stay texts: no directive is taken from the name, no markup from a version.
        {"100%s Fun %n", "1.0", "<b>2.0</b> & \"more\"",
         "100%s Fun %n (<span class=\"ver\">1.0</span> - <span "
         "class=\"ver\">&lt;b&gt;2.0&lt;/b&gt; &amp; &quot;more&quot;</span>)"},
    };
    for (const auto& c : cases) {
        // Cleared for each row, or the row without a product would see the name set by the row
        // before it.
        GetProductSymbolTable().Clear();
        if (c.product != nullptr) {
            GetProductSymbolTable().SetSymbol("ProductName", c.product);
        }
        InstalledVersionText = c.installed;
        TargetVersionText = c.target;
        EXPECT_EQ(GetInstallLogEntryTitle(), c.title);
    }
}

TEST_F(GameHooks, TheUninstallFolderIsACopyOfWhatTheGeneratorFound)
{
    EXPECT_EQ(GetUninstallFolder(), "");
    UninstallFolder = "\\home\\u\\Games\\Emberfall\\";
    std::string folder = GetUninstallFolder();
    folder += "changed";
    EXPECT_EQ(GetUninstallFolder(), "\\home\\u\\Games\\Emberfall\\");
    GamePatchHook();
    EXPECT_EQ(UninstallFolder, "\\home\\u\\Games\\Emberfall\\");
}

// The engine's own tests run without the game: its calls then answer for no game at all.
TEST_F(GameHooks, WithoutTheGamesHooksTheCallsAnswerForNoGame)
{
    UninstallFolder = "\\home\\u\\Games\\Emberfall\\";
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    // Only the table is taken away. The folder and the product name stay set, so the empty answers
    // below come from the missing hooks and not from missing data.
    InstallerSetGameHooks(nullptr);
    EXPECT_EQ(GetUninstallFolder(), "");
    EXPECT_EQ(GetInstallLogEntryTitle(), "");
    // There is no result to compare: with no table set, the call simply has to return.
    GamePatchHook();
    InstallerSetGameHooks(&GetGamePatchHooks());
    EXPECT_EQ(GetUninstallFolder(), "\\home\\u\\Games\\Emberfall\\");
}

}  // namespace
