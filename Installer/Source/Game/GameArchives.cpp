/*
 * Answers which archives an installation has and which locales a patch has to serve, and keeps the
 * archive names the scan and the script refer to. The core archive's presence picks between two
 * layouts: with it, locales are found by their lang archives; without it, the single locale is
 * read from a settings file inside an archive. Answers are cached for the process without regard
 * to the folder they were asked for, so ResetGameArchiveCaches has to run before another
 * installation is examined. The reset also empties the name pool, which invalidates names and user
 * values handed out before.
 */
#include "Installer/Source/Game/GameArchives.h"

#include <cctype>
#include <cstring>
#include <set>

#include "Installer/Source/Game/PatchCommands.h"
#include "Installer/Source/Game/PatchFiles.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Installer/Source/Runtime/TextReader.h"
#include "Source/System/File/File.h"

// "base" must stay first: SetLanguage puts it in slot 0 itself and starts its search at index 1.
const char* const kLocaleTable[kLocaleTableSize] = {"base", "enUS", "koKR", "enGB", "frFR", "deDE", "esES",
                                                    "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX"};

// The scan adds the row's index to the archive's priority, so reordering rows changes which
// archive wins. The second path is the same archive one folder up, and **** stands for the locale
// in both.
const DataArchiveRow kDataArchiveTable[kDataArchiveCount] = {
    {"Data\\props.KEG", "..\\Data\\props.KEG", true, true, false, false, false},
    {"Data\\images.KEG", "..\\Data\\images.KEG", true, true, false, false, false},
    {"Data\\ground.KEG", "..\\Data\\ground.KEG", true, true, false, false, false},
    {"Data\\audio.KEG", "..\\Data\\audio.KEG", true, true, false, false, false},
    {"Data\\meshes.KEG", "..\\Data\\meshes.KEG", true, true, false, false, false},
    {"Data\\extra.KEG", "..\\Data\\extra.KEG", true, true, false, false, false},
    {"Data\\typefaces.KEG", "..\\Data\\typefaces.KEG", true, true, false, false, true},
    {"Data\\hud.KEG", "..\\Data\\hud.KEG", true, true, false, false, false},
    {"Data\\voice.KEG", "..\\Data\\voice.KEG", true, true, false, false, false},
    {"Data\\tables.KEG", "..\\Data\\tables.KEG", true, true, false, false, false},
    {"Data\\addonloc.KEG", "..\\Data\\addonloc.KEG", false, true, false, false, false},
    {"Data\\addon.KEG", "..\\Data\\addon.KEG", false, true, true, false, false},
    {"Data\\core.KEG", "..\\Data\\core.KEG", true, false, true, false, false},
    {"Data\\****\\lang-****.KEG", "..\\Data\\****\\lang-****.KEG", true, false, true, true, true},
    {"Data\\****\\voice-****.KEG", "..\\Data\\****\\voice-****.KEG", true, false, true, true, false},
    {"Data\\****\\addon-lang-****.KEG", "..\\Data\\****\\addon-lang-****.KEG", false, false, true, true, false},
    {"Data\\****\\addon-voice-****.KEG", "..\\Data\\****\\addon-voice-****.KEG", false, false, true, true, false},
};

// The rows one folder up come first and so rank below those in the install folder. In the numbered
// names the %d is filled in before the **** is replaced.
const UpdateArchiveRow kUpdateArchiveTable[kUpdateArchiveCount] = {
    {"..\\Data\\update.KEG", "..\\Data\\update-%d.KEG", true, true, false, true},
    {"..\\Data\\****\\update-****.KEG", "..\\Data\\****\\update-****-%d.KEG", false, true, true, true},
    {"Data\\update.KEG", "Data\\update-%d.KEG", true, true, false, false},
    {"Data\\****\\update-****.KEG", "Data\\****\\update-****-%d.KEG", false, true, true, false},
};

const char* const kFontFiles[kFontFileCount] = {"Fonts\\FONTA1.TTF", "Fonts\\FONTA2.TTF", "Fonts\\FONTA3.TTF",
                                                "Fonts\\FONTA4.TTF", "Fonts\\FONTA5.ttf"};

