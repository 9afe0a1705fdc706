// Names as the installer writes them meet the Linux file system: letter case, long paths, resource
// forks and Finder information.
#include "Source/System/File/File.h"
#include "Source/System/File/FinderInfo.h"

#include "fixtures/FaultLayer.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace File = Tarnwick::File;
namespace Filestack = Tarnwick::Filestack;

using TarnwickTest::ScopedFault;
using TarnwickTest::TempDir;

namespace {

bool CollectNames(File::EnumEntry* entry)
{
    static_cast<std::vector<std::string>*>(entry->context)->push_back(entry->name);
    return true;
}

std::vector<std::string> Listed(const std::string& folder)
{
    std::vector<std::string> names;
    EXPECT_TRUE(File::Enumerate(folder.c_str(), &names, CollectNames)) << folder;
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadWhole(const std::string& path)
{
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenExisting, &handle)) return "<no open>";
    std::string bytes(static_cast<size_t>(File::GetHandleInfo(handle)->size), '\0');
    bool read = bytes.empty() || File::ReadExact(handle, &bytes[0], 0, static_cast<uint32_t>(bytes.size()));
    File::Close(handle);
    return read ? bytes : "<no read>";
}

bool WriteWhole(const std::string& path, const std::string& bytes)
{
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, &handle)) return false;
    bool written = File::WriteBytes(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return File::Close(handle) && written;
}

class FileNamesTest : public ::testing::Test {
protected:
    std::string P(const std::string& relative) const { return temp.Join(relative); }
    TempDir temp;
};

}  // namespace

TEST_F(FileNamesTest, MissingComponentsAreFoundIgnoringCase)
{
    temp.Write("Data/Sound/Music.ogg", "ogg");
    temp.MakeFolder("Data/Empty");

    EXPECT_EQ(ReadWhole(P("DATA\\sound\\MUSIC.OGG")), "ogg");
    EXPECT_EQ(File::Exists(P("data/SOUND").c_str()), File::kPathDirectory);
    EXPECT_TRUE(File::FileExists(P("data/sound/music.ogg").c_str()));
    File::Info info;
    ASSERT_TRUE(File::GetFileInfo(P("DATA/SOUND/MUSIC.OGG").c_str(), &info));
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(Listed(P("data/sound/")), std::vector<std::string>{"Music.ogg"});

    // A new name in a folder written in another case goes into the existing folder, as written.
    ASSERT_TRUE(WriteWhole(P("DATA/sound/New.TXT"), "new"));
    EXPECT_EQ(temp.Read("Data/Sound/New.TXT"), "new");
    EXPECT_FALSE(temp.Has("DATA"));
    ASSERT_TRUE(File::CreateDirectory(P("data/empty/Inner/Deeper").c_str(), 1));
    EXPECT_TRUE(temp.Has("Data/Empty/Inner/Deeper"));
    EXPECT_FALSE(File::CreateDirectory(P("DATA/SOUND/music.ogg").c_str(), 0)) << "that name is taken by a file";

    // Creating a name that exists in another case opens the existing file, as on the original volumes.
    File::Handle* handle = nullptr;
    EXPECT_FALSE(File::Open(P("data/sound/new.txt").c_str(),
                            File::kOpenWrite | File::kOpenExclusive | File::kOpenCreateOrTruncate, &handle));
    ASSERT_TRUE(WriteWhole(P("data/sound/new.txt"), "replaced"));
    EXPECT_EQ(temp.Read("Data/Sound/New.TXT"), "replaced");
    EXPECT_FALSE(temp.Has("Data/Sound/new.txt"));

    // Moving onto a case variant is moving onto an existing file.
    temp.Write("Data/other", "o");
    EXPECT_FALSE(File::Move(P("data/OTHER").c_str(), P("DATA/sound/NEW.txt").c_str()));
    EXPECT_TRUE(File::Move(P("data/OTHER").c_str(), P("DATA/sound/Other2").c_str()));
    EXPECT_EQ(temp.Read("Data/Sound/Other2"), "o");

    EXPECT_TRUE(File::Delete(P("DATA/SOUND/other2").c_str()));
    EXPECT_FALSE(temp.Has("Data/Sound/Other2"));
    EXPECT_TRUE(File::RemoveDirectoryTree(P("data/EMPTY").c_str(), 0));
    EXPECT_FALSE(temp.Has("Data/Empty"));
    EXPECT_FALSE(File::FileExists(P("data/sound/missing.ogg").c_str()));
}

