#include "Installer/Source/Game/PatchFiles.h"

#include <cstring>
#include <functional>

#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TextReader.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const
{
    return Tarnwick::String::CompareI(a.c_str(), b.c_str()) < 0;
}

namespace {

// Path::FindExtension of the text, found from its end: the map compares every key it passes, and a
// scan from the front would read each whole path twice for every comparison.
const char* ExtensionOf(const std::string& path)
{
    const char* text = path.c_str();
    const size_t end = std::strlen(text);
    for (size_t i = end; i > 0; --i) {
        if (text[i - 1] == '.') return text + i;
        if (Tarnwick::String::IsSeparator(text[i - 1])) break;
    }
    return text + end;
}

}  // namespace

bool PatchFileLess::operator()(const std::string& a, const std::string& b) const
{
    const int byExtension = Tarnwick::String::CompareI(ExtensionOf(a), ExtensionOf(b));
    if (byExtension != 0) return byExtension < 0;
    return Tarnwick::String::CompareI(a.c_str(), b.c_str()) < 0;
}

void SetLocale(char slot[kLocaleCodeSize], const std::string& locale)
{
    std::memset(slot, 0, kLocaleCodeSize);
    std::memcpy(slot, locale.data(), std::min<std::size_t>(locale.size(), kLocaleCodeSize - 1));
}

PatchFile PatchFile::Listed(const std::string& patchName, uint32_t size, const std::string& locale, bool runOnce)
{
    PatchFile file;
    file.patchName = patchName;
    file.size = size;
    SetLocale(file.locale, locale);
    file.runOnce = runOnce;
    return file;
}

PatchFile PatchFile::DeleteMarker(const std::string& locale)
{
    PatchFile file;
    SetLocale(file.locale, locale);
    file.located = true;
    file.deleteMarker = true;
    return file;
}

PatchFile PatchFile::CarriedOver(const char* sourceArchive, uint32_t size, const std::string& locale)
{
    PatchFile file;
    file.sourceArchive = sourceArchive;
    file.size = size;
    SetLocale(file.locale, locale);
    file.located = true;
    file.fromUpdateArchive = true;
    return file;
}

