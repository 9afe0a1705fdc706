// The archive registry: its order, searches over all archives, delete markers, handles, views,
// folder archives and the base path.
#include "KegImage.h"
#include "KegTestSupport.h"
#include "fixtures/TempDir.h"

#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/Packages/Kegfile/KFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace KegTest;

namespace {

// Builds an archive image with two files that hold the same data: the given name, whose flags are
// widened by extraFlags, and an unflagged "own-" + data that tells this archive from others
// holding the same name. ImageWith("x", "older") gives "x" and "own-older".
std::vector<uint8_t> ImageWith(const std::string& name, const std::string& data, uint32_t extraFlags = 0)
{
    KegImage image;
    image.Add(name, data).flags |= extraFlags;
    image.Add("own-" + data, data);
    return image.Build();
}

}  // namespace

TEST(KFileRegistry, OrderIsPriorityThenYoungestFirst)
{
    ASSERT_EQ(nullptr, KFileGetNextArchive(nullptr)) << "a test left an archive open";
    // The opening order is part of the test: older and younger share priority 1, so nothing but
    // the time of opening can separate them, while top stands between them in time and comes first
    // through its priority 2.
    KFileArchiveHandle older = OpenImage(ImageWith("x", "older"), 1);
    KFileArchiveHandle top = OpenImage(ImageWith("x", "top"), 2);
    KFileArchiveHandle younger = OpenImage(ImageWith("x", "younger"), 1);
    ASSERT_TRUE(older && top && younger);

    EXPECT_EQ(top, KFileGetNextArchive(nullptr));
    EXPECT_EQ(younger, KFileGetNextArchive(top));
    EXPECT_EQ(older, KFileGetNextArchive(younger));
    EXPECT_EQ(nullptr, KFileGetNextArchive(older));
    EXPECT_EQ("top", Load(nullptr, "x"));

    EXPECT_TRUE(KFileCloseArchive(top));
    // With priority 2 gone, two copies of "x" remain at priority 1, and the search takes the one
    // opened last.
    EXPECT_EQ("younger", Load(nullptr, "x"));
    EXPECT_EQ(nullptr, KFileGetNextArchive(top)) << "a closed handle is not registered";
    EXPECT_TRUE(KFileCloseArchive(younger));
    EXPECT_TRUE(KFileCloseArchive(older));
    EXPECT_EQ(nullptr, KFileGetNextArchive(nullptr));
}

TEST(KFileRegistry, DeleteMarkerHidesLowerCopies)
{
    KFileArchiveHandle lower = OpenImage(ImageWith("Data\\x.txt", "lower"), 1);
    // The same name as in the lower archive, but as a delete marker at priority 2, so a search
    // over the registry meets it before the real copy at priority 1.
    KFileArchiveHandle marker = OpenImage(ImageWith("Data\\x.txt", "", Kegfile::KEG_BLOCK_DELETE_MARKER), 2);
    ASSERT_TRUE(lower && marker);

    KFileArchiveHandle where = nullptr;
    // A null handle searches the registered archives in order. The marker ends that search with 0,
    // instead of letting it go on to the copy below.
    EXPECT_EQ(0u, KFileLocateFile(nullptr, "data/x.txt", 0, &where));
    EXPECT_TRUE(KFileIsDeleted(nullptr, "data/x.txt"));
    KFileFileHandle file = nullptr;
    EXPECT_EQ(0u, KFileOpenFileEx(nullptr, "data/x.txt", 0, &file));
    EXPECT_EQ(KFILE_ERROR_FILE_NOT_FOUND, KFileGetLastError());
    // Asked directly, the lower archive still has its copy.
    EXPECT_EQ("lower", Load(lower, "data/x.txt"));
    // A marker hides its own name and nothing else: this name is found in the lower archive
    // although the marker's archive comes first.
    EXPECT_EQ(1u, KFileLocateFile(nullptr, "own-lower", 0, &where));
    EXPECT_EQ(lower, where);

    // A marker made through the API hides the file just the same.
    EXPECT_TRUE(KFileCloseArchive(marker));
    EXPECT_EQ("lower", Load(nullptr, "data/x.txt"));
    // The test holds its own reference on the unit, because it still reads unit->data after the
    // archive on it was closed. That reference is given back after the reopened archive is closed.
    StreamsTest::MemoryUnit* unit = StreamsTest::MemoryUnit::Create();
    KFileArchiveHandle created = nullptr;
    ASSERT_TRUE(KFileCreateArchiveUnit(unit, "created", 3, 0, &created));
    // Upper case and a forward slash, where the lower archive has "Data\x.txt": marker names match
    // without regard to letter case or kind of slash, as lookups do.
    EXPECT_TRUE(KFileCreateDeleteMarker(created, "Data/X.TXT"));
    EXPECT_FALSE(KFileCreateDeleteMarker(created, "Data/X.TXT")) << "a second marker of one name";
    EXPECT_TRUE(KFileIsDeleted(nullptr, "data\\x.txt"));
    EXPECT_EQ("<missing>", Load(nullptr, "data/x.txt"));
    EXPECT_TRUE(KFileCloseArchive(created));
    // ... and still after the write-back.
    EXPECT_EQ("lower", Load(nullptr, "data/x.txt"));
    // The bytes that closing wrote into the unit are opened as a new archive, so the marker found
    // next can come from nowhere but the written tables.
    KFileArchiveHandle reopened = OpenImage(unit->data, 3);
    ASSERT_NE(nullptr, reopened);
    EXPECT_TRUE(KFileIsDeleted(nullptr, "data/x.txt"));
    EXPECT_EQ("<missing>", Load(nullptr, "data/x.txt"));
    EXPECT_TRUE(KFileCloseArchive(reopened));
    IOUnit::Release(unit);
    EXPECT_TRUE(KFileCloseArchive(lower));
}

