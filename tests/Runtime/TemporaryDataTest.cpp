/*
 * Tests where the temporary data folder is made, who may reach it, when it is removed, and how
 * data files are looked up. GetTemporaryDataFolder makes the shared folder on its first call and
 * returns the same string afterwards, so a global environment makes that first call while
 * XDG_CACHE_HOME points into a test folder. Other tests build folders under a base of their own
 * with CreateTemporaryDataFolder. Paths come in two notations, internal with backslashes and
 * native with slashes, and ToInternalPath and ToNativePath convert between them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::TempDir;

// Every runtime test of this program shares one temporary data folder, made before the first test in
// a cache folder of the program's own and removed with it after the last one.
class TemporaryDataEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        root_.reset(new TempDir());
        const char* old = std::getenv("XDG_CACHE_HOME");
        // A copy is needed, since setenv may invalidate the text that getenv pointed to.
        const std::string saved = old != nullptr ? old : "";
        setenv("XDG_CACHE_HOME", root_->Join("cache").c_str(), 1);
        GetTemporaryDataFolder();
        if (old != nullptr)
            setenv("XDG_CACHE_HOME", saved.c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
    }
    void TearDown() override { root_.reset(); }

    static std::string CacheRoot() { return root_ ? root_->Join("cache") : std::string(); }

private:
    static std::unique_ptr<TempDir> root_;
};

std::unique_ptr<TempDir> TemporaryDataEnvironment::root_;

::testing::Environment* const gTemporaryDataEnvironment =
    ::testing::AddGlobalTestEnvironment(new TemporaryDataEnvironment);

// Whether the text is a folder "...\Tarnwick Installer Temporary Data - xxxxxxxx\" (eight lower-case
// hexadecimal digits).
bool IsDataFolderName(const std::string& folder)
{
    const std::string name = "\\Tarnwick Installer Temporary Data - ";
    // Nine is the eight digits plus the closing backslash. The length is tested before
    // subtracting, because an unsigned difference would wrap round for a short text.
    const std::size_t start = folder.size() >= name.size() + 9 ? folder.size() - name.size() - 9 : std::string::npos;
    if (start == std::string::npos || folder.compare(start, name.size(), name) != 0 || folder.back() != '\\')
        return false;
    for (std::size_t i = start + name.size(); i < folder.size() - 1; ++i) {
        // isxdigit accepts A to F as well, so upper case is ruled out separately. The cast matters
        // because these functions are undefined for negative char values other than EOF.
        if (!std::isxdigit(static_cast<unsigned char>(folder[i])) ||
            std::isupper(static_cast<unsigned char>(folder[i])))
            return false;
    }
    return true;
}

TEST(TemporaryDataFolderTest, MadeOnceInTheCacheAndPrivate)
{
    const std::string& first = GetTemporaryDataFolder();
    const std::string& second = GetTemporaryDataFolder();
    EXPECT_EQ(&first, &second);
    EXPECT_TRUE(IsDataFolderName(first)) << first;
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(first.rfind(ToInternalPath(TemporaryDataEnvironment::CacheRoot()), 0), 0u) << first;
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report the folder behind it.
    ASSERT_EQ(lstat(ToNativePath(first).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(TemporaryDataFolderTest, ANameThatExistsIsNeverTakenOver)
{
    TempDir temp;
    temp.MakeFolder("outside");
    const std::string taken = temp.Join("Tarnwick Installer Temporary Data - 0000abcd");
    ASSERT_EQ(symlink(temp.Join("outside").c_str(), taken.c_str()), 0);
    // The stamp 0xabcd corresponds to the name ending in 0000abcd, taken by a link, and the one
    // after it is taken by a folder. CreateTemporaryDataFolder has to move on past both instead of
    // using what it finds.
    temp.MakeFolder("Tarnwick Installer Temporary Data - 0000abce");

    const std::string made = CreateTemporaryDataFolder(temp.Path(), 0xabcd);
    ASSERT_TRUE(IsDataFolderName(made)) << made;
    EXPECT_EQ(made.find("0000abcd"), std::string::npos);
    EXPECT_EQ(made.find("0000abce"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(ToNativePath(made).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(taken.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // An empty base or one that does not exist gives an empty string, so a caller has to check for
    // it.
    EXPECT_EQ(CreateTemporaryDataFolder("", 1), "");
    EXPECT_EQ(CreateTemporaryDataFolder(temp.Join("no/such/base"), 1), "");
}

// The folders of runs that were killed go at the next start; the folder of a run that lives, links
// and other names stay.
TEST(TemporaryDataFolder, TheFoldersOfDeadRunsAreRemoved)
{
    TempDir temp;
    temp.MakeFolder("outside");
    ASSERT_EQ(symlink(temp.Join("outside").c_str(), temp.Join("Tarnwick Installer Temporary Data - 00000001").c_str()),
              0);
    temp.Write("Other Data - 00000002/kept", "kept");
    // A run killed with its folder full, and one killed while its quit had emptied it.
    const std::string living = CreateTemporaryDataFolder(temp.Path(), 3);
    // Pending output is written before the fork; otherwise each child would start with its own
    // copy of it.
    fflush(nullptr);
    // Each child makes a folder as a separate run and ends, so its owner is dead when the clean-up
    // looks. Stamp 4 leaves a file in its folder, and stamp 5 leaves its folder empty.
    for (uint32_t stamp : {4u, 5u}) {
        const pid_t child = fork();
        if (child == 0) {
            const std::string made = CreateTemporaryDataFolder(temp.Path(), stamp);
            // The native path ends in a slash, so cutting off the base and one separator leaves
            // "Tarnwick Installer Temporary Data - 00000004/", to which the file name is added.
            if (stamp == 4) temp.Write(ToNativePath(made).substr(temp.Path().size() + 1) + "Script.xml", "<install/>");
            // _exit runs no destructors or exit handlers, so the folder is left behind as by a
            // killed run, and the child does not remove the test folder that the parent still
            // uses.
            _exit(made.empty() ? 1 : 0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
    }
    ASSERT_TRUE(temp.Has("Tarnwick Installer Temporary Data - 00000004/Script.xml"));
    ASSERT_TRUE(temp.Has("Tarnwick Installer Temporary Data - 00000005"));

    // The count is 2 for stamps 4 and 5. The link 00000001, the folder of this living process and
    // the differently named folder are not counted and must still exist.
    EXPECT_EQ(RemoveLeftOverTemporaryDataFolders(temp.Path()), 2u);
    EXPECT_FALSE(temp.Has("Tarnwick Installer Temporary Data - 00000004"));
    EXPECT_FALSE(temp.Has("Tarnwick Installer Temporary Data - 00000005"));
    EXPECT_TRUE(temp.Has(ToNativePath(living).substr(temp.Path().size() + 1)));
    EXPECT_TRUE(temp.Has("Tarnwick Installer Temporary Data - 00000001"));
    EXPECT_TRUE(temp.Has("outside"));
    EXPECT_TRUE(temp.Has("Other Data - 00000002/kept"));
}

TEST(DataFileSearchTest, LanguageSubfolderFirstThenApplicationThenTemporaryData)
{
    TempDir temp;
    // Both folders end in a separator, and the second is in the internal notation; hits come back
    // as native paths either way.
    const std::string application = temp.Join("app") + "/";
    const std::string temporary = ToInternalPath(temp.Join("tmp")) + "\\";
    temp.MakeFolder("app");
    temp.MakeFolder("tmp");
    temp.Write("app/deDE/Both.xml", "1");
    temp.Write("app/Both.xml", "2");
    temp.Write("app/App.xml", "3");
    temp.Write("tmp/deDE/Temp.xml", "4");
    temp.Write("tmp/Temp.xml", "5");
    temp.Write("tmp/TempOnly.xml", "6");
    // A folder with the wanted name is no hit. The search goes on, finds nothing and returns the
    // name as it was given.
    temp.MakeFolder("app/deDE/Folder.xml");

    struct Case {
        const char* name;
        std::string expected;
    };
    // Both.xml exists in both application places and the language subfolder wins; Temp.xml is
    // missing from both, so the search moves on and finds it in tmp/deDE before tmp.
    const Case cases[] = {
        {"Both.xml", temp.Join("app/deDE/Both.xml")},
        {"App.xml", temp.Join("app/App.xml")},
        {"Temp.xml", temp.Join("tmp/deDE/Temp.xml")},
        {"TempOnly.xml", temp.Join("tmp/TempOnly.xml")},
        {"Folder.xml", "Folder.xml"},
        {"Sub\\Nowhere.xml", "Sub\\Nowhere.xml"},
    };
    for (const Case& c : cases) EXPECT_EQ(FindDataFileIn(c.name, application, "deDE", temporary), c.expected) << c.name;
}

TEST(DataFileSearchTest, TheSearchWithoutFoldersOfItsOwnFindsTheTemporaryData)
{
    const std::string name = "DataFileSearchTest.xml";
    const std::string path = ToNativePath(GetTemporaryDataFolder()) + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(FindDataFile(name), path);
    // The folder is shared by the other tests of the run, so the file must not stay; without it
    // the search falls back to the bare name.
    unlink(path.c_str());
    EXPECT_EQ(FindDataFile(name), name);
}

TEST(DataFileSearchTest, ACaseMismatchWarnsUntilSkipped)
{
    ScriptedFrontEnd frontEnd;
    InstallerSetFrontEnd(&frontEnd);
    // The heading comes from this symbol. OK is not defined in the table, so its button label
    // appears as "<OK>" below.
    GetLocalizationTable().SetSymbol("UnableToLoadData", "Unable to load data");
    TempDir temp;
    temp.Write("app/installerfilelist.xml", "<x/>");
    temp.Write("app/Exact.xml", "<x/>");
    const std::string application = temp.Join("app") + "/";

    EXPECT_EQ(FindDataFileIn("Exact.xml", application, "English", ""), temp.Join("app/Exact.xml"));
    EXPECT_TRUE(frontEnd.Calls().empty());

    frontEnd.AnswerErrorSheet(1);
    // The result keeps the spelling that was asked for, not the one on disk.
    EXPECT_EQ(FindDataFileIn("InstallerFileList.xml", application, "English", ""),
              temp.Join("app/InstallerFileList.xml"));
    std::vector<ScriptedFrontEnd::Call> calls = frontEnd.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"Unable to load data", "<OK>", "Skip Warnings"}));
    ASSERT_EQ(calls[0].messages.size(), 1u);
    EXPECT_EQ(calls[0].messages[0].code, kResultWarning);
    EXPECT_EQ(calls[0].messages[0].message,
              "A problem with filename case has been detected. The data references a file named "
              "\"InstallerFileList.xml\", but the actual filename is \"installerfilelist.xml\".");

    // A link is judged by the file it leads to.
    ASSERT_EQ(symlink(temp.Join("app/installerfilelist.xml").c_str(), temp.Join("app/Linked.xml").c_str()), 0);
    // Answer 2 is "Skip Warnings". The choice outlasts this test, so another test of the warning
    // later in the same process would see no sheet.
    frontEnd.AnswerErrorSheet(2);
    FindDataFileIn("Linked.xml", application, "English", "");
    calls = frontEnd.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].messages[0].message,
              "A problem with filename case has been detected. The data references a file named \"Linked.xml\", "
              "but the actual filename is \"lelist.xml\".");

    // After "Skip Warnings" nothing more is shown in the run.
    FindDataFileIn("InstallerFileList.xml", application, "English", "");
    EXPECT_EQ(frontEnd.Calls().size(), 2u);

    GetLocalizationTable().Clear();
    // The front end is a local object, so the global pointer to it is cleared before it goes.
    InstallerSetFrontEnd(nullptr);
}

}  // namespace

namespace {

// Every folder from the cache folder down to where the temporary data folder is made must be the
// user's own: the first that is not is named with why.
TEST(TemporaryDataParents, EachFolderFromTheCacheDownMustBeTheUsersAlone)
{
    const struct {
        const char* name;
        void (*make)(const TarnwickTest::TempDir& temp);
        // Forgives folders that do not exist yet, and nothing else: the link and file rows pass
        // true and still expect a problem.
        bool missingAllowed;
        const char* folder;  // the folder named, relative to the test's folder; null: none
        const char* cause;
        bool needsRoot;
    } cases[] = {
        {"all the user's own", [](const TempDir& t) { t.MakeFolder("cache/a/b"); }, false, nullptr, "", false},
        {"others may read",
         [](const TempDir& t) {
             t.MakeFolder("cache/a/b");
             chmod(t.Join("cache").c_str(), 0755);
         },
         false, nullptr, "", false},
        {"not made yet", [](const TempDir& t) { t.MakeFolder("cache"); }, true, nullptr, "", false},
        {"missing", [](const TempDir& t) { t.MakeFolder("cache/a"); }, false, "cache/a/b", "does not exist", false},
        {"a link",
         [](const TempDir& t) {
             t.MakeFolder("cache");
             // other/b makes cache/a/b reachable through the link, so a check that followed links
             // would find nothing missing.
             t.MakeFolder("other/b");
             ASSERT_EQ(symlink(t.Join("other").c_str(), t.Join("cache/a").c_str()), 0);
         },
         true, "cache/a", "is a symbolic link", false},
        {"a file", [](const TempDir& t) { t.Write("cache/a", "x"); }, true, "cache/a", "is not a folder", false},
        {"group may write",
         [](const TempDir& t) {
             t.MakeFolder("cache/a/b");
             chmod(t.Join("cache/a").c_str(), 0775);
         },
         false, "cache/a", "is open to other users", false},
        {"anyone may write",
         [](const TempDir& t) {
             t.MakeFolder("cache/a/b");
             // The sticky bit in 01777 does not make a folder that others can write to acceptable.
             chmod(t.Join("cache").c_str(), 01777);
         },
         false, "cache", "is open to other users", false},
        {"another user's",
         [](const TempDir& t) {
             t.MakeFolder("cache/a/b");
             ASSERT_EQ(chown(t.Join("cache/a/b").c_str(), 65534, 65534), 0);
         },
         false, "cache/a/b", "belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;  // only root can hand a folder to another user
        // A fresh folder for each row keeps the links and modes of one row out of the next.
        TempDir temp;
        c.make(temp);
        const std::string problem =
            CheckTemporaryDataParents(temp.Join("cache"), temp.Join("cache/a/b"), c.missingAllowed);
        if (c.folder == nullptr) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_EQ(problem, "The folder \"" + temp.Join(c.folder) + "\" that holds the updater's temporary data " +
                                   c.cause + ", so nothing can be unpacked there safely.");
        }
    }
}

}  // namespace