namespace {

// The first entry of the range (of one path's entries) that passes the test, else end().
template <typename Map, typename Test>
typename Map::iterator FindInRange(Map& map, std::pair<typename Map::iterator, typename Map::iterator> range, Test test)
{
    for (auto it = range.first; it != range.second; ++it) {
        if (test(it->second)) return it;
    }
    return map.end();
}

// The map's equal range of the path, tried first at a guess: the lists name their paths mostly in
// the map's order, so the entry after the last one found is most often the start of the next range
// wanted, which two or three comparisons confirm where a search from the root makes two dozen.
template <typename Map>
std::pair<typename Map::iterator, typename Map::iterator> EqualRangeFrom(Map& map, typename Map::iterator guess,
                                                                         const std::string& path)
{
    const auto less = map.key_comp();
    if (guess == map.end() || less(guess->first, path) || less(path, guess->first) ||
        (guess != map.begin() && !less(std::prev(guess)->first, path)))
        return map.equal_range(path);
    auto last = std::next(guess);
    while (last != map.end() && !less(path, last->first)) ++last;
    return {guess, last};
}

template <typename Map>
typename Map::iterator FindEntry(Map& map, const std::string& path, const char* locale, bool useLocale)
{
    return FindInRange(map, map.equal_range(path), [&](const typename Map::mapped_type& value) {
        return !useLocale || Tarnwick::String::CompareI(value.locale, locale ? locale : "") == 0;
    });
}

// Reads a list file from the open archives and hands each line of two characters or more to the
// callback with its line number (from 1). A callback result above 2 ends the walk. A list that cannot
// be read gives the read's result, or success when the list is optional.
OpResult ReadList(const char* listName, bool required,
                  const std::function<OpResult(const std::string& line, uint32_t lineNumber)>& onLine)
{
    Tarnwick::ByteArray bytes;
    OpResult result = KEGFile::ReadWholeFileFromAnyArchive(listName, &bytes);
    if (result.code > kResultWarning) return required ? result : OpResult();
    TextReader reader;
    reader.SetOwnedBuffer(std::move(bytes));
    for (uint32_t lineNumber = 1; !reader.AtEnd(); ++lineNumber) {
        const std::string line = reader.ReadLine();
        if (line.size() < 2) continue;
        result.Merge(onLine(line, lineNumber));
        if (result.code > kResultWarning) return result;
    }
    return result;
}

// Paths of the lists end up as paths under the game folder (the script deletes, copies and patches
// them there), so anything that could lead out of it is refused, naming the line.
OpResult CheckListPath(const char* listName, uint32_t lineNumber, const std::string& path)
{
    const Tarnwick::Contain::Refusal why = Tarnwick::Contain::CheckRelativeName(path.c_str());
    if (why == Tarnwick::Contain::Refusal::None && path.find('\0') == std::string::npos) return OpResult();
    return OpResult(kResultError,
                    PlainFormat("%s, line %u: the path \"%s\" is refused: %s.", listName, lineNumber, path,
                                Tarnwick::Contain::RefusalText(why == Tarnwick::Contain::Refusal::None
                                                                   ? Tarnwick::Contain::Refusal::ControlByte
                                                                   : why)));
}

// The size of the patch data in the open archives; 0 when it is not there.
uint32_t PatchDataSize(const std::string& name)
{
    KEGFile file;
    if (file.OpenFromAnyArchive(name).code >= kResultWarning) return 0;
    uint32_t size = 0;
    if (file.GetFileSize(&size).code > kResultInformation) return 0;
    return size;
}

// A line of hdfiles.lst or qeltest.lst: its path, checked, goes into the map with the locale of
// field 1 (with the core flag). The path and the entry are handed back.
OpResult AddDiskFileLine(const char* listName, uint32_t lineNumber, const std::string& line, bool core,
                         DiskFileMap* map, std::string* path, DiskFileEntry* entry)
{
    *path = GetField(line, ';', 0);
    OpResult checked = CheckListPath(listName, lineNumber, *path);
    if (checked.code != kResultSuccess) return checked;
    if (core) SetLocale(entry->locale, GetField(line, ';', 1));
    map->emplace_hint(map->end(), *path, *entry);  // in order mostly, as in ReadPatchList
    return checked;
}

// Sets the flag on every loose file of the patch whose path equals the name.
void MarkLooseFiles(PatchFileMap* files, const std::string& name, bool PatchFile::*flag)
{
    const auto range = files->equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.onDisk) it->second.*flag = true;
    }
}

}  // namespace

PatchFileMap::iterator FindPatchFile(PatchFileMap& map, const std::string& path, const char* locale, bool useLocale)
{
    return FindEntry(map, path, locale, useLocale);
}

DiskFileMap::iterator FindDiskFileEntry(DiskFileMap& map, const std::string& path, const char* locale, bool useLocale)
{
    return FindEntry(map, path, locale, useLocale);
}

OpResult LocateInstalledGame(std::string* installFolder, std::string* uninstallFolder, bool testRealm)
{
    std::string folder = GetBootstrapPath();
    if (Tarnwick::File::Exists(ToNativePath(folder + "Emberfall.app").c_str()) == 0) {
        if (BootstrapPathHasMfil())
            folder = ReadPathFromRegistry("Emberfall Trial", "InstallPath", 1);
        else
            folder = ReadPathFromRegistryKey(GetProductSymbolTable().Substitute("{BaseInstallRegistryKey}"), 4);
    }
    if (folder.empty())
        return OpResult(kResultError, LocalizedFormat("{File%sNotFound} {ContactTechSupport}", "Emberfall.app"));
    folder = EnsureTrailingChar(ToInternalPath(folder), '\\');
    if (testRealm) folder += "QelTest\\";
    SetDestinationPath(folder);
    *installFolder = folder;

    // The test realm is a copy of the game beside the live one; the registry's uninstaller belongs to
    // the live game, which a test-realm patch must leave alone.
    std::string uninstall;
    if (!testRealm)
        uninstall = ReadPathFromRegistryKey(GetProductSymbolTable().Substitute("{BaseUninstallRegistryKey}"), 4);
    if (!uninstall.empty()) uninstall = FolderOfPath(uninstall);
    *uninstallFolder = uninstall;
    return OpResult();
}