namespace {

// The kept answers. Each is worked out once; the generator's second, test-realm attempt sees the
// first answers.
struct Caches {
    int core = -1;  // -1: not asked yet
    int addOn = -1;
    bool haveList = false;
    LocaleList list;
    OpResult listResult;
    // Filled only in the layout with the core archive; a region code read from a settings archive
    // is not kept here.
    char single[kLocaleCodeSize] = {};  // empty: none kept
    bool havePatchLocales = false;
    LocaleList patchLocales;
    OpResult patchLocalesResult;
};

Caches& GetCaches()
{
    static Caches caches;
    return caches;
}

// The names lie one after another, each with its NUL, and used counts both. Names are not moved or
// removed singly, so a pointer into the pool holds until the reset.
struct NamePool {
    char bytes[kArchiveNamePoolSize];
    uint32_t used = 0;
};

NamePool& GetPool()
{
    static NamePool pool;
    return pool;
}

bool IsFile(const std::string& internalPath) { return Tarnwick::File::FileExists(ToNativePath(internalPath).c_str()); }

// Tests the length alone, so "base" passes as well.
bool IsLocaleCode(const char* locale) { return locale && std::strlen(locale) == 4; }

// Whether the file (relative to the install folder) is there, or else one folder up: the game may
// keep its data beside its parent folder.
bool IsInFolderOrOneUp(const std::string& folder, const std::string& relative)
{
    return IsFile(folder + relative) || IsFile(folder + "..\\" + relative);
}

std::string LangArchive(const char* locale) { return PlainFormat("Data\\%1$s\\lang-%1$s.KEG", locale); }

}  // namespace

uint32_t LocaleList::Count() const
{
    // Counts up to the first empty slot, so the list must have no gaps; the bound is tested first,
    // which lets a full list do without an empty slot at its end.
    uint32_t count = 0;
    while (count < kLocaleSlotCount && slot[count][0] != '\0') ++count;
    return count;
}

std::string ReplaceLocaleMarker(const std::string& pattern, const char* locale)
{
    std::string result = pattern;
    // Without a four-character locale the pattern comes back with its markers still in it.
    if (!IsLocaleCode(locale)) return result;
    // The code is as long as the marker, so the search resumes right behind it: with "enUS",
    // "Data\****\lang-****.KEG" becomes "Data\enUS\lang-enUS.KEG".
    for (std::string::size_type at = result.find("****"); at != std::string::npos; at = result.find("****", at + 4))
        result.replace(at, 4, locale, 4);
    return result;
}

const char* InternArchiveName(const std::string& name)
{
    NamePool& pool = GetPool();
    // Steps from name to name by length plus NUL. "Data\hud.KEG" as the first name takes 12
    // characters and the NUL, so the next name starts at offset 13. A name already present is
    // returned as it is and uses no further space.
    for (uint32_t at = 0; at < pool.used; at += uint32_t(std::strlen(pool.bytes + at)) + 1) {
        if (name == pool.bytes + at) return pool.bytes + at;
    }
    // A name holding a NUL would read back as a shorter one.
    if (name.find('\0') != std::string::npos || name.size() + 1 > kArchiveNamePoolSize - pool.used) return nullptr;
    char* copy = pool.bytes + pool.used;
    std::memcpy(copy, name.c_str(), name.size() + 1);
    pool.used += uint32_t(name.size()) + 1;
    return copy;
}

uint32_t ArchiveNameToUserValue(const char* internedName)
{
    const NamePool& pool = GetPool();
    if (!internedName || internedName < pool.bytes || internedName >= pool.bytes + pool.used) return 0;
    // The offset is shifted by one so that 0 can mean "no name": the name at offset 13 has the
    // user value 14.
    return uint32_t(internedName - pool.bytes) + 1;
}

const char* ArchiveNameFromUserValue(uint32_t userValue)
{
    const NamePool& pool = GetPool();
    if (userValue == 0 || userValue > pool.used) return nullptr;
    const uint32_t at = userValue - 1;
    // Accepts only the start of a name, which is offset 0 or a byte that follows a NUL. The value
    // 14 passes if a NUL is at offset 12; the value 5 would point into the middle of
    // "Data\hud.KEG" and gives null.
    if (at > 0 && pool.bytes[at - 1] != '\0') return nullptr;
    return pool.bytes + at;
}

const char* GetPatchArchiveName(bool shared, int32_t patchIndex, const char* locale)
{
    // The archive number is the index plus one, and number 1 is written without a figure: index 0
    // gives update.KEG, index 1 gives update-2.KEG. The result is null when the pool has no room
    // for the name.
    std::string name;
    if (shared)
        name = patchIndex == 0 ? std::string("Data\\update.KEG") : PlainFormat("Data\\update-%d.KEG", patchIndex + 1);
    else if (patchIndex == 0)
        name = PlainFormat("Data\\%1$s\\update-%1$s.KEG", locale);
    else
        name = PlainFormat("Data\\%1$s\\update-%1$s-%2$d.KEG", locale, patchIndex + 1);
    return InternArchiveName(name);
}

bool IsCoreArchivePresent(const std::string& installFolder)
{
    Caches& caches = GetCaches();
    // The folder matters only on the first call; until the reset, later calls get the same answer
    // for any folder.
    if (caches.core < 0) caches.core = IsInFolderOrOneUp(installFolder, "Data\\core.KEG") ? 1 : 0;
    return caches.core == 1;
}