TEST(KFileRegistry, ClosedArchiveWithOpenFileIsSkippedUnlessAllAreAsked)
{
    KFileArchiveHandle archive = OpenImage(ImageWith("kept", "still here"));
    ASSERT_NE(nullptr, archive);
    KFileFileHandle file = nullptr;
    ASSERT_EQ(1u, KFileOpenFileEx(archive, "kept", 0, &file));
    // This gives up the handle's reference; the open file still holds the archive, which therefore
    // stays registered but counts as closed.
    EXPECT_TRUE(KFileCloseArchive(archive));

    EXPECT_EQ(archive, KFileGetNextArchive(nullptr)) << "alive while its file is open";
    EXPECT_EQ("<missing>", Load(nullptr, "kept"));
    // The flag lets the search enter archives whose handle is closed, which the plain search just
    // before passed over.
    EXPECT_EQ("still here", Load(nullptr, "kept", KFILE_LOOKUP_ALL_ARCHIVES));
    // The file held the last reference, so closing it also takes the archive out of the registry.
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_EQ(nullptr, KFileGetNextArchive(nullptr));
}

TEST(KFileRegistry, InvalidArguments)
{
    int dummy = 0;
    // Not null, yet never given out by an open call, so it has to be told apart from the
    // registered archives.
    KFileArchiveHandle bogus = reinterpret_cast<KFileArchiveHandle>(&dummy);
    // Starts at 5 so that the 0 checked below shows the output is set even when the call fails.
    int32_t priority = 5;
    EXPECT_FALSE(KFileGetArchivePriority(bogus, &priority));
    EXPECT_EQ(0, priority);
    EXPECT_EQ(KFILE_ERROR_INVALID_HANDLE, KFileGetLastError());
    EXPECT_EQ("GetArchivePtr - KFILE_ERROR_INVALID_HANDLE", LastPosted());
    EXPECT_FALSE(KFileCloseArchive(bogus));
    EXPECT_EQ(0u, KFileGetArchiveUserValue(bogus));
    bool hasUnit = true;
    // Unlike the calls above, this one succeeds for an unknown handle and gives its answer through
    // the output, which starts as true to show that it is written.
    EXPECT_TRUE(KFileHasArchiveUnit(bogus, &hasUnit));
    EXPECT_FALSE(hasUnit);

    // Null means "search the registry" for lookups, but a delete needs one definite archive, so it
    // is refused as a bad parameter and not as a bad handle.
    EXPECT_EQ(0u, KFileDeleteFile(nullptr, "x", 0));
    EXPECT_EQ(KFILE_ERROR_INVALID_PARAMETER, KFileGetLastError());

    KFileArchiveHandle archive = nullptr;
    EXPECT_FALSE(KFileOpenArchive("/nonexistent/folder/archive.keg", 0, 0, &archive));
    EXPECT_EQ(nullptr, archive);
    EXPECT_EQ(KFILE_ERROR_FILE_NOT_FOUND, KFileGetLastError());
    EXPECT_EQ("KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - /nonexistent/folder/archive.keg", LastPosted());
}

