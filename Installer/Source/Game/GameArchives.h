// What the patch support knows of the installed game's data: the names and layout of its KEG
// archives, the update archives that patches write, the locale codes, which locales are installed
// and which of them a patch must serve.
//
// The game comes in two layouts. The older one splits its data by content (props, images, audio,
// ...); the newer one is built around "Data\core.KEG", with one folder per locale inside "Data"
// holding that locale's archives. In archive path patterns "****" stands for the locale code.
//
// Paths here are in internal form ("\" separators); an install folder ends in "\". The answers about
// the installed game are worked out at the first call and kept until exit (the second, test-realm
// attempt of the generator sees the first answers).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"

struct PatchFile;
struct PatchFileLess;
using PatchFileMap = std::multimap<std::string, PatchFile, PatchFileLess>;

// ---- Locales

// A locale code is four characters; a slot holds the code and its terminator.
constexpr uint32_t kLocaleCodeSize = 5;
// "base" (data of no locale) and the twelve language codes, in table order.
constexpr uint32_t kLocaleTableSize = 13;
extern const char* const kLocaleTable[kLocaleTableSize];

// The locales a patch serves: nine slots, "base" among them. The list ends at the first empty slot
// or after the ninth.
constexpr uint32_t kLocaleSlotCount = 9;
struct LocaleList {
    char slot[kLocaleSlotCount][kLocaleCodeSize] = {};

    // The number of slots before the first empty one.
    uint32_t Count() const;
};

// The pattern with every "****" overwritten by the locale's four characters. A locale that is not
// four characters long leaves the pattern as it is.
std::string ReplaceLocaleMarker(const std::string& pattern, const char* locale);

// ---- Archive tables

// One row of the data-archive table; its position gives the archive's priority, 10000 + row.
struct DataArchiveRow {
    const char* path;           // relative to the install folder, "****" for the locale in per-locale rows
    const char* alternatePath;  // the same one folder up ("..\Data\...")
    bool required;
    bool withoutCore;  // used by the older layout
    bool withCore;     // used by the core layout
    bool perLocale;
    bool fonts;  // holds the font files that FixFonts zeroes
};
constexpr uint32_t kDataArchiveCount = 17;
constexpr int32_t kDataArchivePriority = 10000;
extern const DataArchiveRow kDataArchiveTable[kDataArchiveCount];

// One row of the update-archive table (priorities 20000 + row).
struct UpdateArchiveRow {
    const char* plainName;
    const char* numberedName;  // a "%d" for 2 to 9
    bool withoutCore;
    bool withCore;
    bool perLocale;
    bool skippedAtPrimaryLocation;  // only looked at when the data lies one folder up
};
constexpr uint32_t kUpdateArchiveCount = 4;
constexpr int32_t kUpdateArchivePriority = 20000;
extern const UpdateArchiveRow kUpdateArchiveTable[kUpdateArchiveCount];

// The font files that FixFonts zeroes, in the order it tries them.
constexpr uint32_t kFontFileCount = 5;
extern const char* const kFontFiles[kFontFileCount];

// ---- Archive names

// The pool of archive names that outlive the archives they name: 8192 bytes of consecutive
// terminated strings, never removed.
constexpr uint32_t kArchiveNamePoolSize = 8192;

// The pooled copy of the name: the earlier copy of an equal name (exact comparison) when there is
// one, else a new copy. Null when the name does not fit in what is left of the pool: a name is
// never stored cut, so two names never share a copy by accident.
const char* InternArchiveName(const std::string& name);

// The archive library keeps a 32-bit user value per archive; a pooled name travels in it as its
// position in the pool plus one (0 stays "no name").
uint32_t ArchiveNameToUserValue(const char* internedName);
// The pooled name for a user value; null for 0 and for anything that is not the start of a pooled
// name.
const char* ArchiveNameFromUserValue(uint32_t userValue);

// The update archive a patch writes, pooled: shared with index 0 "Data\update.KEG", with index n
// "Data\update-<n+1>.KEG"; per locale "Data\<loc>\update-<loc>.KEG" and
// "Data\<loc>\update-<loc>-<n+1>.KEG". Null when the pool is full.
const char* GetPatchArchiveName(bool shared, int32_t patchIndex, const char* locale);

// ---- The installed game

// Whether "Data\core.KEG" is a file in the folder, or one folder up. The first answer is kept:
// later calls return it whatever folder they pass.
bool IsCoreArchivePresent(const std::string& installFolder);
// The same for "Data\addon.KEG", with its own kept answer.
bool IsAddOnInstalled(const std::string& installFolder);
// Whether the locale's folder in "Data" exists and "Data\addon.KEG" is a file while the locale's
// "addon-lang-<loc>.KEG" is missing from that folder. Not kept.
bool IsAddOnLocaleDataCorrupt(const std::string& installFolder, const char* locale);

// The installed locales. With the core archive: "base" in slot 0, then every code of the locale
// table whose "lang-<loc>.KEG" is there (in the folder or one folder up), in table order; a list
// that would pass nine slots is an error. Without it: the one locale of the single form. The list
// and the result of the first call are kept.
OpResult SetLanguage(const std::string& installFolder, LocaleList* installed);

// The installed locale, single form. locale holds the locale to check on entry (core layout) and
// the answer on return. With the core archive the locale must have its "lang-<loc>.KEG"; it is kept
// and every later call answers it. Without it the locale is the region code of the game's settings
// (ReadRegionCode) and nothing is kept.
OpResult SetLanguage(const std::string& installFolder, char locale[kLocaleCodeSize]);

// The region code from "Qel.ini" in the archive: its "Language" and "Country" values, two letters
// each, make the four characters. The archive is opened at priority 1000 and closed again.
OpResult ReadRegionCode(const std::string& archivePath, char code[kLocaleCodeSize]);

// The locales the patch must serve, worked out at the first call and kept: the installed locales,
// less nothing when every file of the patch is "base"; otherwise each installed locale the patch has
// no file for is an error ("{PatchMissingData%s}"), or is dropped when ClosedBetaHack was given.
OpResult SelectPatchLocales(const std::string& installFolder, const PatchFileMap& files);
// SelectPatchLocales, then a copy of the kept list into locales and its result.
OpResult GetPatchLocales(const std::string& installFolder, const PatchFileMap& files, LocaleList* locales);

// Forgets every kept answer of this file and empties the name pool. Only for tests, which inspect
// several games in one process.
void ResetGameArchiveCaches();