TEST_F(FileNamesTest, AnExactMatchWinsOverCaseVariants)
{
    temp.Write("dir/readme", "lower");
    temp.Write("dir/README", "upper");
    EXPECT_EQ(ReadWhole(P("dir/README")), "upper");
    EXPECT_EQ(ReadWhole(P("dir/readme")), "lower");
    // Neither is exact: the first in directory order wins.
    std::string first;
    DIR* dir = opendir(P("dir").c_str());
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            first = entry->d_name;
            break;
        }
    }
    closedir(dir);
    EXPECT_EQ(ReadWhole(P("dir/ReadMe")), first == "readme" ? "lower" : "upper");
}

// Folders are listed once and then followed through the kernel's change notices: a change made by
// anyone, at any moment, counts for the very next call.
TEST_F(FileNamesTest, ChangesByAnyoneCountAtOnce)
{
    temp.MakeFolder("Data");
    for (int i = 0; i < 300; ++i) {
        const std::string mine = "Data/Mine" + std::to_string(i);
        const std::string theirs = "Data/Theirs" + std::to_string(i);
        ASSERT_TRUE(WriteWhole(P(mine), "m"));
        EXPECT_TRUE(File::FileExists(P("data/MINE" + std::to_string(i)).c_str()));
        EXPECT_FALSE(File::FileExists(P("DATA/theirs" + std::to_string(i)).c_str()));
        temp.Write(theirs, "t");
        ASSERT_EQ(ReadWhole(P("DATA/theirs" + std::to_string(i))), "t") << i;
        ASSERT_EQ(unlink(P(mine).c_str()), 0);
        ASSERT_FALSE(File::FileExists(P("data/MINE" + std::to_string(i)).c_str())) << i;
    }

    // A folder moved away by someone else: its path names the new folder at once.
    ASSERT_EQ(rename(P("Data").c_str(), P("Old").c_str()), 0);
    temp.Write("Data/Fresh", "f");
    EXPECT_FALSE(File::FileExists(P("DATA/theirs0").c_str()));
    EXPECT_EQ(ReadWhole(P("data/FRESH")), "f");
    EXPECT_EQ(ReadWhole(P("old/THEIRS0")), "t");

    // A child made by fork works on its own and its changes count for the parent.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        bool ok = File::FileExists(P("DATA/fresh").c_str()) && WriteWhole(P("data/Child"), "c") &&
                  File::FileExists(P("DATA/CHILD").c_str()) && File::Delete(P("data/FRESH").c_str());
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadWhole(P("DATA/CHILD")), "c");
    EXPECT_FALSE(File::FileExists(P("data/fresh").c_str()));
    EXPECT_TRUE(WriteWhole(P("DATA/fresh2"), "2"));
    EXPECT_EQ(temp.Read("Data/fresh2"), "2");
}

// What another program made just before a call counts for the call's every step: the name a file is
// moved to or created at, the companions a moved or deleted file takes along, and a burst of names
// larger than one read of the change notices.
TEST_F(FileNamesTest, NamesOthersMadeJustBeforeCountForMovesCreatesAndCompanions)
{
    temp.MakeFolder("Data");
    EXPECT_FALSE(File::FileExists(P("data/NOTHING").c_str()));  // the folder is listed now
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        temp.Write("Data/Source" + n, "s" + n);
        temp.Write("Data/TAKEN" + n, "t" + n);
        EXPECT_FALSE(File::Move(P("Data/Source" + n).c_str(), P("Data/taken" + n).c_str())) << i;
        File::Handle* handle = nullptr;
        EXPECT_FALSE(File::Open(P("Data/taken" + n).c_str(),
                                File::kOpenWrite | File::kOpenExclusive | File::kOpenCreateOrTruncate, &handle))
            << i;
        ASSERT_TRUE(WriteWhole(P("Data/Taken" + n), "over" + n));
        EXPECT_EQ(temp.Read("Data/TAKEN" + n), "over" + n);
        EXPECT_FALSE(temp.Has("Data/Taken" + n));

        // A file and a folder made as written: each is seen at once, with its kind, in any case.
        temp.Write("Data/Exact" + n, "e");
        EXPECT_EQ(File::Exists(P("Data/Exact" + n).c_str()), File::kPathFile) << i;
        temp.MakeFolder("Data/Inner" + n);
        EXPECT_EQ(File::Exists(P("Data/Inner" + n).c_str()), File::kPathDirectory) << i;
        temp.MakeFolder("Data/Other" + n);
        EXPECT_EQ(File::Exists(P("Data/OTHER" + n).c_str()), File::kPathDirectory) << i;

        temp.Write("Data/.Source" + n + ".rsrc", "r" + n);
        ASSERT_TRUE(File::Move(P("Data/Source" + n).c_str(), P("Data/Moved" + n).c_str())) << i;
        EXPECT_EQ(temp.Read("Data/.Moved" + n + ".rsrc"), "r" + n);
        EXPECT_FALSE(temp.Has("Data/.Source" + n + ".rsrc"));
        temp.Write("Data/.TAKEN" + n + ".finderinfo", std::string(32, 'i'));
        ASSERT_TRUE(File::Delete(P("Data/taken" + n).c_str())) << i;
        EXPECT_FALSE(temp.Has("Data/TAKEN" + n));
        EXPECT_FALSE(temp.Has("Data/.TAKEN" + n + ".finderinfo")) << i;
    }

    // Far more notices than one read takes: the last of them counts as much as the first.
    const std::string longName(200, 'n');
    for (int i = 0; i < 400; ++i) temp.Write("Data/" + longName + std::to_string(i), "b");
    EXPECT_EQ(ReadWhole(P("DATA/" + std::string(200, 'N') + "399")), "b");
    EXPECT_FALSE(File::Move(P("Data/Moved0").c_str(), P("data/" + std::string(200, 'N') + "398").c_str()));
}

