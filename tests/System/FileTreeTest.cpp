// Folder walks, tree removal and moves on the real file system, with links, failures and a second
// volume where the machine has one.
#include "Source/System/File/File.h"

#include "fixtures/FaultLayer.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace File = Tarnwick::File;
namespace Filestack = Tarnwick::Filestack;

using TarnwickTest::Fault;
using TarnwickTest::ScopedFault;
using TarnwickTest::TempDir;

namespace {

// Passed as the context of an enumeration and filled in by Collect, so each test can compare what
// was reported. A negative stopAfter means the walk is never cut short.
struct Seen {
    std::vector<std::string> names;  // "name" for files, "name/" for folders
    std::string folder;
    int stopAfter = -1;
};

// Records one entry and tells the enumeration whether to go on. The entry is stored before the
// limit is tested, so the one that reaches the limit is still in names: with stopAfter 1 the first
// entry is kept, 1 < 1 is false, and the walk ends there.
bool Collect(File::EnumEntry* entry)
{
    Seen* seen = static_cast<Seen*>(entry->context);
    seen->folder = entry->folder;
    seen->names.push_back(std::string(entry->name) + (entry->isDirectory ? "/" : ""));
    return seen->stopAfter < 0 || static_cast<int>(seen->names.size()) < seen->stopAfter;
}

// The folder's entries in the order the system yields them.
std::vector<std::string> DirectoryOrder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // The system lists the folder itself and its parent as entries too; both are dropped, because
    // the enumeration under test is not expected to report them.
    while (dirent* entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own TempDir
// and may reuse names such as "tree" or "file".
class FileTreeTest : public ::testing::Test {
protected:
    std::string P(const std::string& relative) const { return temp.Join(relative); }
    TempDir temp;
};

}  // namespace

TEST_F(FileTreeTest, EnumerateReportsFilesFoldersAndWhatLinksPointTo)
{
    temp.Write("w/file", "x");
    temp.MakeFolder("w/folder");
    temp.Write("target", "t");
    ASSERT_EQ(symlink(P("target").c_str(), P("w/to-file").c_str()), 0);
    ASSERT_EQ(symlink(P("w/folder").c_str(), P("w/to-folder").c_str()), 0);
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("w/dangling").c_str()), 0);
    // The link names itself by a relative target, so resolving it can never arrive at a file or
    // folder.
    ASSERT_EQ(symlink("loop", P("w/loop").c_str()), 0);
    // A fifo is neither a regular file nor a folder. Like the dangling and looping links, it has
    // to be left out of the results.
    ASSERT_EQ(mkfifo(P("w/fifo").c_str(), 0600), 0);
    Seen seen;
    ASSERT_TRUE(File::Enumerate(P("w").c_str(), &seen, Collect));
    // The system promises no order for directory entries, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(seen.names.begin(), seen.names.end());
    EXPECT_EQ(seen.names, (std::vector<std::string>{"file", "folder/", "to-file", "to-folder/"}));
    EXPECT_EQ(seen.folder, P("w"));

    Seen stopped;
    stopped.stopAfter = 1;
    // A callback that stops the walk makes Enumerate return false, the same result as a folder
    // that can't be listed.
    EXPECT_FALSE(File::Enumerate(P("w").c_str(), &stopped, Collect));
    EXPECT_EQ(stopped.names.size(), 1u);

    Seen none;
    EXPECT_FALSE(File::Enumerate(P("missing").c_str(), &none, Collect));
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    // A regular file given as the folder fails as well. Both failing calls share one Seen, so the
    // empty check below covers the two of them.
    EXPECT_FALSE(File::Enumerate(P("w/file").c_str(), &none, Collect));
    EXPECT_TRUE(none.names.empty());
}

