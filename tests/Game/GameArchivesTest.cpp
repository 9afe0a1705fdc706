/*
 * Checks how the installer names archives and works out which locales a game has. Archive names
 * are interned in a fixed pool, so equal names share one pointer that can also travel as a number.
 * Locales come from the language archives when core.KEG exists, and otherwise from the settings
 * file in an older archive; the patch's own list is then held against them. Several answers are
 * cached after the first call, so the order of calls inside a test matters and some tests reset
 * the caches between cases.
 */
#include "Installer/Source/Game/GameArchives.h"

#include <cstring>

#include "GameFixture.h"
#include "Installer/Source/Game/PatchFiles.h"

namespace {

class GameArchives : public GameFixture {
protected:
    // A core-layout game with these locales installed (their lang archives).
    void CoreGame(const std::vector<std::string>& locales)
    {
        Keg("Data/core.KEG", {{"core.txt", "c"}});
        for (const std::string& locale : locales)
            Keg("Data/" + locale + "/lang-" + locale + ".KEG", {{"lang.txt", locale}});
    }

    // Copies only the slots in use, so that a list can be compared with a plain vector.
    static std::vector<std::string> Slots(const LocaleList& list)
    {
        std::vector<std::string> slots;
        for (uint32_t i = 0; i < list.Count(); ++i) slots.push_back(list.slot[i]);
        return slots;
    }
};

TEST_F(GameArchives, NamesTheUpdateArchivesAndReplacesTheLocaleMarker)
{
    EXPECT_EQ("Data\\enUS\\lang-enUS.KEG", ReplaceLocaleMarker("Data\\****\\lang-****.KEG", "enUS"));
    // Without a four-character code there is nothing to put in.
    EXPECT_EQ("Data\\****\\x.KEG", ReplaceLocaleMarker("Data\\****\\x.KEG", "en"));

    const struct {
        bool shared;
        int32_t index;
        const char* expected;
    } cases[] = {
        {true, 0, "Data\\update.KEG"},
        {true, 2, "Data\\update-3.KEG"},
        {false, 0, "Data\\enUS\\update-enUS.KEG"},
        {false, 1, "Data\\enUS\\update-enUS-2.KEG"},
    };
    for (const auto& c : cases) {
        const char* name = GetPatchArchiveName(c.shared, c.index, "enUS");
        ASSERT_NE(nullptr, name);
        EXPECT_STREQ(c.expected, name);
        // Compares the pointers themselves; two copies with equal text would fail.
        EXPECT_EQ(name, GetPatchArchiveName(c.shared, c.index, "enUS")) << "asked twice, pooled once";
    }
}

TEST_F(GameArchives, ThePoolKeepsEachNameOnceAndRefusesWhatDoesNotFit)
{
    const char* a = InternArchiveName("Data\\props.KEG");
    ASSERT_NE(nullptr, a);
    // Passes a separate string with the same text, so the pool has to recognize a name by its
    // characters and not by its address.
    EXPECT_EQ(a, InternArchiveName(std::string("Data\\props.KEG")));
    EXPECT_EQ(a, ArchiveNameFromUserValue(ArchiveNameToUserValue(a)));
    EXPECT_EQ(nullptr, ArchiveNameFromUserValue(0));
    // A number is accepted only if it leads to the start of a pooled name. One byte further is
    // still inside the pool but must give null.
    EXPECT_EQ(nullptr, ArchiveNameFromUserValue(ArchiveNameToUserValue(a) + 1)) << "inside a name";

    // 8192 bytes hold the first name (15 bytes) and then only what fits; a longer name is refused
    // whole, never stored cut.
    const uint32_t room = kArchiveNamePoolSize - 15;
    const std::string fits(room - 1, 'f');
    EXPECT_EQ(nullptr, InternArchiveName(std::string(room, 'x')));
    const char* b = InternArchiveName(fits);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(fits, b);
    // Even one character needs two bytes with its terminator, and none are left.
    EXPECT_EQ(nullptr, InternArchiveName("y"));
    EXPECT_EQ(a, InternArchiveName("Data\\props.KEG")) << "a pooled name is still found in a full pool";
}

TEST_F(GameArchives, TheFirstAnswerAboutTheLayoutIsKept)
{
    CoreGame({});
    EXPECT_TRUE(IsCoreArchivePresent(Folder()));
    // Asked before addon.KEG exists, so that false is the answer kept. The archive written next
    // must not change it.
    EXPECT_FALSE(IsAddOnInstalled(Folder()));
    Keg("Data/addon.KEG", {{"a", "a"}});
    // The test-realm folder has neither archive; the first answers stand.
    EXPECT_TRUE(IsCoreArchivePresent(Folder() + "QelTest\\"));
    EXPECT_FALSE(IsAddOnInstalled(Folder()));
}

TEST_F(GameArchives, TheLayoutIsFoundOneFolderUp)
{
    Keg("Data/core.KEG", {{"c", "c"}});
    Keg("Data/enUS/lang-enUS.KEG", {{"l", "l"}});
    temp_.MakeFolder("game/Emberfall");
    // This inner folder holds no Data, so the layout and the locales both have to be found in its
    // parent.
    const std::string inner = Folder() + "Emberfall\\";
    EXPECT_TRUE(IsCoreArchivePresent(inner));
    LocaleList list;
    ASSERT_EQ(kResultSuccess, SetLanguage(inner, &list).code);
    EXPECT_EQ((std::vector<std::string>{"base", "enUS"}), Slots(list));
}

TEST_F(GameArchives, ListsTheInstalledLocalesOfTheCoreLayoutInTableOrder)
{
    CoreGame({"deDE", "enUS"});
    LocaleList list;
    const OpResult result = SetLanguage(Folder(), &list);
    ASSERT_EQ(kResultSuccess, result.code) << result.message;
    // The archives were created with deDE first, so this order cannot come from the order of
    // creation.
    EXPECT_EQ((std::vector<std::string>{"base", "enUS", "deDE"}), Slots(list));

    // The single form checks the locale against the installed ones, and keeps the first it accepts.
    char locale[kLocaleCodeSize] = "frFR";
    // A refused locale must not be kept as the answer, or the deDE call below could not succeed.
    const OpResult missing = SetLanguage(Folder(), locale);
    EXPECT_EQ(kResultError, missing.code);
    EXPECT_EQ("Locale not installed: \"frFR\". Contact support. (SetLanguage)", missing.message);
    std::strcpy(locale, "deDE");
    EXPECT_EQ(kResultSuccess, SetLanguage(Folder(), locale).code);
    std::strcpy(locale, "frFR");
    // frFR is still not installed, yet the call succeeds: the kept deDE is written over the buffer
    // instead of the request being checked again.
    EXPECT_EQ(kResultSuccess, SetLanguage(Folder(), locale).code);
    EXPECT_STREQ("deDE", locale);
}

TEST_F(GameArchives, MoreLocalesThanSlotsIsAnErrorNotAnOverflow)
{
    // Twelve language codes and "base" would need thirteen slots of nine.
    std::vector<std::string> all(kLocaleTable + 1, kLocaleTable + kLocaleTableSize);
    CoreGame(all);
    LocaleList list;
    const OpResult result = SetLanguage(Folder(), &list);
    EXPECT_EQ(kResultError, result.code);
    EXPECT_NE(std::string::npos, result.message.find("at most 8")) << result.message;
    // On failure the list has to stay empty; a caller must not receive the locales that happened
    // to fit.
    EXPECT_EQ(0u, list.Count());
}

TEST_F(GameArchives, ReadsTheRegionCodeFromTheSettingsOfTheOlderLayout)
{
    const struct {
        const char* what;
        const char* ini;
        const char* code;  // empty: the region-code error
    } cases[] = {
        {"language and country", "[Game]\r\nLanguage=en\r\nCountry=US\r\n", "enUS"},
        {"any order, LF lines", "Country=DE\nName=x\nLanguage=de\n", "deDE"},
        {"three characters", "Language=eng\r\nCountry=US\r\n", ""},
        {"blanks around the equals sign", "Language = en\r\nCountry=US\r\n", ""},
        {"keys are case-sensitive", "language=en\r\nCountry=US\r\n", ""},
        {"only letters name a locale folder", "Language=..\r\nCountry=\\x\r\n", ""},
        {"country missing", "Language=en\r\n", ""},
    };
    for (const auto& c : cases) {
        Keg("Data/hud.KEG", {{"Qel.ini", c.ini}});
        // Filled with a value no case expects, so a failed read has to clear the buffer to pass:
        // the error rows compare it with the empty string.
        char code[kLocaleCodeSize] = "xxxx";
        const OpResult result = ReadRegionCode(Folder() + "Data\\hud.KEG", code);
        if (*c.code) {
            EXPECT_EQ(kResultSuccess, result.code) << c.what << ": " << result.message;
        } else {
            EXPECT_EQ(kResultError, result.code) << c.what;
            EXPECT_EQ("Could not parse region code of installed version. Contact support.", result.message) << c.what;
        }
        EXPECT_STREQ(c.code, code) << c.what;
    }

    char code[kLocaleCodeSize];
    const OpResult missing = ReadRegionCode(Folder() + "Data\\none.KEG", code);
    EXPECT_EQ(kResultError, missing.code);
    EXPECT_EQ("<CouldntOpenFile" + InGame("Data/none.KEG") + "> Contact support.", missing.message);
    // The archive now opens but lacks the settings file, which is a different failure from the
    // missing archive above.
    Keg("Data/hud.KEG", {{"other.txt", "x"}});
    EXPECT_EQ(kResultError, ReadRegionCode(Folder() + "Data\\hud.KEG", code).code) << "no Qel.ini";
}

TEST_F(GameArchives, TheOlderLayoutTakesItsLocaleFromTheSettingsArchive)
{
    // Without Qel.mfil the settings are in hud.KEG (here one folder up); with it in Boot.KEG, else
    // BootLocale.KEG.
    Keg("Data/hud.KEG", {{"Qel.ini", "Language=fr\r\nCountry=FR\r\n"}});
    temp_.MakeFolder("game/inner");
    LocaleList list;
    ASSERT_EQ(kResultSuccess, SetLanguage(Folder() + "inner\\", &list).code);
    // The older layout gives the one locale from the settings and no "base" entry, unlike the core
    // layout.
    EXPECT_EQ((std::vector<std::string>{"frFR"}), Slots(list));

    // Empties the caches, so the second half does not depend on answers from the first.
    ResetGameArchiveCaches();
    SetBootstrapPathHasMfil(true);
    Keg("Data/BootLocale.KEG", {{"Qel.ini", "Language=es\r\nCountry=MX\r\n"}});
    char locale[kLocaleCodeSize] = {};
    ASSERT_EQ(kResultSuccess, SetLanguage(Folder(), locale).code);
    EXPECT_STREQ("esMX", locale);
    // BootLocale.KEG is still there with esMX, so koKR shows that Boot.KEG is preferred when both
    // exist.
    Keg("Data/Boot.KEG", {{"Qel.ini", "Language=ko\r\nCountry=KR\r\n"}});
    ASSERT_EQ(kResultSuccess, SetLanguage(Folder(), locale).code) << "nothing kept without the core archive";
    EXPECT_STREQ("koKR", locale);
}

TEST_F(GameArchives, ThePatchServesEveryInstalledLocaleOrSaysWhichItLacks)
{
    const struct {
        const char* what;
        std::vector<const char*> patchLocales;
        // Value for ClosedBetaHackFlag. When set, an installed locale the patch has no data for is
        // dropped from the list instead of causing an error.
        bool closedBetaHack;
        std::vector<std::string> expected;
        const char* message;  // empty: success
    } cases[] = {
        {"a locale without data", {"base", "enUS"}, false, {}, "<PatchMissingDatadeDE> Contact support. (SetLanguage)"},
        {"dropped with the hack", {"base", "enUS"}, true, {"base", "enUS"}, ""},
        {"the hack drops neighbours too", {"deDE"}, true, {"deDE"}, ""},
        {"base alone serves all", {"base"}, false, {"base", "enUS", "deDE"}, ""},
        {"every locale", {"base", "enUS", "deDE", "frFR"}, false, {"base", "enUS", "deDE"}, ""},
    };
    CoreGame({"enUS", "deDE"});
    for (const auto& c : cases) {
        // Needed for each row: GetPatchLocales keeps its first answer, and without the reset every
        // later row would get the result of the first success.
        ResetGameArchiveCaches();
        ClosedBetaHackFlag = c.closedBetaHack;
        PatchFileMap files;
        // All locales are added under the same path, so this relies on the map keeping several
        // entries with one key. If later ones were lost, the first row would look like "base"
        // alone and succeed.
        for (const char* locale : c.patchLocales)
            files.emplace(std::string("a.txt"), PatchFile::Listed("a.ptc", 1, locale, false));
        LocaleList locales;
        const OpResult result = GetPatchLocales(Folder(), files, &locales);
        EXPECT_EQ(*c.message ? kResultError : kResultSuccess, result.code) << c.what;
        EXPECT_EQ(c.message, result.message) << c.what;
        EXPECT_EQ(c.expected, Slots(locales)) << c.what;
    }

    // The answer is kept: another map later gets the first list.
    PatchFileMap none;
    LocaleList again;
    EXPECT_EQ(kResultSuccess, GetPatchLocales(Folder(), none, &again).code);
    EXPECT_EQ((std::vector<std::string>{"base", "enUS", "deDE"}), Slots(again));
}

TEST_F(GameArchives, AnAddOnLocaleWithoutItsLanguageArchiveIsCorrupt)
{
    // The folder alone is enough for the locale to count as installed; esMX, which has no folder,
    // is not reported as corrupt below.
    temp_.MakeFolder("game/Data/ruRU");
    EXPECT_FALSE(IsAddOnLocaleDataCorrupt(Folder(), "ruRU")) << "no add-on";
    Keg("Data/addon.KEG", {{"a", "a"}});
    EXPECT_TRUE(IsAddOnLocaleDataCorrupt(Folder(), "ruRU"));
    EXPECT_FALSE(IsAddOnLocaleDataCorrupt(Folder(), "esMX")) << "locale not installed";
    Keg("Data/ruRU/addon-lang-ruRU.KEG", {{"a", "a"}});
    // The result changes from false to true and back as archives are added, so this check has to
    // look at the disk again on each call.
    EXPECT_FALSE(IsAddOnLocaleDataCorrupt(Folder(), "ruRU"));
}

}  // namespace