bool IsAddOnInstalled(const std::string& installFolder)
{
    Caches& caches = GetCaches();
    if (caches.addOn < 0) caches.addOn = IsInFolderOrOneUp(installFolder, "Data\\addon.KEG") ? 1 : 0;
    return caches.addOn == 1;
}

bool IsAddOnLocaleDataCorrupt(const std::string& installFolder, const char* locale)
{
    // Looks only in the install folder itself, not one folder up, and is not cached. A locale
    // whose folder is missing does not count as corrupt.
    const std::string localeFolder = PlainFormat("%sData\\%s", installFolder, locale);
    return Tarnwick::File::DirectoryExists(ToNativePath(localeFolder).c_str()) &&
           IsFile(installFolder + "Data\\addon.KEG") &&
           !IsFile(PlainFormat("%s\\addon-lang-%s.KEG", localeFolder, locale));
}

OpResult SetLanguage(const std::string& installFolder, LocaleList* installed)
{
    Caches& caches = GetCaches();
    if (!caches.haveList) {
        LocaleList list;
        OpResult result;
        if (IsCoreArchivePresent(installFolder)) {
            std::memcpy(list.slot[0], "base", kLocaleCodeSize);
            // Slot 0 is taken by "base", so the installed locales are entered from slot 1.
            uint32_t count = 1;
            // "base" holds slot 0 already; a lang archive of its own would only scan it twice.
            for (uint32_t i = 1; i < kLocaleTableSize && result.code <= kResultWarning; ++i) {
                if (!IsInFolderOrOneUp(installFolder, LangArchive(kLocaleTable[i]))) continue;
                // Checked before the copy, which would otherwise write past the last slot. The
                // list is emptied so that no caller works with part of the locales.
                if (count == kLocaleSlotCount) {
                    result = OpResult(kResultError,
                                      LocalizedFormat("More than %d locales are installed; a patch serves at most %d. "
                                                      "{ContactTechSupport} (SetLanguage)",
                                                      int(kLocaleSlotCount - 1), int(kLocaleSlotCount - 1)));
                    list = LocaleList();
                    break;
                }
                std::memcpy(list.slot[count++], kLocaleTable[i], kLocaleCodeSize);
            }
        } else {
            // Without the core archive there is one locale at most. If reading it fails the buffer
            // is still zeroed, and the list comes out empty.
            char locale[kLocaleCodeSize] = {};
            result = SetLanguage(installFolder, locale);
            std::memcpy(list.slot[0], locale, kLocaleCodeSize);
        }
        // The failure is cached together with the list, so a repeated call returns the same error
        // without looking at the disk again.
        caches.list = list;
        caches.listResult = result;
        caches.haveList = true;
    }
    *installed = caches.list;
    return caches.listResult;
}

OpResult SetLanguage(const std::string& installFolder, char locale[kLocaleCodeSize])
{
    Caches& caches = GetCaches();
    // Once a locale has been kept, it overwrites whatever the caller passed in, with no new check.
    if (caches.single[0] != '\0') {
        std::memcpy(locale, caches.single, kLocaleCodeSize);
        return OpResult();
    }
    if (IsCoreArchivePresent(installFolder)) {
        // In this layout the buffer is input: the caller names the locale and it is only checked.
        // The terminator is forced because the length test reads up to a NUL.
        locale[kLocaleCodeSize - 1] = '\0';
        if (!IsLocaleCode(locale) || !IsInFolderOrOneUp(installFolder, LangArchive(locale)))
            return OpResult(kResultError,
                            LocalizedFormat("Locale not installed: \"%s\". {ContactTechSupport} (SetLanguage)",
                                            std::string(locale)));
        std::memcpy(caches.single, locale, kLocaleCodeSize);
        return OpResult();
    }
    // In the other layout the buffer is output, filled from the settings archive. The second
    // candidate is not tested here; if it is missing too, ReadRegionCode reports the error with
    // its path.
    std::string settings;
    if (BootstrapPathHasMfil()) {
        settings = installFolder + "Data\\Boot.KEG";
        if (!IsFile(settings)) settings = installFolder + "Data\\BootLocale.KEG";
    } else {
        settings = installFolder + "Data\\hud.KEG";
        if (!IsFile(settings)) settings = installFolder + "..\\Data\\hud.KEG";
    }
    return ReadRegionCode(settings, locale);
}