TEST_F(FileTreeTest, EnumerateFilesFirstKeepsTheFoldersOwnOrder)
{
    // Names are created out of alphabetical order, so a sorted result would probably not match the
    // folder's own order.
    for (const char* name : {"b", "a", "d", "c"}) temp.Write(std::string("w/") + name, name);
    for (const char* name : {"y", "x", "z"}) temp.MakeFolder(std::string("w/") + name);
    std::vector<std::string> files, folders;
    // Files are named a to d and folders x to z, so comparing with "x" is enough to split the
    // listing while keeping the relative order inside each group.
    for (const std::string& name : DirectoryOrder(P("w"))) (name >= "x" ? folders : files).push_back(name);
    std::vector<std::string> expected = files;
    for (const std::string& name : folders) expected.push_back(name + "/");

    Seen seen;
    ASSERT_TRUE(File::EnumerateFilesFirst(P("w").c_str(), &seen, Collect));
    EXPECT_EQ(seen.names, expected);
    EXPECT_EQ(seen.folder, P("w")) << "folders are reported with the path as given";

    Seen stopped;
    // There are four files and three folders, so the fifth report is the first folder. The stop
    // must therefore work in the second phase and not only among the files.
    stopped.stopAfter = 5;  // in the folder part
    EXPECT_FALSE(File::EnumerateFilesFirst(P("w").c_str(), &stopped, Collect));
    EXPECT_EQ(stopped.names.size(), 5u);
    EXPECT_FALSE(File::EnumerateFilesFirst(P("missing").c_str(), &stopped, Collect));
}