// A folder whose names come and go by the thousand (as working copies do) keeps its listing right:
// the names that stay are found in any case, the ones that went are not, and of two case variants
// the one that came first is still the one found.
TEST_F(FileNamesTest, AFolderWhoseNamesComeAndGoKeepsItsListingRight)
{
    temp.MakeFolder("Data");
    EXPECT_FALSE(File::FileExists(P("data/NOTHING").c_str()));  // the folder is listed now, empty
    temp.Write("Data/Pair.txt", "first");
    temp.Write("Data/PAIR.TXT", "second");
    for (int i = 0; i < 50; ++i) temp.Write("Data/Keep" + std::to_string(i), "k" + std::to_string(i));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1000; ++i) {
            const std::string name =
                "Data/a-working-copy-with-a-long-name-" + std::to_string(round * 1000 + i) + ".temp";
            temp.Write(name, "w");
            ASSERT_TRUE(File::FileExists(P("DATA/" + name.substr(5)).c_str())) << name;
            ASSERT_EQ(unlink(P(name).c_str()), 0);
        }
        EXPECT_FALSE(File::FileExists(
            P("data/A-WORKING-COPY-WITH-A-LONG-NAME-" + std::to_string(round * 1000) + ".TEMP").c_str()));
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(ReadWhole(P("data/KEEP" + std::to_string(i))), "k" + std::to_string(i)) << round;
        EXPECT_EQ(ReadWhole(P("data/pair.txt")), "first");
    }
    temp.Write("Data/Late", "l");
    EXPECT_EQ(ReadWhole(P("DATA/late")), "l");

    // Every file replaced in turn, as a commit does: the old one moved aside, the new one moved in,
    // so that one name goes for each that comes.
    for (int i = 0; i < 50; ++i) {
        const std::string keep = "Data/Keep" + std::to_string(i);
        temp.Write(keep + ".new-copy-of-a-longer-name.temp", "n" + std::to_string(i));
        ASSERT_TRUE(File::Move(P(keep).c_str(), P(keep + ".old-copy-of-a-longer-name.Trash").c_str())) << i;
        ASSERT_TRUE(File::Move(P(keep + ".new-copy-of-a-longer-name.temp").c_str(), P(keep).c_str())) << i;
        for (int j = 0; j <= i; ++j) ASSERT_EQ(ReadWhole(P("data/KEEP" + std::to_string(j))), "n" + std::to_string(j));
        EXPECT_EQ(ReadWhole(P("data/pair.txt")), "first") << i;
    }
    for (int i = 0; i < 50; ++i) {
        const std::string trash = "data/keep" + std::to_string(i) + ".OLD-copy-of-a-longer-name.Trash";
        ASSERT_EQ(ReadWhole(P(trash)), "k" + std::to_string(i));
        EXPECT_FALSE(File::FileExists(P("data/keep" + std::to_string(i) + ".new-copy-of-a-longer-name.temp").c_str()));
    }
}