TEST(KFileRegistry, BasePathAndRelativeOpens)
{
    TarnwickTest::TempDir temp;
    const std::vector<uint8_t> bytes = ImageWith("f", "base");
    temp.Write("Sub/archive.keg", std::string(bytes.begin(), bytes.end()));

    EXPECT_FALSE(KFileSetBasePath(std::string(259, 'a').c_str()));
    EXPECT_EQ(KFILE_ERROR_BAD_PATHNAME, KFileGetLastError());
    EXPECT_EQ("KFileSetBasePath - KFILE_ERROR_BAD_PATHNAME", LastPosted());

    // The base path belongs to the library and not to an archive, so it stays in force for later
    // opens until the empty path replaces it further down.
    ASSERT_TRUE(KFileSetBasePath(temp.Join("Sub").c_str()));
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive("archive.keg", 0, 0, &archive));
    EXPECT_EQ("base", Load(archive, "f"));
    char name[1024];
    ASSERT_TRUE(KFileGetArchiveName(archive, name, sizeof name));
    EXPECT_EQ(temp.Join("Sub/archive.keg"), name);

    // Disk lookups under the base path come before archives.
    temp.Write("Sub/f", "on disk");
    EXPECT_EQ("on disk", Load(archive, "f", KFILE_LOOKUP_DISK_PATH));
    // This flag looks for the last part of the name alone: "Deeper\f" finds Sub/f although there
    // is no folder Deeper.
    EXPECT_EQ("on disk", Load(archive, "Deeper\\f", KFILE_LOOKUP_DISK_NAME));
    EXPECT_EQ("base", Load(archive, "f"));
    // The archive does hold "own-base", so the miss shows that the disk-only flag keeps the search
    // from going on to it.
    EXPECT_EQ("<missing>", Load(archive, "own-base", KFILE_LOOKUP_DISK_PATH | KFILE_LOOKUP_DISK_ONLY));
    EXPECT_TRUE(KFileCloseArchive(archive));

    // The empty path selects the application's folder: the test program itself is found there
    // (and is no archive).
    ASSERT_TRUE(KFileSetBasePath(""));
    char exe[4096] = {};
    // readlink writes no terminator; the zeroed array and the one byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string program(exe);
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(temp.Path().c_str()));  // so the name does not exist where we stand
    // Just the file name is passed. "Not an archive" instead of "file not found" is the proof that
    // the program was found, and the message below carries its full path.
    EXPECT_FALSE(KFileOpenArchive(program.substr(program.rfind('/') + 1).c_str(), 0, 0, &archive));
    EXPECT_EQ(KFILE_ERROR_NOT_ARCHIVE, KFileGetLastError());
    EXPECT_EQ("OpenArchive - KFILE_ERROR_NOT_ARCHIVE - " + program, LastPosted());
    // The working directory is shared by the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(0, chdir(cwd));
}

