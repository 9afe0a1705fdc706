// A sample game and a signed patch for it, made with the test fixtures' archive writer and key, and
// the updater run on them trusting that key: the demonstration of the README and the end-to-end
// tests of the window.
//
//     sample_updater make <folder>                the game in <folder>/Game, the patch beside it,
//                                                 a copy of the game as it was in <folder>/before
//     sample_updater run <folder> [options]       the updater on it (its window, or the terminal)
//     sample_updater verify <folder> patched|unchanged
//                                                 compares the game byte for byte with what the
//                                                 patch makes of it, or with the copy made before
//
// The run keeps every system folder (home, registry emulation, caches) inside <folder>/sandbox.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/App/Window/Updater.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "tests/fixtures/ArchiveBuilder.h"
#include "tests/fixtures/PatchRecords.h"
#include "tests/fixtures/RedirectedFolders.h"
#include "tests/fixtures/SignedArchive.h"

namespace fs = std::filesystem;

namespace {

// Each line is a key, a run of spaces, then the text shown for it. The table sits inside an XML
// element, so an ampersand has to be written as "&amp;"; a bare one would make the document
// ill-formed. A key with "%s" in it has a text with as many "%s": "Installing%sInto%s" goes with
// "Installing %s into %s...", so change both together.
const char kLocalization[] = "<localization>\n"
                             "Installer                Emberfall Updater\n"
                             "UnableToStartUp          The updater could not start.\n"
                             "OK                       &amp;OK\n"
                             "Cancel                   &amp;Stop\n"
                             "Install                  &amp;Install\n"
                             "ErrorReading%s           Error reading %s.\n"
                             "PreparingToInstall       Preparing to install...\n"
                             "CleaningUp               Cleaning up...\n"
                             "InstallSuccessful        Emberfall is up to date.\n"
                             "InstallFailed            Emberfall could not be updated.\n"
                             "InstalledWithWarnings    Emberfall was updated, with warnings.\n"
                             "ConflictWarning          Before the update:\n"
                             "FilesMayBeLeftBehind     Some files may be left behind.\n"
                             "Installing%s             Installing %s...\n"
                             "Installing%sInto%s       Installing %s into %s...\n"
                             "UnknownExtension         data\n"
                             "</localization>\n";
const char kProductData[] = "<product_data>\nProductName Emberfall\nProductLocaleCode enUS\n</product_data>\n";
const char kNotes[] =
    "<html><head><title>Emberfall 1.2</title></head><body style=\"font-family: sans-serif\">"
    "<h2>Emberfall 1.2</h2><ul><li>A new theme for the main menu.</li><li>The old readme is gone.</li>"
    "<li>Faster loading of the eastern lands.</li></ul>"
    "<p>More at <a href=\"https://example.org/emberfall/1.2\">example.org</a>.</p></body></html>";
// The two archive names serve twice: Make writes them into patch.lst, and Verify looks the same
// names up in Data/update.KEG. The menu's name is also its entry in the old Data/core.KEG.
const char kThemeName[] = "Sound\\theme.ogg";
const char kMenuName[] = "Interface\\menu.img";
// Both menus must stay arrays. Make takes their lengths as sizeof minus one for the ending zero,
// 20 bytes for the old and 53 for the new; with pointers, sizeof would give the size of a pointer.
const char kOldMenu[] = "the main menu of 1.1";
const char kNewMenu[] = "the main menu of 1.2, brighter and with the new theme";

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool Write(const std::string& path, const std::string& bytes)
{
    // Lets callers name nested paths such as Emberfall.app/Contents/Info.plist in a new folder. A
    // folder that cannot be created throws here; it does not come back as false.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// False means the file could not be opened, and then *bytes is left as it was. An empty file gives
// true and an empty string.
bool Read(const std::string& path, std::string* bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream out;
    out << file.rdbuf();
    *bytes = out.str();
    return true;
}

// The new theme: bytes that do not compress, enough of them that the install takes a moment (time
// for a person, or a test, to press Stop).
std::string Theme(size_t mebibytes)
{
    // The seed is fixed and the standard fixes this generator's output, so the same size gives the
    // same theme on every machine.
    std::mt19937_64 random(12345);
    std::string bytes(mebibytes * 1024 * 1024, '\0');
    // A mebibyte is a multiple of 8, so the loop fills the string to its end: 48 MiB take 6291456
    // draws. A size of 0 makes no draw and gives an empty theme.
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t value = random();
        // Shifts put the lowest byte first whatever the machine's own byte order: a value of
        // 0x0102 is stored as 02 01 and six zeros.
        for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(value >> (8 * b));
    }
    return bytes;
}

// Gives the exit code 1, so that a caller can report and leave in one return statement.
int Fail(const std::string& text)
{
    std::fprintf(stderr, "sample_updater: %s\n", text.c_str());
    return 1;
}

// The order matters: the old game is written first, then copied to "before", and only then does
// the patch go into Game. The copy therefore holds no patch, and Verify can use it as the starting
// state.
int Make(const std::string& folder, size_t mebibytes)
{
    // Everything in the folder goes, including the sandbox and the results of earlier runs, so it
    // must not be a folder with anything else worth keeping.
    fs::remove_all(folder);
    const std::string game = Join(folder, "Game");
    std::string error;
    bool ok = Write(Join(game, "Emberfall.app/Contents/Info.plist"),
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "  <key>CFBundleName</key>\n  <string>Emberfall</string>\n"
                    "  <key>CFBundleVersion</key>\n  <string>1.1</string>\n</dict>\n</plist>\n");
    // Once one write has failed, the "ok &&" skips the later ones, and the single check below
    // reports it.
    ok = ok && Write(Join(game, "Emberfall.exe"), "the game, version 1.1");
    ok = ok && Write(Join(game, "Old.txt"), "the readme of 1.1, which the patch removes");
    if (!ok) return Fail("cannot write the game in " + game);
    // Paths on disk use "/", names inside the archives use "\\". Verify expects these three
    // archives to come through the patch byte for byte, since the new menu and theme are looked
    // for in Data/update.KEG.
    const std::vector<std::pair<std::string, std::vector<TarnwickTest::ArchiveEntry>>> archives = {
        {"Data/core.KEG", {{kMenuName, kOldMenu}, {"Misc\\keep.dat", "kept as it is"}}},
        {"Data/enUS/lang-enUS.KEG", {{"Locale\\strings.tbl", "the texts of 1.1"}}},
        {"Data/enUS/voice-enUS.KEG", {{"Voice\\hello.ogg", "hello"}}},
    };
    for (const auto& archive : archives) {
        fs::create_directories(fs::path(Join(game, archive.first)).parent_path());
        if (!TarnwickTest::MakeArchive(Join(game, archive.first), archive.second, &error)) return Fail(error);
    }
    // A copy of the game as it is before the patch.
    fs::copy(game, Join(folder, "before"), fs::copy_options::recursive);

    // The menu is patched by a difference against the old one; the theme is new.
    std::string difference;
    if (!TarnwickTest::MakeDifference(kOldMenu, kNewMenu, &difference, &error)) return Fail(error);
    const std::string theme = Theme(mebibytes);
    // The lists and the entries have to agree: the patch.lst line
    // "Interface\\menu.img;menu.ptc;base" names the entry menu.ptc further down. The menu's record
    // carries the checksum and length of the old menu along with the difference; the theme has no
    // old file, so those are 0 and its record holds the whole theme. Verify relies on delete.lst
    // removing Old.txt and on Patch.html ending up in the game folder.
    const std::vector<TarnwickTest::ArchiveEntry> patch = {
        {"InstallCD\\Unpack\\Localization.xml", kLocalization},
        {"InstallCD\\Unpack\\ProductData.xml", kProductData},
        {"patch.cmd", "PatchVersion 1.2\r\n"},
        {"patch.lst", std::string(kMenuName) + ";menu.ptc;base\r\n" + kThemeName + ";theme.ogg;base\r\n"},
        {"revert.lst", ""},
        {"hdfiles.lst", ""},
        {"delete.lst", "Old.txt\r\n"},
        {"menu.ptc", TarnwickTest::PatchRecord(2, TarnwickTest::Crc32(kOldMenu), sizeof kOldMenu - 1,
                                               sizeof kNewMenu - 1, difference)},
        {"theme.ogg", TarnwickTest::PatchRecord(1, 0, 0, static_cast<uint32_t>(theme.size()), theme)},
        {"Patch.html", kNotes},
    };
    const std::string archive = Join(game, "qel-patch.KEG");
    if (!TarnwickTest::MakeArchive(archive, patch, &error)) return Fail(error);
    // The script opens the patch with its signature checked, the text "ARCHIVE" signed with it.
    const std::string key = TarnwickTest::SignArchiveFile(archive, "ARCHIVE");
    // Run is started as a separate process, so the key has to be kept on disk for it. An empty key
    // means that signing failed.
    if (key.empty() || !Write(Join(folder, "key.txt"), key)) return Fail("cannot sign " + archive);
    // Kept outside Game, where Verify reads it as the expected bytes without counting it as a file
    // of the game.
    if (!Write(Join(folder, "theme.ogg"), theme)) return Fail("cannot write the expected theme");
    std::printf("%s\n", game.c_str());
    return 0;
}

int Run(const std::string& folder, const std::vector<std::string>& options)
{
    std::string key;
    if (!Read(Join(folder, "key.txt"), &key)) return Fail("no sample in " + folder + ": run make first");
    // This object and the redirected folders below are named locals so that they last until
    // UpdaterMain has returned; unnamed temporaries would be gone at the end of their own
    // statements.
    TarnwickTest::DefaultKeyForTest useKey(key);
    // An absolute path keeps its meaning even if the working directory changes during the run.
    const std::string sandbox = fs::absolute(Join(folder, "sandbox")).string();
    fs::create_directories(sandbox);
    TarnwickTest::RedirectedFolders folders(sandbox);
    // The first element stands where a program's name would be, and the caller's options follow
    // the game's path.
    std::vector<std::string> arguments = {"updater", "--path",
                                          fs::absolute(Join(folder, "Game/Emberfall.app")).string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return UpdaterMain(arguments);
}

// Every file below the folder with its bytes, by relative path.
std::map<std::string, std::string> Tree(const std::string& folder)
{
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map, since the iterator below would throw on it.
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Only regular files count, so an empty folder left behind or missing is no difference.
        if (!entry.is_regular_file()) continue;
        std::string bytes;
        Read(entry.path().string(), &bytes);
        files[fs::relative(entry.path(), folder).string()] = bytes;
    }
    return files;
}

bool ArchivedFile(const std::string& archivePath, const char* name, std::string* bytes)
{
    KFileArchiveHandle archive = nullptr;
    if (!KFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return false;
    KFileFileHandle file = nullptr;
    // From here on there is no early return, so the archive is closed whether or not the file was
    // found in it.
    bool ok = KFileOpenFileEx(archive, name, 0, &file) == 1;
    if (ok) {
        bytes->assign(KFileGetFileSize(file), '\0');
        uint32_t got = 0;
        // A read that gives fewer bytes than the file's size counts as a failure, so a cut-off
        // file is not compared as if it were whole.
        ok = KFileReadFile(file, &(*bytes)[0], static_cast<uint32_t>(bytes->size()), &got) && got == bytes->size();
        KFileCloseFile(file);
    }
    KFileCloseArchive(archive);
    return ok;
}

// Turns the "before" tree into the one the game should now have, then compares the two in both
// directions. The result is 0 when they match and 1 otherwise.
int Verify(const std::string& folder, const std::string& how)
{
    std::map<std::string, std::string> expected = Tree(Join(folder, "before"));
    std::map<std::string, std::string> found = Tree(Join(folder, "Game"));
    // Make added the patch after the copy, so it would show up as left over. Erasing a name that
    // is not there does nothing, so this holds whether or not the patch is still in the folder.
    found.erase("qel-patch.KEG");
    if (how == "patched") {
        expected.erase("Old.txt");
        expected["Patch.html"] = kNotes;
        std::string theme;
        std::string wanted;
        if (!Read(Join(folder, "theme.ogg"), &wanted)) return Fail("no sample in " + folder);
        std::string menu;
        const std::string update = Join(folder, "Game/Data/update.KEG");
        if (!ArchivedFile(update, kThemeName, &theme) || theme != wanted)
            return Fail("Data/update.KEG does not hold the new theme as the patch has it");
        if (!ArchivedFile(update, kMenuName, &menu) || menu != kNewMenu)
            return Fail("Data/update.KEG does not hold the patched menu");
        // The bytes of this archive as a whole are not predicted, only the two files in it,
        // checked above. It leaves the map so that it is not reported as left over; with
        // "unchanged" it stays in, and finding it is a difference.
        found.erase("Data/update.KEG");
    } else if (how != "unchanged") {
        return Fail("verify takes patched or unchanged");
    }
    int differences = 0;
    for (const auto& file : expected) {
        auto at = found.find(file.first);
        if (at == found.end()) {
            std::fprintf(stderr, "missing: %s\n", file.first.c_str());
            ++differences;
        } else if (at->second != file.second) {
            std::fprintf(stderr, "different: %s\n", file.first.c_str());
            ++differences;
        }
    }
    // Looks only for names that are not expected. Files in both maps were compared above, so none
    // is counted twice.
    for (const auto& file : found) {
        if (expected.count(file.first) == 0) {
            std::fprintf(stderr, "left over: %s\n", file.first.c_str());
            ++differences;
        }
    }
    if (differences > 0) return Fail(std::to_string(differences) + " differences in " + Join(folder, "Game"));
    std::printf("the game is %s, byte for byte\n", how == "patched" ? "patched" : "as it was");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "make") {
        size_t mebibytes = 48;
        // The option is seen only straight after the folder. A text that does not start with a
        // number gives 0, and so an empty theme.
        if (args.size() >= 4 && args[2] == "--theme-mib") mebibytes = std::strtoul(args[3].c_str(), nullptr, 10);
        return Make(args[1], mebibytes);
    }
    // Whatever follows the folder goes to the updater unread, so its options need no handling
    // here.
    if (args.size() >= 2 && args[0] == "run")
        return Run(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() == 3 && args[0] == "verify") return Verify(args[1], args[2]);
    std::fprintf(stderr, "usage: sample_updater make <folder> [--theme-mib N]\n"
                         "       sample_updater run <folder> [updater options]\n"
                         "       sample_updater verify <folder> patched|unchanged\n");
    // Differs from the 1 that Fail gives, so a script can tell a wrong command line from a failed
    // step.
    return 2;
}
