// Registry values kept in preference files: the record and escape format byte for byte, lazy reading,
// the hives' files and folders, and what a flush does when files cannot be read or written.
#include "Shared/KRegCompat/KRegCompat.h"
#include "Source/System/File/File.h"

#include "fixtures/FaultLayer.h"
#include "fixtures/RedirectedFolders.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Filestack = Tarnwick::Filestack;
using TarnwickTest::ScopedFault;

namespace {

class KRegTest : public ::testing::Test {
protected:
    KRegTest() : folders_(temp_.Path()) {}
    // Whatever a test left held is written into its own folders and forgotten.
    ~KRegTest() override { KRegFlush(); }

    std::string UserFile(const std::string& component) const
    {
        return "config/tarnwick/Preferences/com.tarnwick." + component + ".prefs";
    }

    std::vector<std::string> Names(const std::string& folder) const
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(temp_.Join(folder).c_str())) {
            while (struct dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }

    std::string LoadString(const char* key, const char* name, uint32_t hive = kKRegHiveCurrentUser)
    {
        char buffer[256];
        return KRegLoadString(key, name, hive, buffer, sizeof buffer) ? buffer : "<none>";
    }

    TarnwickTest::TempDir temp_;
    TarnwickTest::RedirectedFolders folders_;
};

std::string Escaped(const std::string& bytes)
{
    std::string out;
    KRegWriteEscaped(&out, bytes.data(), bytes.size());
    return out;
}

TEST(KRegEscape, WritesRunsAndReadsThemBack)
{
    struct Case {
        std::string bytes;
        std::string line;
    } cases[] = {
        {"a%b", "a%%b\n"},
        {"\n", "%0A%\n"},
        {"\xC3\xA9x", "%C3A9%x\n"},
        {std::string("\x01"
                     "A\x02"),
         "%014102%\n"},  // the A is inside the run: a special byte follows
        {"", "\n"},
        {"plain text", "plain text\n"},
        {std::string("\x7F\x80", 2), "\x7F%80%\n"},  // 0x7F is ordinary, 0x80 is not
        {std::string("a\0b", 3), "a%00%b\n"},
        {"\x01%\x02", "%012502%\n"},  // a "%" inside a run is written in hexadecimal
        {"\x01xy", "%01%xy\n"},       // an ordinary byte before an ordinary one ends the run
        {"\r\n", "%0D0A%\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Escaped(c.bytes), c.line) << "bytes of " << c.line;
        std::string back;
        EXPECT_EQ(KRegReadEscapedLine(c.line.data(), c.line.size(), &back), c.line.size());
        EXPECT_EQ(back, c.bytes) << "line " << c.line;
    }
}

TEST(KRegEscape, ReadsWhatOthersMayHaveWritten)
{
    struct Case {
        std::string line;
        std::string bytes;
        size_t consumed;
    } cases[] = {
        {"%c3a9%x\nnext", "\xC3\xA9x", 8},  // lower-case digits
        {"%0A", "\n", 3},                   // the end of the file ends an open run
        {"abc", "abc", 3},                  // no line feed at the end of the file
        {"%0G%z\n", "0Gz", 6},              // a broken pair ends the run; its bytes stand for themselves
        {"%%%41%\n", "%A", 7},
    };
    for (const Case& c : cases) {
        std::string back;
        EXPECT_EQ(KRegReadEscapedLine(c.line.data(), c.line.size(), &back), c.consumed) << c.line;
        EXPECT_EQ(back, c.bytes) << c.line;
    }
}

TEST_F(KRegTest, FlushWritesTheRecordFormatExactly)
{
    ASSERT_TRUE(KRegSaveDword("Software\\Tarnwick\\One", "V", kKRegHiveCurrentUser, static_cast<uint32_t>(-5)));
    ASSERT_TRUE(KRegSaveString("Software\\Tarnwick\\Two", "S", kKRegHiveCurrentUser, "\xC3\xA9x"));
    ASSERT_TRUE(KRegSaveData("Software\\Tarnwick\\Two", "B", kKRegHiveCurrentUser,
                             "\x01"
                             "A\x02",
                             3));
    ASSERT_TRUE(KRegSaveString("Software\\Tarnwick\\Two", "Empty", 0, ""));
    ASSERT_TRUE(KRegSaveDword("Other", "Big", kKRegHiveCurrentUser, 0x80000000u));
    ASSERT_TRUE(KRegFlush());

    // Records in key order, ignoring case; every line ends with one line feed.
    EXPECT_EQ(temp_.Read(UserFile("Software")), "#Current User\\Software\\Tarnwick\\One\\V\n"
                                                "-5\n"
                                                "@Current User\\Software\\Tarnwick\\Two\\B\n"
                                                "%014102%\n"
                                                "$Current User\\Software\\Tarnwick\\Two\\Empty\n"
                                                "\n"
                                                "$Current User\\Software\\Tarnwick\\Two\\S\n"
                                                "%C3A9%x\n");
    EXPECT_EQ(temp_.Read(UserFile("Other")), "#Current User\\Other\\Big\n-2147483648\n");
    // Nothing else is left in the folder: no half-written copies.
    EXPECT_EQ(Names("config/tarnwick/Preferences").size(), 2u);
}

TEST_F(KRegTest, EachHiveHasItsFolder)
{
    ASSERT_TRUE(KRegSaveString("Game\\Path", "Install", kKRegHiveLocalMachine, "/opt/game"));
    ASSERT_TRUE(KRegSaveString("Game\\Path", "Install", kKRegHiveGatewire, "/srv/game"));
    // Gatewire is tested before Local Machine.
    ASSERT_TRUE(KRegSaveDword("Game\\Flags", "Both", kKRegHiveGatewire | kKRegHiveLocalMachine, 7));
    ASSERT_TRUE(KRegSaveString("Game\\Path", "Install", kKRegHiveCurrentUser, "/home/game"));
    ASSERT_TRUE(KRegFlush());

    EXPECT_EQ(temp_.Read("shared/Tarnwick/com.tarnwick.Game.prefs"),
              "$Local Machine\\Game\\Path\\Install\n/opt/game\n");
    EXPECT_EQ(temp_.Read("shared/Gatewire/com.tarnwick.Game.prefs"),
              "#Gatewire\\Game\\Flags\\Both\n7\n$Gatewire\\Game\\Path\\Install\n/srv/game\n");
    EXPECT_EQ(temp_.Read(UserFile("Game")), "$Current User\\Game\\Path\\Install\n/home/game\n");

    // The shared hives' folders may be written by their owner only.
    for (const char* folder : {"shared/Tarnwick", "shared/Gatewire"}) {
        struct stat status;
        ASSERT_EQ(stat(temp_.Join(folder).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u) << folder;
    }
    // Read back after the flush, from the files.
    EXPECT_EQ(LoadString("game\\PATH", "install", kKRegHiveLocalMachine), "/opt/game");
    EXPECT_EQ(LoadString("Game\\Path", "Install", kKRegHiveGatewire), "/srv/game");
}

TEST_F(KRegTest, LoadsByTypeAndIgnoresLetterCase)
{
    ASSERT_TRUE(KRegSaveData("Software\\X", "Blob", 1, "\0\1\2\3\4", 5));
    ASSERT_TRUE(KRegSaveString("Software\\X", "Text", 1, "hello"));
    ASSERT_TRUE(KRegSaveDword("Software\\X", "Number", 1, 3));

    char text[4];
    EXPECT_FALSE(KRegLoadString("Software\\X", "Blob", 1, text, sizeof text));  // binary is no string
    EXPECT_FALSE(KRegLoadString("Software\\X", "Number", 1, text, sizeof text));
    ASSERT_TRUE(KRegLoadString("SOFTWARE\\x", "TEXT", 1, text, sizeof text));  // cut and terminated
    EXPECT_STREQ(text, "hel");

    uint32_t size = 99;
    EXPECT_TRUE(KRegLoadData("software\\X", "blob", 1, nullptr, 0, &size));
    EXPECT_EQ(size, 5u);
    unsigned char bytes[3] = {9, 9, 9};
    EXPECT_TRUE(KRegLoadData("Software\\X", "Blob", 1, bytes, sizeof bytes, &size));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(bytes[2], 2);
    EXPECT_FALSE(KRegLoadData("Software\\X", "Text", 1, bytes, sizeof bytes, &size));

    // A save in other letters replaces the same value.
    ASSERT_TRUE(KRegSaveString("software\\x", "text", 1, "again"));
    EXPECT_EQ(LoadString("Software\\X", "Text"), "again");
    EXPECT_EQ(LoadString("Software\\X", "Missing"), "<none>");
}

TEST_F(KRegTest, RefusesKeysThatCannotBeFiles)
{
    const char* keys[] = {"", "..\\x", "../../elsewhere\\x", "a/b\\x", "\\x", ".", "bad\x01name\\x"};
    for (const char* key : keys) {
        EXPECT_FALSE(KRegSaveString(key, "V", 1, "x")) << key;
        EXPECT_FALSE(KRegSaveDword(key, "V", kKRegHiveLocalMachine, 1)) << key;
        EXPECT_EQ(LoadString(key, "V"), "<none>") << key;
    }
    EXPECT_FALSE(KRegSaveString("Software", "", 1, "x"));
    EXPECT_FALSE(KRegSaveString("Software", std::string(1100, 'v').c_str(), 1, "x"));
    ASSERT_TRUE(KRegFlush());
    EXPECT_TRUE(Names("config").empty());
    EXPECT_TRUE(Names("shared").empty());
    EXPECT_FALSE(temp_.Has("elsewhere"));
}

TEST_F(KRegTest, ReadsFilesLazilyAndOnceUntilTheFlush)
{
    temp_.Write(UserFile("Software"), "$Current User\\Software\\A\\Name\n"
                                      "caf%C3A9%\n"
                                      "#Current User\\Software\\A\\Count\n"
                                      "-12\n"
                                      "@Current User\\Software\\A\\Raw\n"
                                      "%00FF%\n"
                                      "?Current User\\Software\\A\\Odd\n"
                                      "#Current User\\Software\\A\\Broken\n"
                                      "twelve\n"
                                      "$Current User\\Elsewhere\\A\\Planted\n"
                                      "value\n"
                                      "$Current User\\Software\\A\\Name\n"
                                      "second copy\n");
    EXPECT_EQ(LoadString("Software\\A", "Name"), "caf\xC3\xA9");  // the first record of a key counts
    uint32_t size = 0;
    unsigned char raw[2];
    ASSERT_TRUE(KRegLoadData("Software\\A", "Raw", 1, raw, sizeof raw, &size));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(raw[1], 0xFF);
    EXPECT_EQ(LoadString("Elsewhere\\A", "Planted"), "<none>");  // a record of another file is not taken

    // Read once: a change on disk is not seen until the flush.
    temp_.Write(UserFile("Software"), "$Current User\\Software\\A\\Late\nlate\n");
    EXPECT_EQ(LoadString("Software\\A", "Late"), "<none>");

    ASSERT_TRUE(KRegSaveString("Software\\A", "Added", 1, "new"));
    ASSERT_TRUE(KRegFlush());
    // What was read is written back; the unknown type, the broken number and the stray record are gone.
    EXPECT_EQ(temp_.Read(UserFile("Software")), "$Current User\\Software\\A\\Added\n"
                                                "new\n"
                                                "#Current User\\Software\\A\\Count\n"
                                                "-12\n"
                                                "$Current User\\Software\\A\\Name\n"
                                                "caf%C3A9%\n"
                                                "@Current User\\Software\\A\\Raw\n"
                                                "%00FF%\n");
    EXPECT_EQ(LoadString("Software\\A", "Added"), "new");
}

TEST_F(KRegTest, DeletingValuesRemovesThemFromTheirFiles)
{
    ASSERT_TRUE(KRegSaveString("Software\\Tarnwick\\One", "A", 1, "a"));
    ASSERT_TRUE(KRegSaveString("Software\\Tarnwick\\One", "B", 1, "b"));
    ASSERT_TRUE(KRegSaveString("Solo", "Only", 1, "x"));
    ASSERT_TRUE(KRegFlush());

    // Neither value has been read since the flush: the delete reads the file first.
    EXPECT_TRUE(KRegDeleteValue("Software\\Tarnwick\\One", "A", 1));
    EXPECT_TRUE(KRegDeleteValue("Solo", "Only", 1));
    EXPECT_TRUE(KRegDeleteValue("Nothing\\Here", "None", 1));  // no such value: still true
    ASSERT_TRUE(KRegFlush());
    EXPECT_EQ(temp_.Read(UserFile("Software")), "$Current User\\Software\\Tarnwick\\One\\B\nb\n");
    EXPECT_FALSE(temp_.Has(UserFile("Solo")));  // its only value went: so did the file
    EXPECT_FALSE(temp_.Has(UserFile("Nothing")));

    // A value saved and deleted before any flush leaves nothing behind.
    ASSERT_TRUE(KRegSaveDword("Brief", "V", 1, 1));
    EXPECT_TRUE(KRegDeleteValue("Brief", "V", 1));
    ASSERT_TRUE(KRegFlush());
    EXPECT_FALSE(temp_.Has(UserFile("Brief")));
}

TEST_F(KRegTest, AFileThatCouldNotBeReadIsNeverOverwritten)
{
    const std::string original = "$Current User\\Software\\A\\Keep\nprecious\n";
    struct Case {
        uint32_t operation;
        const char* what;
    } cases[] = {{Filestack::kOpen, "open"}, {Filestack::kRead, "read"}};
    for (const Case& c : cases) {
        temp_.Write(UserFile("Software"), original);
        {
            TarnwickTest::Fault fault;
            fault.operation = c.operation;
            if (c.operation == Filestack::kOpen)  // reads name no path, and this is the only file read
                fault.pathPart = "com.tarnwick.Software.prefs";
            ScopedFault armed(fault);
            EXPECT_EQ(LoadString("Software\\A", "Keep"), "<none>") << c.what;
            EXPECT_TRUE(armed.Fired()) << c.what;
        }
        // The value could not be read, so its deletion cannot be done; a new value cannot be written.
        EXPECT_FALSE(KRegDeleteValue("Software\\A", "Keep", 1)) << c.what;
        EXPECT_TRUE(KRegSaveString("Software\\A", "New", 1, "x")) << c.what;
        EXPECT_FALSE(KRegFlush()) << c.what;
        EXPECT_EQ(temp_.Read(UserFile("Software")), original) << c.what;
        // After the flush the file is read again.
        EXPECT_EQ(LoadString("Software\\A", "Keep"), "precious") << c.what;
        ASSERT_TRUE(KRegFlush());
    }
}

TEST_F(KRegTest, AFailedWriteLeavesTheOldFileWhole)
{
    ASSERT_TRUE(KRegSaveString("Software\\A", "Keep", 1, "old"));
    ASSERT_TRUE(KRegFlush());
    const std::string before = temp_.Read(UserFile("Software"));

    for (uint32_t operation : {uint32_t(Filestack::kOpen), uint32_t(Filestack::kWrite), uint32_t(Filestack::kFlush)}) {
        ASSERT_TRUE(KRegSaveString("Software\\A", "Keep", 1, "new"));
        TarnwickTest::Fault fault;
        fault.operation = operation;
        fault.everyAfter = true;
        if (operation == Filestack::kOpen)  // writes name no path; the flush writes this file only
            fault.pathPart = "com.tarnwick.Software.prefs";
        ScopedFault armed(fault);
        EXPECT_FALSE(KRegFlush()) << operation;
        EXPECT_TRUE(armed.Fired()) << operation;
        EXPECT_EQ(temp_.Read(UserFile("Software")), before) << operation;
        EXPECT_EQ(Names("config/tarnwick/Preferences").size(), 1u) << "no copy left behind, operation " << operation;
    }
}

TEST_F(KRegTest, AFileThatAppearedAfterItWasLookedForIsKept)
{
    // The value is looked for while its file is missing; another program then writes the file.
    EXPECT_EQ(LoadString("Software\\A", "Theirs"), "<none>");
    temp_.Write(UserFile("Software"), "$Current User\\Software\\A\\Theirs\nkept\n");
    ASSERT_TRUE(KRegSaveString("Software\\A", "Mine", 1, "mine"));
    ASSERT_TRUE(KRegFlush());
    EXPECT_EQ(temp_.Read(UserFile("Software")),
              "$Current User\\Software\\A\\Mine\nmine\n$Current User\\Software\\A\\Theirs\nkept\n");
}

TEST_F(KRegTest, ReplacingKeepsTheFilesPermissions)
{
    temp_.Write(UserFile("Software"), "$Current User\\Software\\A\\V\nold\n");
    ASSERT_EQ(chmod(temp_.Join(UserFile("Software")).c_str(), 0600), 0);
    ASSERT_TRUE(KRegSaveString("Software\\A", "V", 1, "new"));
    ASSERT_TRUE(KRegFlush());
    struct stat status;
    ASSERT_EQ(stat(temp_.Join(UserFile("Software")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(temp_.Read(UserFile("Software")), "$Current User\\Software\\A\\V\nnew\n");
}

TEST_F(KRegTest, FlushChangesNoModeThroughALinkAndGivesNewFilesTheOrdinaryMode)
{
    struct stat status;
    const auto mode = [&](const std::string& path) {
        return lstat(temp_.Join(path).c_str(), &status) == 0 ? (status.st_mode & 07777) : 0u;
    };
    // Fresh files and folders: the user's own are private to the user, the shared ones readable.
    ASSERT_TRUE(KRegSaveString("Fresh", "V", kKRegHiveCurrentUser, "mine"));
    ASSERT_TRUE(KRegSaveString("Fresh", "V", kKRegHiveLocalMachine, "ours"));
    ASSERT_TRUE(KRegFlush());
    EXPECT_EQ(mode(UserFile("Fresh")), 0600u);
    EXPECT_EQ(mode("config/tarnwick/Preferences"), 0700u);
    EXPECT_EQ(mode("config/tarnwick"), 0700u);
    EXPECT_EQ(mode("shared/Tarnwick/com.tarnwick.Fresh.prefs"), 0644u);

    // A preference file that is a link to a set-user-id program: the link is replaced by a file of
    // the ordinary mode, and the program keeps its bytes and its mode.
    temp_.Write("outside/program", "a program");
    ASSERT_EQ(chmod(temp_.Join("outside/program").c_str(), 04755), 0);
    ASSERT_EQ(symlink(temp_.Join("outside/program").c_str(), temp_.Join(UserFile("Linked")).c_str()), 0);
    ASSERT_TRUE(KRegSaveString("Linked", "V", kKRegHiveCurrentUser, "value"));
    ASSERT_TRUE(KRegFlush());
    EXPECT_EQ(mode(UserFile("Linked")), 0600u);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(mode("outside/program"), 04755u);
    EXPECT_EQ(temp_.Read("outside/program"), "a program");

    // The hives' folders are links to folders elsewhere: their modes stay as they were.
    temp_.MakeFolder("outside/prefs");
    temp_.MakeFolder("outside/gatewire");
    ASSERT_EQ(chmod(temp_.Join("outside/prefs").c_str(), 0751), 0);
    ASSERT_EQ(chmod(temp_.Join("outside/gatewire").c_str(), 0777), 0);
    ASSERT_TRUE(TarnwickTest::RemoveTree(temp_.Join("config/tarnwick/Preferences")));
    ASSERT_EQ(symlink(temp_.Join("outside/prefs").c_str(), temp_.Join("config/tarnwick/Preferences").c_str()), 0);
    ASSERT_EQ(symlink(temp_.Join("outside/gatewire").c_str(), temp_.Join("shared/Gatewire").c_str()), 0);
    ASSERT_TRUE(KRegSaveString("Through", "V", kKRegHiveCurrentUser, "value"));
    ASSERT_TRUE(KRegSaveString("Through", "V", kKRegHiveGatewire, "value"));
    KRegFlush();
    EXPECT_EQ(mode("outside/prefs"), 0751u);
    EXPECT_EQ(mode("outside/gatewire"), 0777u);
}

}  // namespace