TEST(KFileRegistry, FolderArchiveKeepsNamesInsideItsFolder)
{
    TarnwickTest::TempDir temp;
    temp.Write("Folder/Data/a.txt", "inside");
    temp.Write("secret.txt", "outside");
    KFileArchiveHandle folder = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("Folder").c_str(), 0, 0, &folder));
    char name[64] = "x";
    ASSERT_TRUE(KFileGetArchiveName(folder, name, sizeof name));
    EXPECT_STREQ("", name);
    bool hasUnit = true;
    EXPECT_TRUE(KFileHasArchiveUnit(folder, &hasUnit));
    EXPECT_FALSE(hasUnit);

    KFileFileHandle file = nullptr;
    // The result tells where the file was found: 2 for a file on disk, where a file inside an
    // archive gives 1.
    EXPECT_EQ(2u, KFileOpenFileEx(folder, "Data\\a.txt", 0, &file));
    EXPECT_EQ(temp.Join("Folder/Data/a.txt"), file->GetFilePath());
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_EQ(2u, KFileLocateFile(folder, "Data/a.txt", 0, nullptr));

    // Three ways out of the folder: straight up, up after first going down, and an absolute path.
    // "Data/../../secret.txt" enters Data, returns to Folder and then reaches its parent, where
    // secret.txt really exists.
    for (const std::string& escape :
         {std::string("..\\secret.txt"), std::string("Data/../../secret.txt"), temp.Join("secret.txt")}) {
        EXPECT_EQ("<missing>", Load(folder, escape.c_str())) << escape;
        EXPECT_FALSE(WriteFile(folder, escape.c_str(), "x")) << escape;
        EXPECT_EQ(0u, KFileDeleteFile(folder, escape.c_str(), 0)) << escape;
    }
    // The writes and deletes above were refused, and the file they aimed at still has its first
    // contents.
    EXPECT_EQ("outside", temp.Read("secret.txt"));
    KFileArchiveHandle view = nullptr;
    EXPECT_FALSE(KFileOpenArchiveView(folder, "..", 0, &view));

    // Files created through a folder archive land in its folder.
    EXPECT_TRUE(WriteFile(folder, "New\\b.txt", "made"));
    // The folder New did not exist before: creating the file made it, and the backslash in the
    // name became a folder level on disk.
    EXPECT_EQ("made", temp.Read("Folder/New/b.txt"));
    EXPECT_EQ(2u, KFileDeleteFile(folder, "New/b.txt", 0));
    EXPECT_FALSE(temp.Has("Folder/New/b.txt"));
    EXPECT_TRUE(KFileCloseArchive(folder));
}

TEST(KFileRegistry, ViewsLookUnderTheirSubfolder)
{
    KegImage image;
    image.Add("Sounds\\Ui\\click.wav", "click");
    image.Add("top.txt", "top");
    KFileArchiveHandle archive = OpenImage(image.Build(), 1);
    ASSERT_NE(nullptr, archive);
    KFileArchiveHandle sounds = nullptr, ui = nullptr;
    ASSERT_TRUE(KFileOpenArchiveView(archive, "Sounds", 5, &sounds));
    // A view can be opened on a view, and the prefixes add up: "click.wav" asked of ui is
    // "Sounds\Ui\click.wav" in the archive.
    ASSERT_TRUE(KFileOpenArchiveView(sounds, "Ui", 6, &ui));
    EXPECT_EQ("click", Load(sounds, "ui/click.wav"));
    EXPECT_EQ("click", Load(ui, "click.wav"));
    EXPECT_EQ("<missing>", Load(ui, "top.txt"));
    // Views are registered with priorities of their own, so ui with 6 comes before sounds with 5
    // and the archive with 1.
    EXPECT_EQ(ui, KFileGetNextArchive(nullptr));
    char name[64];
    ASSERT_TRUE(KFileGetArchiveName(ui, name, sizeof name));
    EXPECT_STREQ("image", name);

    // Closing a view gives back its reference on the parent; the parent's handle keeps it open.
    EXPECT_TRUE(KFileCloseArchive(ui));
    EXPECT_TRUE(KFileCloseArchive(sounds));
    EXPECT_EQ(archive, KFileGetNextArchive(nullptr));
    EXPECT_EQ(nullptr, KFileGetNextArchive(archive));
    EXPECT_EQ("top", Load(archive, "top.txt"));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(KFileRegistry, SettingsAndQueries)
{
    KFileArchiveHandle archive = OpenImage(ImageWith("a", "b"), -7);
    ASSERT_NE(nullptr, archive);
    int32_t priority = 0;
    EXPECT_TRUE(KFileGetArchivePriority(archive, &priority));
    EXPECT_EQ(-7, priority);
    EXPECT_TRUE(KFileSetArchiveUserValue(archive, 0xABCD));
    EXPECT_EQ(0xABCDu, KFileGetArchiveUserValue(archive));
    uint32_t flags = 0;
    EXPECT_TRUE(KFileGetChecksumFlags(archive, &flags));
    EXPECT_EQ(uint32_t(KFILE_CHECKSUM_CRC32), flags);
    // Setting replaces the flags instead of adding to them: CRC32 is gone from the value read back
    // below.
    EXPECT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_MD5));
    EXPECT_TRUE(KFileGetChecksumFlags(archive, &flags));
    EXPECT_EQ(uint32_t(KFILE_CHECKSUM_MD5), flags);
    const KFileCompressionMethod methods[] = {{0x20, 0}, {0x12, 1}};
    EXPECT_TRUE(KFileSetCompressionMethods(archive, 2, methods));
    IOUnit* unit = nullptr;
    EXPECT_TRUE(KFileGetArchiveUnit(archive, &unit));
    EXPECT_NE(nullptr, unit);
    EXPECT_TRUE(KFileFlushArchive(archive));
    // Room for three characters and the terminator, so "image" is cut to "ima" and the call still
    // succeeds.
    char small[4];
    EXPECT_TRUE(KFileGetArchiveName(archive, small, sizeof small));
    EXPECT_STREQ("ima", small);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Threads that find the archive through the registry take and give back references while its
