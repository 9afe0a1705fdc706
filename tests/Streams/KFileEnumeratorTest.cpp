// Enumerating an archive's entries: over an archive file's name cache and over a folder archive's
// folder on disk.
#include "KegImage.h"
#include "KegTestSupport.h"
#include "fixtures/TempDir.h"

#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KFileEnumerator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace KegTest;

namespace {

// "B(3)" for a folder, "x.txt(2)" for a file and so on, the end code last: "end(0)".
std::string Listing(KFileEnumeratorHandle enumerator, uint32_t size = 1024)
{
    std::string listing;
    for (int guard = 0; guard < 100; ++guard) {
        char buffer[1024] = "unchanged";
        const uint32_t result = KFileEnumerate(enumerator, buffer, size);
        if (result == KFILE_ENUM_FILE || result == KFILE_ENUM_FOLDER || result == KFILE_ENUM_DELETED_FILE) {
            listing += std::string(buffer) + "(" + std::to_string(result) + ") ";
            continue;
        }
        return listing + "end(" + std::to_string(result) + ")";
    }
    return listing + "...";
}

std::string Listing(KFileArchiveHandle archive, const char* path, uint32_t flags, uint32_t size = 1024)
{
    KFileEnumeratorHandle enumerator = nullptr;
    if (!KFileOpenArchiveEnumerator(archive, path, flags, &enumerator)) return "<not opened>";
    const std::string listing = Listing(enumerator, size);
    KFileCloseEnumerator(enumerator);
    return listing;
}

// An archive file made by the library, holding a tree of files, one delete marker and a name that
// differs from a folder only in letter case.
class ArchiveFileEnumeration : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string path = temp.Join("tree.keg");
        archive = CreateArchiveFile(path);
        ASSERT_NE(nullptr, archive);
        for (const char* name : {"A\\x.txt", "A\\B\\y.txt", "A\\B\\C\\w.txt", "z.txt", "a\\lower.txt"})
            ASSERT_TRUE(WriteFile(archive, name, name));
        ASSERT_TRUE(KFileCreateDeleteMarker(archive, "A\\gone.txt"));
        // Read back from the disk: the names come from the listfile the library wrote.
        ASSERT_TRUE(KFileCloseArchive(archive));
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    }
    void TearDown() override { KFileCloseArchive(archive); }

    TarnwickTest::TempDir temp;
    KFileArchiveHandle archive = nullptr;
};

// The name cache is in byte-wise order: "A\B\C\w.txt" < "A\B\y.txt" < "A\gone.txt" < "A\x.txt" <
// "a\lower.txt" < "z.txt".
TEST_F(ArchiveFileEnumeration, ListsFilesAndFoldersBelowThePath)
{
    struct Case {
        const char* path;
        uint32_t flags;
        const char* listing;
    };
    const Case cases[] = {
        {"A", 3, "B\\C\\w.txt(2) B\\y.txt(2) x.txt(2) end(0)"},
        // Each folder once, parents first, each before the names below it.
        {"A", 7, "B(3) B\\C(3) B\\C\\w.txt(2) B\\y.txt(2) x.txt(2) end(0)"},
        {"A", 6, "B(3) x.txt(2) end(0)"},
        {"A", 11, "B\\C\\w.txt(2) B\\y.txt(2) gone.txt(4) x.txt(2) end(0)"},
        {"A\\B\\", 2, "y.txt(2) end(0)"},
        {"a/B", 3, "end(0)"},
        {"A/B", 3, "C\\w.txt(2) y.txt(2) end(0)"},
        {"a", 3, "lower.txt(2) end(0)"},
        // The whole archive: the special files are never listed.
        {nullptr, 2, "z.txt(2) end(0)"},
        {"", 4, "A(3) a(3) end(0)"},
        {"", 5, "A(3) A\\B(3) A\\B\\C(3) a(3) end(0)"},
        {"Nothing", 7, "end(0)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Listing(archive, c.path, c.flags), c.listing) << (c.path ? c.path : "null") << " " << c.flags;
}

// A name that does not fit ends the enumeration; the call after it gives the end code.
TEST_F(ArchiveFileEnumeration, ANameThatDoesNotFitEndsTheListing)
{
    struct Case {
        uint32_t flags;
        uint32_t size;
        const char* listing;
    };
    const Case cases[] = {
        {2, 5, "end(6)"},  // "x.txt" needs 6 bytes
        {2, 6, "x.txt(2) end(0)"},
        {4, 1, "end(6)"},  // "B" needs 2
        {4, 2, "B(3) end(0)"},
    };
    for (const Case& c : cases) {
        KFileEnumeratorHandle enumerator = nullptr;
        ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "A", c.flags, &enumerator));
        EXPECT_EQ(Listing(enumerator, c.size), c.listing) << c.flags << " " << c.size;
        char buffer[16];
        EXPECT_EQ(KFileEnumerate(enumerator, buffer, sizeof buffer), uint32_t(KFILE_ENUM_END));
        KFileCloseEnumerator(enumerator);
    }
}