// Calls made together in a batch read the changes once, yet each sees what the ones before it made,
// moved or removed at once, what others made before the batch began, and, every few hundred calls
// and after it, what others made meanwhile.
TEST_F(FileNamesTest, ABatchSeesItsOwnChangesAtOnce)
{
    const auto create = [&](const std::string& relative) {
        File::Handle* handle = nullptr;
        if (!File::Open(P(relative).c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExclusive, &handle))
            return false;
        return File::Close(handle);
    };
    temp.MakeFolder("Data");
    EXPECT_FALSE(File::FileExists(P("data/NOTHING").c_str()));  // the folder is listed now
    temp.Write("Data/Before", "b");
    {
        File::Batch batch;
        EXPECT_FALSE(create("Data/BEFORE"));
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            ASSERT_TRUE(create("Data/Made" + n)) << i;
            EXPECT_FALSE(create("DATA/made" + n)) << i;
            ASSERT_TRUE(File::Move(P("data/MADE" + n).c_str(), P("Data/Moved" + n).c_str())) << i;
            EXPECT_FALSE(create("Data/MOVED" + n)) << i;
            EXPECT_FALSE(File::Move(P("Data/Before").c_str(), P("data/moved" + n).c_str())) << i;
            ASSERT_TRUE(create("Data/MADE" + n)) << i;  // the name moved away is free again
            ASSERT_TRUE(File::CreateDirectory(P("Data/Folder" + n).c_str(), 0)) << i;
            ASSERT_TRUE(create("data/FOLDER" + n + "/Inner")) << i;
            EXPECT_FALSE(create("Data/folder" + n + "/INNER")) << i;
            ASSERT_TRUE(File::Delete(P("data/moved" + n).c_str())) << i;
            ASSERT_TRUE(create("Data/moved" + n)) << i;
        }
        EXPECT_TRUE(temp.Has("Data/Folder0/Inner"));
        EXPECT_TRUE(temp.Has("Data/MADE0") && temp.Has("Data/moved0"));
        EXPECT_FALSE(temp.Has("Data/Made0") || temp.Has("Data/Moved0"));

        // Another program's name made within the batch counts after at most a few hundred calls.
        temp.Write("Data/Theirs", "t");
        bool seen = false;
        for (int i = 0; i < 600 && !seen; ++i) seen = File::FileExists(P("data/THEIRS").c_str());
        EXPECT_TRUE(seen);
    }
    temp.Write("Data/After", "a");
    EXPECT_FALSE(create("data/AFTER"));
    EXPECT_EQ(ReadWhole(P("DATA/after")), "a");
    EXPECT_EQ(temp.Read("Data/Before"), "b");
}