OpResult ReadPatchList(bool core, PatchFileMap* files)
{
    static const char kList[] = "patch.lst";
    const bool listedLocale = core || BootstrapPathHasMfil();
    return ReadList(kList, true, [&](const std::string& line, uint32_t lineNumber) {
        const std::string path = GetField(line, ';', 0);
        if (path.size() >= 2 && path[1] == ':') {
            if (path[0] != 'D') return OpResult();
            const std::string marked = path.substr(2);
            OpResult checked = CheckListPath(kList, lineNumber, marked);
            if (checked.code == kResultSuccess)
                files->emplace_hint(files->end(), marked,
                                    PatchFile::DeleteMarker(core ? GetField(line, ';', 1) : std::string()));
            return checked;
        }
        OpResult checked = CheckListPath(kList, lineNumber, path);
        if (checked.code != kResultSuccess) return checked;
        const std::string patchName = GetField(line, ';', 1);
        // The lists come in order mostly: a hint at the end makes such an entry's place free to find,
        // and any other still goes after the entries of its path.
        files->emplace_hint(files->end(), path,
                            PatchFile::Listed(patchName, PatchDataSize(patchName),
                                              listedLocale ? GetField(line, ';', 2) : std::string(),
                                              Tarnwick::String::CompareI(path.c_str(), "QCF\\RunOnce.qcf") == 0));
        return OpResult();
    });
}

OpResult ReadExpansionOnlyList(PatchFileMap* files)
{
    return ReadList("expansiononly.lst", false, [&](const std::string& line, uint32_t) {
        files->erase(line);
        return OpResult();
    });
}

OpResult ReadRevertList(bool core, PatchFileMap* files)
{
    return ReadList("revert.lst", true, [&](const std::string& line, uint32_t) {
        const std::string locale = GetField(line, ';', 1);
        const auto it = FindPatchFile(*files, GetField(line, ';', 0), locale.c_str(), core);
        if (it != files->end()) it->second.revert = true;
        return OpResult();
    });
}

OpResult ReadHardDiskFileList(bool core, PatchFileMap* files, DiskFileMap* diskFiles,
                              UninstallerFileNames* uninstallerNames)
{
    static const char kList[] = "hdfiles.lst";
    PatchFileMap::iterator guess = files->begin();
    OpResult result = ReadList(kList, true, [&](const std::string& line, uint32_t lineNumber) {
        std::string path;
        DiskFileEntry entry;
        OpResult added = AddDiskFileLine(kList, lineNumber, line, core, diskFiles, &path, &entry);
        if (added.code != kResultSuccess) return added;
        // With locales, the loose file is the patch file of exactly that locale.
        const auto range = EqualRangeFrom(*files, guess, path);
        guess = range.second;
        const auto it = FindInRange(
            *files, range, [&](const PatchFile& file) { return !core || std::strcmp(file.locale, entry.locale) == 0; });
        if (it != files->end()) it->second.onDisk = true;
        return OpResult();
    });
    if (result.code > kResultWarning) return result;
    uninstallerNames->insert("Uninstall.exe");
    uninstallerNames->insert("UninstallLocalization.xml");
    for (const std::string& name : *uninstallerNames) MarkLooseFiles(files, name, &PatchFile::uninstallerFile);
    return result;
}

OpResult ReadQelTestList(bool core, TestRealmFileMap* testRealmFiles)
{
    static const char kList[] = "qeltest.lst";
    return ReadList(kList, false, [&](const std::string& line, uint32_t lineNumber) {
        std::string path;
        DiskFileEntry entry;
        return AddDiskFileLine(kList, lineNumber, line, core, testRealmFiles, &path, &entry);
    });
}

OpResult ReadOptionalList(PatchFileMap* files)
{
    return ReadList("optional.lst", false, [&](const std::string& line, uint32_t) {
        MarkLooseFiles(files, line, &PatchFile::optionalOnDisk);
        return OpResult();
    });
}

OpResult ReadDeleteList(DeleteList* list)
{
    static const char kList[] = "delete.lst";
    return ReadList(kList, true, [&](const std::string& line, uint32_t lineNumber) {
        OpResult checked = CheckListPath(kList, lineNumber, line);
        if (checked.code == kResultSuccess) list->insert(line);
        return checked;
    });
}
