#include "Installer/Source/Game/GameHooks.h"

#include <gtest/gtest.h>

#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

class GameHooks : public ::testing::Test {
protected:
    void SetUp() override {
        UninstallFolder.clear();
        InstalledVersionText.clear();
        TargetVersionText.clear();
        GetProductSymbolTable().Clear();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(GameHooks, TheLogEntryTitleNamesTheProductAndBothVersions) {
    const struct {
        const char* product;  // null: ProductData has no ProductName
        const char* installed;
        const char* target;
        const char* title;
    } cases[] = {
        {"Emberfall", "", "", "Emberfall (<span class=\"ver\"></span> - <span class=\"ver\"></span>)"},
        {"Emberfall", "1.12.0.0", "1.12.3 (6080)",
         "Emberfall (<span class=\"ver\">1.12.0.0</span> - <span class=\"ver\">1.12.3 (6080)</span>)"},
        {"Emberfall", "Universal", "2.0", "Emberfall (<span class=\"ver\">Universal</span> - <span class=\"ver\">2.0</span>)"},
        {nullptr, "1.0.0.1", "1.0.0.2",
         "Tarnwick Updater (<span class=\"ver\">1.0.0.1</span> - <span class=\"ver\">1.0.0.2</span>)"},
        // Texts from the data stay texts: no directive is taken from the name, no markup from a version.
        {"100%s Fun %n", "1.0", "<b>2.0</b> & \"more\"",
         "100%s Fun %n (<span class=\"ver\">1.0</span> - <span "
         "class=\"ver\">&lt;b&gt;2.0&lt;/b&gt; &amp; &quot;more&quot;</span>)"},
    };
    for (const auto& c : cases) {
        GetProductSymbolTable().Clear();
        if (c.product != nullptr) {
            GetProductSymbolTable().SetSymbol("ProductName", c.product);
        }
        InstalledVersionText = c.installed;
        TargetVersionText = c.target;
        EXPECT_EQ(GetInstallLogEntryTitle(), c.title);
    }
}

TEST_F(GameHooks, TheUninstallFolderIsACopyOfWhatTheGeneratorFound) {
    EXPECT_EQ(GetUninstallFolder(), "");
    UninstallFolder = "\\home\\u\\Games\\Emberfall\\";
    std::string folder = GetUninstallFolder();
    folder += "changed";
    EXPECT_EQ(GetUninstallFolder(), "\\home\\u\\Games\\Emberfall\\");
    GamePatchHook();
    EXPECT_EQ(UninstallFolder, "\\home\\u\\Games\\Emberfall\\");
}

}  // namespace