TEST_F(ArchiveFileEnumeration, NeitherFilesNorFoldersIsRefused)
{
    KFileEnumeratorHandle enumerator = reinterpret_cast<KFileEnumeratorHandle>(1);
    EXPECT_FALSE(KFileOpenArchiveEnumerator(archive, "A", KFILE_ENUM_RECURSIVE | KFILE_ENUM_DELETED, &enumerator));
    EXPECT_EQ(nullptr, enumerator);
    EXPECT_EQ(uint32_t(KFILE_ERROR_INVALID_PARAMETER), KFileGetLastError());
    EXPECT_EQ("KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER", LastPosted());
    EXPECT_FALSE(KFileOpenArchiveEnumerator(nullptr, "A", 3, &enumerator));
    EXPECT_EQ(uint32_t(KFILE_ERROR_INVALID_HANDLE), KFileGetLastError());
}

// A view lists below its own folder; an enumerator keeps its archive (and the name cache) alive
// after the handle it came from was closed.
TEST_F(ArchiveFileEnumeration, ViewsAndClosedHandles)
{
    KFileArchiveHandle view = nullptr;
    ASSERT_TRUE(KFileOpenArchiveView(archive, "A", 0, &view));
    EXPECT_EQ(Listing(view, "B", 3), "C\\w.txt(2) y.txt(2) end(0)");

    KFileEnumeratorHandle enumerator = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(view, nullptr, 6, &enumerator));
    EXPECT_TRUE(KFileCloseArchive(view));
    EXPECT_TRUE(KFileCloseArchive(archive));
    archive = nullptr;
    EXPECT_EQ(Listing(enumerator), "B(3) x.txt(2) end(0)");
    KFileCloseEnumerator(enumerator);
}

// Names are added and removed while an enumerator runs: it goes on from where it was.
TEST(KFileEnumerator, GoesOnWhileNamesComeAndGo)
{
    TarnwickTest::TempDir temp;
    KFileArchiveHandle archive = CreateArchiveFile(temp.Join("live.keg"));
    ASSERT_NE(nullptr, archive);
    for (const char* name : {"b", "d", "f"}) ASSERT_TRUE(WriteFile(archive, name, name));

    KFileEnumeratorHandle enumerator = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, nullptr, 2, &enumerator));
    char buffer[64];
    ASSERT_EQ(KFileEnumerate(enumerator, buffer, sizeof buffer), uint32_t(KFILE_ENUM_FILE));
    EXPECT_STREQ(buffer, "b");
    EXPECT_EQ(KFileDeleteFile(archive, "b", 0), 1u);
    EXPECT_EQ(KFileDeleteFile(archive, "d", 0), 1u);
    ASSERT_TRUE(WriteFile(archive, "e", "e"));
    ASSERT_TRUE(WriteFile(archive, "a", "a"));
    EXPECT_EQ(Listing(enumerator), "e(2) f(2) end(0)");
    KFileCloseEnumerator(enumerator);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// The tables hold only hashes: a stored file the listfile does not name cannot be listed, and the