TEST_F(FileTreeTest, RemoveDirectoryTreeRemovesEverythingButNeverFollowsLinks)
{
    temp.Write("outside/keep", "precious");
    temp.MakeFolder("outside/sub");
    temp.Write("tree/a", "1");
    temp.Write("tree/deep/er/b", "2");
    temp.MakeFolder("tree/empty");
    // The links sit at two depths and lead to a folder, to a file and to nothing. In each case
    // only the link itself may be deleted, which the checks on "outside" confirm afterwards.
    ASSERT_EQ(symlink(P("outside").c_str(), P("tree/link-to-folder").c_str()), 0);
    ASSERT_EQ(symlink(P("outside/keep").c_str(), P("tree/deep/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(P("gone").c_str(), P("tree/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(P("tree/fifo").c_str(), 0600), 0);

    EXPECT_TRUE(File::RemoveDirectoryTree(P("tree").c_str(), 0));
    EXPECT_FALSE(temp.Has("tree"));
    EXPECT_EQ(temp.Read("outside/keep"), "precious");
    EXPECT_TRUE(temp.Has("outside/sub"));

    // A tree that is itself a link to a folder: the link goes, its target stays.
    ASSERT_EQ(symlink(P("outside").c_str(), P("alias").c_str()), 0);
    // With a trailing slash, POSIX path lookup goes through the link to the folder behind it. The
    // removal has to deal with the slash to act on the link and not on "outside".
    EXPECT_TRUE(File::RemoveDirectoryTree((P("alias") + "/").c_str(), 0));
    EXPECT_FALSE(temp.Has("alias"));
    EXPECT_EQ(temp.Read("outside/keep"), "precious");

    // A file is not a tree: nothing is deleted.
    EXPECT_FALSE(File::RemoveDirectoryTree(P("outside/keep").c_str(), 0));
    EXPECT_TRUE(temp.Has("outside/keep"));
    ASSERT_EQ(symlink(P("outside/keep").c_str(), P("file-alias").c_str()), 0);
    // A link is accepted as a tree only when it leads to a folder. This one leads to a file, so
    // the call fails and the link stays.
    EXPECT_FALSE(File::RemoveDirectoryTree(P("file-alias").c_str(), 0));
    EXPECT_TRUE(temp.Has("file-alias"));
    EXPECT_FALSE(File::RemoveDirectoryTree(P("missing").c_str(), 0));
    EXPECT_FALSE(File::RemoveDirectoryTree(nullptr, 0));

    // Backslash paths walk with backslashes.
    temp.Write("back/x/y", "1");
    EXPECT_TRUE(File::RemoveDirectoryTree((temp.Path() + "\\back").c_str(), 1));
    EXPECT_FALSE(temp.Has("back"));
}

TEST_F(FileTreeTest, RemoveDirectoryTreeRemovesFilesWithTheirForks)
{
    // Each file's fork is a hidden companion that goes when its file goes. The folder's listing is
    // read ahead, so the walk still meets companions whose files it has already deleted: whatever
    // the order of the entries, those are gone, not failures.
    for (int i = 0; i < 40; ++i) {
        // Forty pairs in each of two folders make it likely that the listing holds some companions
        // before their file and others after it.
        std::string name = "f" + std::to_string(i);
        temp.Write("tree/" + name, "data");
        temp.Write("tree/." + name + ".rsrc", "fork");
        temp.Write("tree/sub/" + name, "data");
        temp.Write("tree/sub/." + name + ".rsrc", "fork");
    }
    // No file named "orphan" exists, so no other deletion takes this companion along. The walk has
    // to delete it by itself or the folder would not be empty.
    temp.Write("tree/.orphan.rsrc", "belongs to nothing");
    EXPECT_TRUE(File::RemoveDirectoryTree(P("tree").c_str(), 0));
    EXPECT_FALSE(temp.Has("tree"));
}

TEST_F(FileTreeTest, RemoveDirectoryTreeGoesOnAfterAFailureAndReportsIt)
{
    temp.Write("tree/a", "1");
    temp.Write("tree/sub/stuck", "2");
    temp.Write("tree/sub/b", "3");
    temp.Write("tree/z", "4");
    {
        // Only deletions whose path contains "/stuck" are made to fail, and they fail each time.
        // The neighbours in the same folder can still be deleted, which shows that the walk
        // carries on.
        Fault stuck;
        stuck.operation = Filestack::kDelete;
        stuck.everyAfter = true;
        stuck.pathPart = "/stuck";
        ScopedFault fault(stuck);
        EXPECT_FALSE(File::RemoveDirectoryTree(P("tree").c_str(), 0));
        EXPECT_TRUE(fault.Fired());
    }
    EXPECT_TRUE(temp.Has("tree/sub/stuck"));
    EXPECT_FALSE(temp.Has("tree/a"));
    EXPECT_FALSE(temp.Has("tree/z"));
    EXPECT_FALSE(temp.Has("tree/sub/b"));
    // The fault ended with its scope, so a second call can finish what the first left: the stuck
    // file and the two folders that could not be removed while it was there.
    EXPECT_TRUE(File::RemoveDirectoryTree(P("tree").c_str(), 0));

    // The last removal failing is a failure too.
    temp.Write("tree2/a", "1");
    // tree2 has no subfolders, so the first folder removal is that of the root itself, after its
    // file has gone.
    ScopedFault last(Filestack::kRemoveDirectory, 1);
    EXPECT_FALSE(File::RemoveDirectoryTree(P("tree2").c_str(), 0));
    EXPECT_TRUE(temp.Has("tree2"));
    EXPECT_FALSE(temp.Has("tree2/a"));
}

TEST_F(FileTreeTest, MoveNeverReplacesAnExistingDestination)
{
    temp.Write("a", "from");
    temp.Write("b", "to");
    EXPECT_FALSE(File::Move(P("a").c_str(), P("b").c_str()));
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    EXPECT_EQ(temp.Read("a"), "from");
    EXPECT_EQ(temp.Read("b"), "to");

    // A dangling link and an empty folder are destinations too.
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    // An existence test that follows links would find nothing here, and a plain POSIX rename would
    // replace the link. The move has to look at the link itself.
    EXPECT_FALSE(File::Move(P("a").c_str(), P("dangling").c_str()));
    temp.MakeFolder("empty");
    temp.MakeFolder("full/inside");
    // POSIX rename lets a folder replace an empty folder, so the refusal can't be left to the
    // system's default behaviour.
    EXPECT_FALSE(File::Move(P("full").c_str(), P("empty").c_str()));
    EXPECT_TRUE(temp.Has("full/inside"));

    EXPECT_TRUE(File::Move(P("a").c_str(), P("c").c_str()));
    EXPECT_FALSE(temp.Has("a"));
    EXPECT_EQ(temp.Read("c"), "from");
    EXPECT_TRUE(File::Move(P("full").c_str(), P("moved").c_str()));
    EXPECT_TRUE(temp.Has("moved/inside"));
    EXPECT_FALSE(File::Move(P("none").c_str(), P("d").c_str()));
    EXPECT_FALSE(File::Move(nullptr, P("d").c_str()));
}

TEST_F(FileTreeTest, MoveAcrossVolumesCopiesFilesAndWholeFolders)
{
    // A rename can't cross file systems, so these moves must copy and then delete the source.
    // Without a second file system that path can't be reached, and the test is skipped.
    std::string other = TempDir::OtherDeviceBase();
    if (other.empty()) GTEST_SKIP() << "no second file system to move across";
    TempDir there(other);
    // The size is 3145745 bytes. The odd 17 at the end leaves a partial last block for any copy
    // buffer with a power-of-two size above 16.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The first term repeats every 256 bytes, while the second shifts the pattern by one for each
    // 4096. Byte 0 is 0 and byte 4096 is 1, so neighbouring blocks differ and a repeated or
    // swapped one would show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    temp.Write("file", big);
    ASSERT_TRUE(File::Move(P("file").c_str(), there.Join("file").c_str()));
    EXPECT_FALSE(temp.Has("file"));
    EXPECT_EQ(there.Read("file"), big);

    temp.Write("exists", "mine");
    there.Write("exists", "theirs");
    EXPECT_FALSE(File::Move(P("exists").c_str(), there.Join("exists").c_str()));
    EXPECT_EQ(temp.Read("exists"), "mine");
    EXPECT_EQ(there.Read("exists"), "theirs");

    temp.Write("folder/a", "1");
    temp.Write("folder/sub/b", "22");
    temp.MakeFolder("folder/sub/empty");
    temp.Write("elsewhere", "not inside");
    // The target is relative, so the same text leads elsewhere once the link is on the other
    // volume. The test compares the stored text and doesn't follow the link.
    ASSERT_EQ(symlink("../elsewhere", P("folder/link").c_str()), 0);
    ASSERT_TRUE(File::Move(P("folder").c_str(), there.Join("folder").c_str()));
    EXPECT_FALSE(temp.Has("folder"));
    EXPECT_EQ(there.Read("folder/a"), "1");
    EXPECT_EQ(there.Read("folder/sub/b"), "22");
    EXPECT_TRUE(there.Has("folder/sub/empty"));
    char target[64] = {};
    // readlink adds no terminator. The zeroed buffer and the byte held back keep the result a
    // valid string for the comparison below.
    ASSERT_GT(readlink(there.Join("folder/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../elsewhere") << "a link is copied as a link";
    EXPECT_EQ(temp.Read("elsewhere"), "not inside");
}

TEST_F(FileTreeTest, AFolderMoveAcrossVolumesThatFailsLosesNothing)
{
    std::string other = TempDir::OtherDeviceBase();
    if (other.empty()) GTEST_SKIP() << "no second file system to move across";
    TempDir there(other);
    for (const char* name : {"a", "b", "c", "d"}) temp.Write(std::string("folder/") + name, name);
    {
        // The fault is set on the third write while four files wait to be copied, so the move
        // breaks off partway. No source may be deleted before the whole folder has arrived.
        ScopedFault fault(Filestack::kWriteAt, 3, File::kErrorPosixBase + 28);  // the disk is full
        EXPECT_FALSE(File::Move(P("folder").c_str(), there.Join("folder").c_str()));
        EXPECT_TRUE(fault.Fired());
    }
    EXPECT_FALSE(there.Has("folder")) << "the part that was copied is taken away again";
    // Each file holds its own name as content, so this finds lost files as well as mixed-up ones.
    for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(temp.Read(std::string("folder/") + name), name);
}

TEST_F(FileTreeTest, AFailedCopyAcrossVolumesLeavesTheSourceAndNoDestination)
{
    std::string other = TempDir::OtherDeviceBase();
    if (other.empty()) GTEST_SKIP() << "no second file system to move across";
    TempDir there(other);
    temp.Write("file", "payload");
    {
        ScopedFault fault(Filestack::kRead, 1, File::kErrorPosixBase + 5);
        EXPECT_FALSE(File::Move(P("file").c_str(), there.Join("file").c_str()));
    }
    EXPECT_EQ(temp.Read("file"), "payload");
    EXPECT_FALSE(there.Has("file"));
    {
        // The destination does not open: error 4 and the source is closed again.
        ScopedFault fault(Filestack::kOpen, 2);
        // This one is here for its count of close calls. The source is opened first and the
        // destination second, so with the second open failing, exactly one handle is left to
        // close.
        ScopedFault closes(Filestack::kClose, 0);
        EXPECT_FALSE(File::Move(P("file").c_str(), there.Join("file").c_str()));
        EXPECT_EQ(File::GetLastError(), File::kErrorOpen);
        EXPECT_EQ(closes.Calls(), 1u);
    }
    EXPECT_EQ(temp.Read("file"), "payload");
    EXPECT_FALSE(there.Has("file"));
}

namespace {

// A layer that makes every handle look bigger than its file, as when the file shrinks during a copy.
bool gInflate = false;

// Lets the layers below answer first, then adds 1000 to the size they reported. Only successful
// queries made by handle are changed; those that carry a path keep the true size. With gInflate
// false, the answer passes through untouched.
bool InflatedInfo(Filestack::Layer* layer, Filestack::Request* request)
{
    // The address of gInflate serves as the layer's identity and must match the id set in the
    // table, while its value is the switch.
    bool ok = TarnwickTest::PassBelow(layer, &gInflate, request);
    if (ok && gInflate && request->handle && !request->path) request->info->size += 1000;
    return ok;
}

}  // namespace

TEST_F(FileTreeTest, ACopyThatReadsShortFailsInsteadOfLooping)
{
    std::string other = TempDir::OtherDeviceBase();
    if (other.empty()) GTEST_SKIP() << "no second file system to move across";
    TempDir there(other);
    // The table is static because it stays pushed after the test returns, and the flag prevents a
    // second push if the test is repeated in the same process.
    static Filestack::Layer table = {};
    static bool pushed = false;
    if (!pushed) {
        table.id = &gInflate;
        table.slots[Filestack::SlotIndex(Filestack::kFileInfo)] = InflatedInfo;
        Filestack::Push(&table);
        pushed = true;
    }
    temp.Write("shrinking", "only this much");
    // The switch is on for the move alone, and the result is kept in a variable so that the switch
    // is off again before anything is checked. The file has 14 bytes but is reported as 1014, so
    // the copy runs out of data early.
    gInflate = true;
    bool moved = File::Move(P("shrinking").c_str(), there.Join("shrinking").c_str());
    gInflate = false;
    EXPECT_FALSE(moved);
    EXPECT_EQ(File::GetLastError(), File::kErrorEndOfFile);
    EXPECT_EQ(temp.Read("shrinking"), "only this much");
    EXPECT_FALSE(there.Has("shrinking"));

    // An empty file copies as an empty file.
    temp.Write("empty", "");
    // The layer is still in place but switched off. A size of zero means there is nothing to read,
    // which must not be mistaken for the early end of file tested above.
    ASSERT_TRUE(File::Move(P("empty").c_str(), there.Join("empty").c_str()));
    EXPECT_TRUE(there.Has("empty"));
    EXPECT_EQ(there.Read("empty"), "");
}