OpResult ReadRegionCode(const std::string& archivePath, char code[kLocaleCodeSize])
{
    // Zeroed first, so the code is empty after a failed open or read, and the bytes behind the
    // four letters end the string.
    std::memset(code, 0, kLocaleCodeSize);
    KEGArchive archive;
    if (archive.Open(ToNativePath(archivePath), 1000).code > kResultWarning)
        return OpResult(kResultError, WithFileCause(LocalizedFormat("{CouldntOpenFile%s} {ContactTechSupport}",
                                                                    ToNativePath(archivePath)),
                                                    KFileGetLastFileError()));
    OpResult result;
    Tarnwick::ByteArray bytes;
    result.Merge(KEGFile::ReadWholeFile("Qel.ini", archive.GetHandle(), &bytes));
    if (result.code > kResultWarning) return result;

    enum : uint32_t { kLanguage = 1, kCountry = 2 };
    static const KeywordTable::Entry kKeys[] = {{"Language", kLanguage}, {"Country", kCountry}, {nullptr, 0}};
    static const KeywordTable keys(kKeys);
    TextReader reader;
    reader.SetBuffer(bytes.data, bytes.size);
    while (!reader.AtEnd()) {
        const std::string line = reader.ReadLine();
        uint32_t key = 0;
        if (!keys.Lookup(GetField(line, '=', 0), &key)) continue;
        const std::string value = GetField(line, '=', 1);
        // The code names folders and archives of the game; only letters can do that safely.
        if (value.size() != 2 || !std::isalpha(static_cast<unsigned char>(value[0])) ||
            !std::isalpha(static_cast<unsigned char>(value[1])))
            continue;
        // Each key fills its own half, so the order of the lines does not matter: "Country=US" and
        // "Language=en" give "enUS". If a key is repeated, the last valid line counts.
        std::memcpy(code + (key == kLanguage ? 0 : 2), value.data(), 2);
    }
    // One half alone is no code; the buffer is cleared so that a lone "en" cannot get into a path.
    if (code[0] == '\0' || code[1] == '\0' || code[2] == '\0' || code[3] == '\0') {
        std::memset(code, 0, kLocaleCodeSize);
        return OpResult(kResultError,
                        LocalizedFormat("Could not parse region code of installed version. {ContactTechSupport}"));
    }
    return result;
}

OpResult SelectPatchLocales(const std::string& installFolder, const PatchFileMap& files)
{
    Caches& caches = GetCaches();
    // The first call decides: a later call with other files gets the kept answer until the reset.
    if (caches.havePatchLocales) return caches.patchLocalesResult;

    LocaleList list;
    OpResult result;
    if (!IsCoreArchivePresent(installFolder)) {
        result = SetLanguage(installFolder, list.slot[0]);
    } else {
        result.Merge(SetLanguage(installFolder, &list));
        if (result.code <= kResultWarning) {
            std::set<std::string> present;
            for (const auto& entry : files) present.insert(entry.second.locale);
            // A patch with nothing but "base" files applies to every installed locale, so the list
            // stays whole. An empty file map does not meet this test, and each slot then counts as
            // missing from the patch.
            if (!(present.size() == 1 && *present.begin() == "base")) {
                uint32_t at = 0;
                while (at < kLocaleSlotCount && list.slot[at][0] != '\0') {
                    if (present.count(list.slot[at])) {
                        ++at;
                        continue;
                    }
                    // Normally the first installed locale without files in the patch fails the
                    // selection and empties the list; with the flag set, that locale is dropped
                    // from it.
                    if (!ClosedBetaHackFlag) {
                        result = OpResult(kResultError,
                                          LocalizedFormat("{PatchMissingData%s} {ContactTechSupport} (SetLanguage)",
                                                          std::string(list.slot[at])));
                        list = LocaleList();
                        break;
                    }
                    // Moves the later slots down one, and at stays put because the next locale now
                    // stands there. With files for base and deDE, the list base, enUS, deDE
                    // becomes base, deDE.
                    for (uint32_t later = at; later + 1 < kLocaleSlotCount; ++later)
                        std::memcpy(list.slot[later], list.slot[later + 1], kLocaleCodeSize);
                    // The last slot still holds its old content after the move and has to be
                    // emptied, or a full list would end in a duplicate.
                    std::memset(list.slot[kLocaleSlotCount - 1], 0, kLocaleCodeSize);
                }
            }
        }
    }
    caches.patchLocales = list;
    caches.patchLocalesResult = result;
    caches.havePatchLocales = true;
    return result;
}

OpResult GetPatchLocales(const std::string& installFolder, const PatchFileMap& files, LocaleList* locales)
{
    // Runs for its effect on the cache, from which the list is then copied, whether or not the
    // selection succeeded.
    const OpResult result = SelectPatchLocales(installFolder, files);
    *locales = GetCaches().patchLocales;
    return result;
}

void ResetGameArchiveCaches()
{
    GetCaches() = Caches();
    // The bytes stay but will be overwritten by the next names, so an old user value may then
    // yield a different archive's name.
    GetPool().used = 0;
}