// end says so.
TEST(KFileEnumerator, AnIncompleteListfileEndsWithItsOwnCode)
{
    for (bool listed : {true, false}) {
        KegImage image;
        image.Add("Data\\a.txt", "a");
        image.Add("Data\\hidden.txt", "h").listed = listed;
        KFileArchiveHandle archive = OpenImage(image.Build());
        ASSERT_NE(nullptr, archive);
        EXPECT_EQ(Listing(archive, "Data", 3), listed ? "a.txt(2) hidden.txt(2) end(0)" : "a.txt(2) end(1)");
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

// A folder archive lists its folder on disk. Each folder below holds one file, so the listing does
// not depend on the order in which the disk gives a folder's entries.
class FolderArchiveEnumeration : public ::testing::Test {
protected:
    void SetUp() override
    {
        temp.Write("Data/a.txt", "a");
        temp.Write("Data/Sub/b.txt", "b");
        temp.Write("Data/Sub/Deep/c.txt", "c");
        temp.Write("Data/Alpha/d.txt", "d");
        outside.Write("secret.txt", "s");
        // Links to folders: one out of the archive, one round in a circle.
        ASSERT_EQ(symlink(outside.Path().c_str(), temp.Join("Data/Out").c_str()), 0);
        ASSERT_EQ(symlink(temp.Join("Data").c_str(), temp.Join("Data/Sub/Loop").c_str()), 0);
        ASSERT_TRUE(KFileOpenArchive(temp.Join("Data").c_str(), 0, 0, &archive));
    }
    void TearDown() override { KFileCloseArchive(archive); }

    TarnwickTest::TempDir outside;
    TarnwickTest::TempDir temp;
    KFileArchiveHandle archive = nullptr;
};

TEST_F(FolderArchiveEnumeration, ListsTheFolderWithoutFollowingLinks)
{
    struct Case {
        const char* path;
        uint32_t flags;
        const char* listing;
    };
    const Case cases[] = {
        {nullptr, 3, "a.txt(2) Alpha\\d.txt(2) Sub\\b.txt(2) Sub\\Deep\\c.txt(2) end(0)"},
        {"", 7, "a.txt(2) Alpha(3) Alpha\\d.txt(2) Sub(3) Sub\\b.txt(2) Sub\\Deep(3) Sub\\Deep\\c.txt(2) end(0)"},
        {"", 6, "a.txt(2) Alpha(3) Sub(3) end(0)"},
        {"", 5, "Alpha(3) Sub(3) Sub\\Deep(3) end(0)"},
        {"Sub", 3, "b.txt(2) Deep\\c.txt(2) end(0)"},
        {"Sub/", 7, "b.txt(2) Deep(3) Deep\\c.txt(2) end(0)"},
        {"Missing", 3, "<not opened>"},
        {"..", 3, "<not opened>"},
        {"Sub\\..\\..", 3, "<not opened>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Listing(archive, c.path, c.flags), c.listing) << (c.path ? c.path : "null") << " " << c.flags;
}

TEST_F(FolderArchiveEnumeration, ANameThatDoesNotFitEndsTheListing)
{
    EXPECT_EQ(Listing(archive, "Sub", 2, 5), "end(6)");  // "b.txt" needs 6 bytes
    EXPECT_EQ(Listing(archive, "Sub", 2, 6), "b.txt(2) end(0)");
    EXPECT_EQ(Listing(archive, "Sub", 4, 4), "end(6)");  // "Deep" needs 5
    EXPECT_EQ(Listing(archive, "Sub", 4, 5), "Deep(3) end(0)");
}

}  // namespace