// Two files that trade names in one step both stay found in any letter case afterwards, whether this
// process traded them (in a batch or not) or another program did; their resource forks trade along;
// a trade with a side missing changes nothing.
TEST_F(FileNamesTest, FilesThatTradeNamesStayFoundWhoeverTradesThem)
{
    temp.MakeFolder("Data");
    EXPECT_FALSE(File::FileExists(P("data/NOTHING").c_str()));  // the folder is listed now
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        temp.Write("Data/Left" + n, "left");
        temp.Write("Data/Right" + n, "right");
        ASSERT_TRUE(File::FileExists(P("DATA/left" + n).c_str()) && File::FileExists(P("data/RIGHT" + n).c_str()));
        if (round == 2) {
            ASSERT_EQ(
                renameat2(AT_FDCWD, P("Data/Left" + n).c_str(), AT_FDCWD, P("Data/Right" + n).c_str(), RENAME_EXCHANGE),
                0);
        } else {
            std::unique_ptr<File::Batch> batch(round == 1 ? new File::Batch : nullptr);
            ASSERT_TRUE(File::Exchange(P("data/LEFT" + n).c_str(), P("Data/Right" + n).c_str()));
        }
        EXPECT_EQ(ReadWhole(P("DATA/left" + n)), "right") << round;
        EXPECT_EQ(ReadWhole(P("data/RIGHT" + n)), "left") << round;
        EXPECT_EQ(Listed(P("Data")).size(), 2u * (round + 1)) << round;
    }

    File::Handle* handle = nullptr;
    ASSERT_TRUE(
        File::Open(P("Data/Left0/..namedfork/rsrc").c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, &handle));
    ASSERT_TRUE(File::WriteBytes(handle, "fork", 4));
    ASSERT_TRUE(File::Close(handle));
    ASSERT_TRUE(File::Exchange(P("Data/Left0").c_str(), P("Data/Right0").c_str()));
    EXPECT_EQ(ReadWhole(P("Data/Right0/..namedfork/rsrc")), "fork");
    EXPECT_EQ(ReadWhole(P("Data/Left0/..namedfork/rsrc")), "");
    EXPECT_EQ(ReadWhole(P("Data/Right0")), "right");

    // Within a batch too, where the folder was seen without any companion before this thread made one.
    temp.Write("Fresh/One", "one");
    temp.Write("Fresh/Two", "two");
    {
        File::Batch batch;
        ASSERT_TRUE(File::Exchange(P("Fresh/One").c_str(), P("Fresh/Two").c_str()));
        ASSERT_TRUE(File::Open(P("Fresh/One/..namedfork/rsrc").c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate,
                               &handle));
        ASSERT_TRUE(File::WriteBytes(handle, "fork 2", 6));
        ASSERT_TRUE(File::Close(handle));
        ASSERT_TRUE(File::Exchange(P("Fresh/One").c_str(), P("Fresh/Two").c_str()));
        EXPECT_EQ(ReadWhole(P("Fresh/Two/..namedfork/rsrc")), "fork 2");
        EXPECT_EQ(ReadWhole(P("Fresh/Two")), "two");
    }

    EXPECT_FALSE(File::Exchange(P("Data/Left1").c_str(), P("Data/Nothing").c_str()));
    EXPECT_FALSE(File::Exchange(P("Data/Nothing").c_str(), P("Data/Left1").c_str()));
    EXPECT_EQ(ReadWhole(P("data/left1")), "right");
    EXPECT_FALSE(File::FileExists(P("Data/Nothing").c_str()));
}

// A large folder whose names stay while every third of them goes, in runs of neighbours: each one
// left is still found in any case, each one gone is not, whatever names its neighbours had.
TEST_F(FileNamesTest, ALargeFolderFindsEveryNameLeftAfterManyGo)
{
    temp.MakeFolder("Big");
    EXPECT_FALSE(File::FileExists(P("big/NOTHING").c_str()));  // listed now, empty
    const int count = 3000;
    auto name = [](int i) { return "Name" + std::to_string(i); };
    auto gone = [](int i) { return i % 3 == 0 || (i >= 1000 && i < 1200); };
    for (int i = 0; i < count; ++i) temp.Write("Big/" + name(i), std::to_string(i));
    for (int i = 0; i < count; ++i) {
        if (gone(i)) {
            ASSERT_EQ(unlink(P("Big/" + name(i)).c_str()), 0);
        }
    }
    for (int i = 0; i < count; ++i) {
        std::string upper = name(i);
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        if (gone(i))
            ASSERT_FALSE(File::FileExists(P("BIG/" + upper).c_str())) << i;
        else
            ASSERT_EQ(ReadWhole(P("BIG/" + upper)), std::to_string(i)) << i;
    }
    // Names met again after they went are found again.
    for (int i = 0; i < count; i += 3) temp.Write("Big/" + name(i), "again");
    for (int i = 0; i < count; i += 3) ASSERT_EQ(ReadWhole(P("big/name" + std::to_string(i))), "again") << i;
}

// The name a file was moved away from is not taken for a case variant beside it: moving back, or
// making a file of that name, works on the name itself.
TEST_F(FileNamesTest, ANameMovedAwayIsNotTakenForItsCaseVariant)
{
    temp.Write("Data/update.KEG", "lower");
    temp.Write("Data/UPDATE.KEG", "upper");
    ASSERT_TRUE(File::Move(P("Data/update.KEG").c_str(), P("Data/update.KEG.Trash").c_str()));
    EXPECT_FALSE(File::FileExists(P("Data/update.KEG").c_str()));
    ASSERT_TRUE(WriteWhole(P("Data/update.KEG"), "new"));
    EXPECT_EQ(temp.Read("Data/UPDATE.KEG"), "upper");
    ASSERT_TRUE(File::Delete(P("Data/update.KEG").c_str()));
    ASSERT_TRUE(File::Move(P("Data/update.KEG.Trash").c_str(), P("Data/update.KEG").c_str()));
    EXPECT_EQ(temp.Read("Data/update.KEG"), "lower");
    EXPECT_EQ(temp.Read("Data/UPDATE.KEG"), "upper");
    // Without a sibling the name resolves as always.
    temp.Write("Data/Single.txt", "s");
    ASSERT_TRUE(File::Move(P("Data/Single.txt").c_str(), P("Data/Moved.txt").c_str()));
    ASSERT_TRUE(File::Move(P("Data/MOVED.txt").c_str(), P("Data/Single.txt").c_str()));
    EXPECT_EQ(ReadWhole(P("DATA/single.TXT")), "s");
}