// handle is closed: whoever gives back the last one destroys it, and nobody touches it afterwards.
TEST(KFileRegistry, LastReleaseRacesNoOne)
{
    TarnwickTest::TempDir temp;
    const std::vector<uint8_t> bytes = ImageWith("shared", "contents");
    temp.Write("shared.keg", std::string(bytes.begin(), bytes.end()));
    for (int round = 0; round < 50; ++round) {
        // A file unit below: the archive's unit is shared by every thread's files.
        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive(temp.Join("shared.keg").c_str(), 0, 0, &archive));
        // Holds the threads back until the four have been created, so that they run against each
        // other.
        std::atomic<bool> go{false};
        std::atomic<int> opened{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    KFileFileHandle file = nullptr;
                    // Asking for closed archives too lets a thread go on finding this one after
                    // its handle is closed, as long as another file keeps it alive. A result other
                    // than 1 means the last reference is gone, and the thread stops.
                    if (KFileOpenFileEx(nullptr, "shared", KFILE_LOOKUP_ALL_ARCHIVES, &file) != 1) break;
                    ++opened;
                    char buffer[8];
                    uint32_t got = 0;
                    KFileReadFile(file, buffer, sizeof buffer, &got);
                    KFileCloseFile(file);
                }
            });
        go = true;
        // Close while the threads are busy with the archive.
        for (int wait = 0; wait < 1000 && opened.load() < 40; ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // The wait above ends at 40 of at most 800 opens, or after 1000 sleeps, so the close
        // normally falls among running opens and reads.
        EXPECT_TRUE(KFileCloseArchive(archive));
        // Files opened by the threads may hold the last references, so the registry is sure to be
        // empty only after the join. The threads also use go and opened by reference, which must
        // outlive them.
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(nullptr, KFileGetNextArchive(nullptr));
    }
}

// A file open on one thread asks for its record while another thread creates files in the same
// archive, which adds records: the reader must never see the records' container half grown.
TEST(KFileRegistry, RecordsAreReadWhileFilesAreCreated)
{
    // A file below, as the archives of a run are: its unit serves every thread.
    TarnwickTest::TempDir temp;
    const std::vector<uint8_t> bytes = ImageWith("read.txt", "steady");
    temp.Write("shared.keg", std::string(bytes.begin(), bytes.end()));
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("shared.keg").c_str(), 0, KFILE_OPEN_WRITABLE, &archive));
    KFileFileHandle file = nullptr;
    ASSERT_EQ(1u, KFileOpenFileEx(archive, "read.txt", 0, &file));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            uint32_t got = 0;
            char buffer[8];
            // Back to the start on each pass; otherwise the second read would begin at the end of
            // the six bytes of "steady" and count as wrong.
            file->position = 0;
            if (KFileGetFileSize(file) != 6 || KFileGetFileCompressedSize(file) != 6 || file->GetFileTime() != 0 ||
                !KFileReadFile(file, buffer, 6, &got) || got != 6)
                ++wrong;
        }
    });
    // Each new file adds a record, so 600 of them make the container grow again and again under
    // the reader.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(WriteFile(archive, ("new\\" + std::to_string(i)).c_str(), "x")) << i;
    done = true;
    // The reader uses the file until it ends, so it is joined before the file and the archive are
    // closed.
    reader.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_TRUE(KFileCloseArchive(archive));
}
