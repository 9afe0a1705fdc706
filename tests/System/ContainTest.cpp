/*
 * Checks how a relative name becomes a path below a given folder, in three stages that share the
 * Refusal result. CheckRelativeName judges the text alone, JoinContained also writes the joined
 * path into the caller's buffer, and PrepareContainedFile goes on to change the disk. A name
 * refused by the first stage is expected to get the same refusal from the later ones, with an
 * empty path.
 */
#include "Source/System/Contain/Contain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixtures/TempDir.h"

using Tarnwick::Contain::CheckRelativeName;
using Tarnwick::Contain::JoinContained;
using Tarnwick::Contain::Refusal;

TEST(Contain, ChecksEveryHostileForm)
{
    struct Case {
        const char* name;
        Refusal expected;
    };
    // Both kinds of slash separate components. Dots count only when they are the whole component,
    // so "..a" passes and ".." does not, and a separator at the end leaves an empty component
    // behind it.
    const Case cases[] = {
        {"Data\\Sound\\a.ogg", Refusal::None},
        {"a/b\\c", Refusal::None},
        {"..a\\b..", Refusal::None},
        {".hidden", Refusal::None},
        {"", Refusal::Empty},
        {"\\etc\\passwd", Refusal::LeadingSeparator},
        {"/etc/passwd", Refusal::LeadingSeparator},
        {"a\\\\b", Refusal::EmptyComponent},
        {"a\\", Refusal::EmptyComponent},
        {".", Refusal::DotComponent},
        {"a\\.\\b", Refusal::DotComponent},
        {"..", Refusal::DotDotComponent},
        {"a\\..\\..\\b", Refusal::DotDotComponent},
        {"a/..", Refusal::DotDotComponent},
        {"C:\\x", Refusal::DriveOrColon},
        {"a:b", Refusal::DriveOrColon},
        {"a\nb", Refusal::ControlByte},
        {"a\x7f", Refusal::ControlByte},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckRelativeName(c.name), c.expected) << c.name;
    }
    // Null must give the answer of the empty name, without being read.
    EXPECT_EQ(CheckRelativeName(nullptr), Refusal::Empty);
}

TEST(Contain, JoinsWithNativeSeparatorsAndCutsNothing)
{
    char out[32];
    EXPECT_EQ(JoinContained(out, sizeof out, "/tmp/dest", "Data\\a.wav"), Refusal::None);
    EXPECT_STREQ(out, "/tmp/dest/Data/a.wav");
    EXPECT_EQ(JoinContained(out, sizeof out, "/tmp/dest/", "b"), Refusal::None);
    EXPECT_STREQ(out, "/tmp/dest/b");

    // Exactly fitting, then one byte too long: never a shortened path that names something else.
    const std::string folder(20, 'f');
    // 20 characters of folder, a slash and 10 of name make 31, which with the terminator fill the
    // 32 bytes.
    EXPECT_EQ(JoinContained(out, sizeof out, folder.c_str(), "0123456789"), Refusal::None);
    EXPECT_EQ(std::string(out).size(), 31u);
    // The buffer still holds the path of the call before, so the empty string shows that a refusal
    // clears it.
    EXPECT_EQ(JoinContained(out, sizeof out, folder.c_str(), "0123456789a"), Refusal::TooLong);
    EXPECT_STREQ(out, "");

    EXPECT_EQ(JoinContained(out, sizeof out, "/tmp", "..\\x"), Refusal::DotDotComponent);
    EXPECT_STREQ(out, "");
}

// Readying a path for a new file: missing folders are made, an older file or a planted link at the
// name goes (the link, never its target), and a link or file standing for one of the folders stops
// everything before anything is made below it.
TEST(Contain, PreparesAFileWithoutBeingLedOutOfItsFolder)
{
    using Tarnwick::Contain::IsRealFolder;
    using Tarnwick::Contain::PrepareContainedFile;
    TarnwickTest::TempDir outside;
    outside.Write("target.txt", "keep");
    TarnwickTest::TempDir temp;
    const std::string root = temp.Join("root");
    temp.MakeFolder("root/Existing");
    temp.Write("root/Existing/old.wav", "old");
    temp.Write("root/File", "a file where a folder should be");
    ASSERT_EQ(symlink(outside.Path().c_str(), temp.Join("root/Linked").c_str()), 0);
    ASSERT_EQ(symlink(outside.Join("target.txt").c_str(), temp.Join("root/Existing/planted.wav").c_str()), 0);

    struct Case {
        const char* name;
        Refusal expected;
        const char* at;  // relative to root
    };
    // The cases run in order on one tree. The last name would lead from root/New up past root to
    // x.wav beside it.
    const Case cases[] = {
        {"New\\Deeper\\a.wav", Refusal::None, ""},
        {"Existing\\old.wav", Refusal::None, ""},
        {"Existing\\planted.wav", Refusal::None, ""},
        {"Linked\\x.wav", Refusal::NotAFolder, "Linked"},
        {"Linked\\Sub\\x.wav", Refusal::NotAFolder, "Linked"},
        {"File\\x.wav", Refusal::NotAFolder, "File"},
        {"New\\..\\..\\x.wav", Refusal::DotDotComponent, ""},
    };
    for (const Case& c : cases) {
        char path[1024];
        char at[1024];
        EXPECT_EQ(PrepareContainedFile(path, sizeof path, root.c_str(), c.name, at, sizeof at), c.expected) << c.name;
        // The buffer starts uninitialised, so a success must write an empty string there too.
        EXPECT_EQ(std::string(at), *c.at ? root + "/" + c.at : std::string()) << c.name;
        if (c.expected == Refusal::None) {
            std::string expected = root + "/" + c.name;
            for (char& ch : expected)
                if (ch == '\\') ch = '/';
            EXPECT_EQ(std::string(path), expected);
            // The name must be free afterwards: the call makes the folders but not the file. Has
            // takes a path relative to the temporary folder, so that prefix and its slash are cut
            // off.
            EXPECT_FALSE(temp.Has(expected.substr(temp.Path().size() + 1))) << c.name;
        } else {
            EXPECT_STREQ(path, "") << c.name;
        }
    }
    EXPECT_TRUE(IsRealFolder(temp.Join("root/New/Deeper").c_str()));
    // Linked leads to a real folder, so false here means the link itself is judged.
    EXPECT_FALSE(IsRealFolder(temp.Join("root/Linked").c_str()));
    EXPECT_FALSE(IsRealFolder(temp.Join("root/File").c_str()));
    EXPECT_EQ(outside.Read("target.txt"), "keep");
    // Following Linked for "Linked\Sub\x.wav" would have made Sub out here.
    EXPECT_FALSE(outside.Has("Sub"));
}