TEST_F(FileNamesTest, LongPathsWorkThroughout)
{
    // Well past 1023 characters, within the system's path limit.
    std::string relative;
    for (int i = 0; relative.size() < 1500; ++i) relative += "Component-Number-" + std::to_string(i) + "/";
    std::string folder = P(relative);
    ASSERT_GT(folder.size(), 1500u);
    ASSERT_TRUE(File::CreateDirectory(folder.c_str(), 1));
    EXPECT_EQ(File::Exists(folder.c_str()), File::kPathDirectory);
    std::string file = folder + "payload.bin";
    ASSERT_TRUE(WriteWhole(file, "deep"));
    EXPECT_EQ(ReadWhole(file), "deep");
    File::Info info;
    ASSERT_TRUE(File::GetFileInfo(file.c_str(), &info));
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(Listed(folder), std::vector<std::string>{"payload.bin"});
    std::string upper = file;
    std::transform(upper.begin() + static_cast<long>(temp.Path().size()), upper.end(),
                   upper.begin() + static_cast<long>(temp.Path().size()), ::toupper);
    EXPECT_EQ(ReadWhole(upper), "deep") << "case variants of long paths resolve too";
    ASSERT_TRUE(File::Move(file.c_str(), (folder + "renamed.bin").c_str()));
    EXPECT_GT(File::GetFreeSpace((folder + "missing/x").c_str()), 0u);
    EXPECT_TRUE(File::RemoveDirectoryTree(P("Component-Number-0").c_str(), 0));
    EXPECT_FALSE(temp.Has("Component-Number-0"));
}

TEST_F(FileNamesTest, ResourceForksLiveInAHiddenCompanion)
{
    temp.Write("Icon", "data fork");
    std::string fork = P("Icon") + File::kResourceForkSuffix;
    EXPECT_EQ(ReadWhole(fork), "") << "a file without a companion has an empty fork";
    EXPECT_EQ(File::Exists(fork.c_str()), File::kPathFile);
    File::Info info;
    ASSERT_TRUE(File::GetFileInfo(fork.c_str(), &info));
    EXPECT_EQ(info.size, 0u);
    EXPECT_FALSE(temp.Has(".Icon.rsrc")) << "reading a fork makes nothing";

    ASSERT_TRUE(WriteWhole(fork, "resources"));
    EXPECT_EQ(temp.Read(".Icon.rsrc"), "resources");
    EXPECT_EQ(temp.Read("Icon"), "data fork");
    EXPECT_EQ(ReadWhole(P("ICON/..namedfork/rsrc")), "resources");
    File::Handle* handle = nullptr;
    ASSERT_TRUE(File::Open(fork.c_str(), File::kOpenWrite | File::kOpenExisting, &handle));
    EXPECT_STREQ(handle->name, fork.c_str());
    File::Close(handle);

    // A missing file has no fork.
    EXPECT_FALSE(File::Open((P("Nothing") + File::kResourceForkSuffix).c_str(), File::kOpenRead, &handle));
    EXPECT_EQ(File::GetLastError(), File::kErrorOpen);
    EXPECT_FALSE(WriteWhole(P("Nothing") + File::kResourceForkSuffix, "x"));
    EXPECT_EQ(File::Exists((P("Nothing") + File::kResourceForkSuffix).c_str()), File::kPathNone);

    // Enumeration does not show companions; orphans, which belong to nothing, are plain files.
    temp.Write(".Orphan.rsrc", "left over");
    temp.Write(".hidden", "h");
    EXPECT_EQ(Listed(temp.Path()), (std::vector<std::string>{".Orphan.rsrc", ".hidden", "Icon"}));

    // Moving and deleting carry the companion.
    ASSERT_TRUE(File::Move(P("Icon").c_str(), P("Moved").c_str()));
    EXPECT_FALSE(temp.Has(".Icon.rsrc"));
    EXPECT_EQ(temp.Read(".Moved.rsrc"), "resources");
    ASSERT_TRUE(File::Delete(P("Moved").c_str()));
    EXPECT_FALSE(temp.Has(".Moved.rsrc"));

    // Deleting a fork leaves the file.
    temp.Write("Both", "d");
    temp.Write(".Both.rsrc", "r");
    ASSERT_TRUE(File::Delete((P("Both") + File::kResourceForkSuffix).c_str()));
    EXPECT_FALSE(temp.Has(".Both.rsrc"));
    EXPECT_TRUE(temp.Has("Both"));
}

