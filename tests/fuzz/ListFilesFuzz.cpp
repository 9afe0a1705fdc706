// The patch's list files (patch.lst, expansiononly.lst, revert.lst, hdfiles.lst, qeltest.lst,
// optional.lst, delete.lst), each taken from the input, read from an open archive in memory that
// also holds some patch data.
//
// Invariants:
//   - a list that reads leaves only paths that stay inside the game folder (relative, no "..", no
//     drive or colon, no control bytes) in what it fills;
//   - no list makes more entries than it has lines;
//   - reading the same lists again gives the same entries.
#include "FuzzSupport.h"

#include "Installer/Source/Game/PatchFiles.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/System/Contain/Contain.h"
#include "Streams/MemoryUnit.h"

#include <algorithm>

namespace {

// The position here is also the position in texts: ReadAll counts the lines of 0, 3, 4 and 6, and
// the loop that stores the lists may leave out 1, 4 and 5. Moving a name means changing those
// numbers too.
const char* const kLists[] = {"patch.lst",   "expansiononly.lst", "revert.lst", "hdfiles.lst",
                              "qeltest.lst", "optional.lst",      "delete.lst"};

struct Read {
    OpResult result;
    std::vector<std::string> entries;  // "list|path|what the entry holds"
};

bool Contained(const std::string& path)
{
    // The checker gets a C string, which ends at the first NUL: "a", NUL, "..\x" would be judged
    // as "a" alone. The search over the whole string refuses such a path.
    return Tarnwick::Contain::CheckRelativeName(path.c_str()) == Tarnwick::Contain::Refusal::None &&
           path.find('\0') == std::string::npos;
}

size_t Lines(const std::string& text)
{
    // An upper bound, since CR and LF both count: "a\r\nb" gives 3 for two lines. The added 1
    // covers a last line without a line end.
    return std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r') + 1;
}

template <typename Map>
void Describe(const char* list, const Map& map, std::vector<std::string>* out)
{
    for (const auto& entry : map) {
        FUZZ_CHECK(Contained(entry.first), "a listed path stays inside the game folder");
        out->push_back(std::string(list) + "|" + entry.first + "|" + entry.second.locale);
    }
}

// The containers start empty at each call, so they carry nothing from one read into the next.
// files goes through the readers in turn, patch.lst first, and the later ones are handed the map
// as the earlier ones left it.
Read ReadAll(bool core, const std::vector<std::string>& texts)
{
    Read read;
    PatchFileMap files;
    DiskFileMap diskFiles;
    UninstallerFileNames uninstallerNames;
    TestRealmFileMap testRealm;
    DeleteList deletes;
    read.result.Merge(ReadPatchList(core, &files));
    // Checked before another reader gets files, so the bound concerns patch.lst alone.
    FUZZ_CHECK(files.size() <= Lines(texts[0]), "patch.lst makes at most one entry per line");
    read.result.Merge(ReadExpansionOnlyList(&files));
    read.result.Merge(ReadRevertList(core, &files));
    read.result.Merge(ReadHardDiskFileList(core, &files, &diskFiles, &uninstallerNames));
    FUZZ_CHECK(diskFiles.size() <= Lines(texts[3]), "hdfiles.lst makes at most one entry per line");
    read.result.Merge(ReadQelTestList(core, &testRealm));
    FUZZ_CHECK(testRealm.size() <= Lines(texts[4]), "qeltest.lst makes at most one entry per line");
    read.result.Merge(ReadOptionalList(&files));
    read.result.Merge(ReadDeleteList(&deletes));
    FUZZ_CHECK(deletes.size() <= Lines(texts[6]), "delete.lst makes at most one entry per line");
    // files is described after the last list, so its entries show the combined result. Each flag
    // that is set adds its letter after the size: size 5 with deleteMarker and onDisk ends in
    // "5dh".
    for (const auto& entry : files) {
        FUZZ_CHECK(Contained(entry.first), "a listed path stays inside the game folder");
        const PatchFile& f = entry.second;
        read.entries.push_back("files|" + entry.first + "|" + f.patchName + "|" + f.locale + "|" +
                               std::to_string(f.size) + (f.deleteMarker ? "d" : "") + (f.revert ? "r" : "") +
                               (f.onDisk ? "h" : "") + (f.optionalOnDisk ? "o" : "") + (f.uninstallerFile ? "u" : "") +
                               (f.runOnce ? "q" : ""));
    }
    Describe("disk", diskFiles, &read.entries);
    Describe("test", testRealm, &read.entries);
    for (const std::string& path : deletes) {
        FUZZ_CHECK(Contained(path), "a deleted path stays inside the game folder");
        read.entries.push_back("delete|" + path);
    }
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    const bool core = in.Byte() & 1;
    std::vector<std::string> texts;
    for (size_t i = 0; i < 7; ++i) texts.push_back(i == 0 ? in.Sized(8192) : in.Sized(2048));

    StreamsTest::MemoryUnit* unit = StreamsTest::MemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    FUZZ_CHECK(KFileCreateArchiveUnit(unit, "patch", 1000, 0, &archive), "the patch archive is made in memory");
    // Drops this function's own reference; the archive is used further on, so it must hold one
    // itself. The list readers are handed no archive, so this one has to stay open until both
    // reads are done.
    IOUnit::Release(unit);
    const std::vector<std::pair<std::string, std::string>> files{
        {"a.ptc", "12345"}, {"Data\\b.ptc", "123"}, {"u.ptc", "1"}};
    for (size_t i = 0; i < 7 + files.size(); ++i) {
        const std::string& name = i < 7 ? std::string(kLists[i]) : files[i - 7].first;
        const std::string& bytes = i < 7 ? texts[i] : files[i - 7].second;
        // The three lists named here are absent when their text is empty, while an empty patch.lst
        // is still stored, as a file of no bytes.
        if (i < 7 && bytes.empty() && (i == 1 || i == 4 || i == 5)) continue;  // an optional list left out
        KFileFileHandle file = nullptr;
        FUZZ_CHECK(KFileCreateFile(archive, name.c_str(), bytes.size(), 0, &file), "a list is stored");
        if (!bytes.empty()) KFileWriteFile(file, bytes.data(), uint32_t(bytes.size()));
        KFileCloseFile(file);
    }

    const Read first = ReadAll(core, texts);
    const Read second = ReadAll(core, texts);
    FUZZ_CHECK(first.result.code == second.result.code && first.entries == second.entries,
               "reading the lists again gives the same entries");
    KFileCloseArchive(archive);
    return 0;
}