TEST_F(FileNamesTest, FinderInformationIsKeptWithTheFile)
{
    temp.Write("Game.keg", "archive");
    uint8_t info[File::kFinderInfoSize];
    ASSERT_TRUE(File::GetFinderInfo(P("Game.keg").c_str(), info));
    EXPECT_EQ(std::vector<uint8_t>(info, info + 32), std::vector<uint8_t>(32, 0)) << "none yet: zeros";

    uint8_t set[File::kFinderInfoSize] = {};
    memcpy(set + File::kFinderInfoTypeOffset, "Q!kg", 4);
    memcpy(set + File::kFinderInfoCreatorOffset, "Qel!", 4);
    set[File::kFinderInfoFlagsOffset] = 0x04;
    set[File::kFinderInfoFlagsOffset + 1] = 0x00;
    ASSERT_TRUE(File::SetFinderInfo(P("game.KEG").c_str(), set));
    ASSERT_TRUE(File::GetFinderInfo(P("Game.keg").c_str(), info));
    EXPECT_EQ(memcmp(info, set, 32), 0);

    char raw[64];
    ssize_t length = getxattr(P("Game.keg").c_str(), "user.tarnwick.finderinfo", raw, sizeof raw);
    if (length < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
        EXPECT_EQ(temp.Read(".Game.keg.finderinfo").substr(0, 8), "Q!kgQel!");
    } else {
        ASSERT_EQ(length, 32);
        EXPECT_EQ(std::string(raw, 8), "Q!kgQel!") << "big-endian codes, first character first";
    }
    EXPECT_EQ(Listed(temp.Path()), std::vector<std::string>{"Game.keg"});

    // A companion written where attributes are refused reads back the same way.
    temp.Write("Other", "x");
    temp.Write(".Other.finderinfo", std::string("TEXTttxt") + std::string(24, '\0'));
    ASSERT_TRUE(File::GetFinderInfo(P("Other").c_str(), info));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info), 8), "TEXTttxt");
    EXPECT_EQ(Listed(temp.Path()), (std::vector<std::string>{"Game.keg", "Other"}));

    // It moves with the file, across volumes too, and copying keeps the fork.
    ASSERT_TRUE(File::Move(P("Game.keg").c_str(), P("Renamed.keg").c_str()));
    ASSERT_TRUE(File::GetFinderInfo(P("Renamed.keg").c_str(), info));
    EXPECT_EQ(memcmp(info, set, 32), 0);
    std::string other = TempDir::OtherDeviceBase();
    if (!other.empty()) {
        TempDir there(other);
        temp.Write(".Renamed.keg.rsrc", "fork");
        ASSERT_TRUE(File::Move(P("Renamed.keg").c_str(), there.Join("Far.keg").c_str()));
        ASSERT_TRUE(File::GetFinderInfo(there.Join("Far.keg").c_str(), info));
        EXPECT_EQ(memcmp(info, set, 32), 0);
        EXPECT_EQ(there.Read(".Far.keg.rsrc"), "fork");
        EXPECT_FALSE(temp.Has(".Renamed.keg.rsrc"));

        temp.Write("Folder/.Other.finderinfo", std::string("TEXTttxt") + std::string(24, '\0'));
        temp.Write("Folder/Other", "x");
        temp.Write("Folder/.Other.rsrc", "r");
        ASSERT_TRUE(File::Move(P("Folder").c_str(), there.Join("Folder").c_str()));
        EXPECT_EQ(there.Read("Folder/.Other.rsrc"), "r");
        ASSERT_TRUE(File::GetFinderInfo(there.Join("Folder/Other").c_str(), info));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info), 8), "TEXTttxt");
    }

    EXPECT_FALSE(File::GetFinderInfo(P("missing").c_str(), info));
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    EXPECT_FALSE(File::SetFinderInfo(P("missing").c_str(), set));
    EXPECT_FALSE(temp.Has(".missing.finderinfo"));
}
