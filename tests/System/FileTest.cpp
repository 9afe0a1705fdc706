// Opening, reading and writing files, and their errors, on the real file system.
#include "Source/System/File/File.h"
#include "Source/System/ErrorStack/ErrorStack.h"
#include "Source/System/File/NativePath.h"

#include "fixtures/FaultLayer.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace File = Tarnwick::File;
namespace Filestack = Tarnwick::Filestack;

using TarnwickTest::ScopedFault;
using TarnwickTest::TempDir;

namespace {

// Exercises the File layer on real files in a temporary folder: open flags, positioned and
// sequential I/O, metadata, path handling, folders, syncing and access times. Tests build absolute
// paths with P, set up and inspect contents mostly through temp and plain system calls, and judge
// failures by the last-error code and the newest error record, whose absence reads as an empty
// text. Both outlive a single test, so the fixture clears them first. Where ordinary permissions
// matter, a forked child does the work and reports by exit status or through a pipe, since a gtest
// failure recorded there would not reach the parent.
std::string NewestErrorText()
{
    Tarnwick::ErrorStack::Record* stack = File::GetErrorStack();
    return stack && stack->text ? stack->text : "";
}

// gtest builds a new fixture object for each test, so every test gets its own temp and file names
// may repeat between tests.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A code left by an earlier test could otherwise satisfy an expectation in this one.
        File::SetLastError(0);
        File::SetErrorStack(nullptr);
    }
    // Drops the records a test posted, so that none is still on the stack when the next test, of
    // this fixture or another, starts.
    void TearDown() override { File::SetErrorStack(nullptr); }

    std::string P(const std::string& relative) const { return temp.Join(relative); }

    TempDir temp;
};

}  // namespace

TEST_F(FileTest, OpenFlagsDecideWhatHappensToMissingAndExistingFiles)
{
    // One open per row. The error is compared just when the open fails, so the 0 in the opening
    // rows is filler. In the last field an empty string means a file that exists with no bytes,
    // which differs from null.
    struct Case {
        uint32_t flags;
        bool exists;  // the file is there before the open
        bool opens;
        int32_t error;      // when it does not open
        const char* after;  // the file's content afterwards; null: no file
    };
    // An open the system refuses leaves its errno above the layer's own codes.
    const int32_t kMissing = File::kErrorPosixBase + ENOENT, kThere = File::kErrorPosixBase + EEXIST;
    // Rows that differ in one bit show what that bit does. 0x0402 empties an existing file, while
    // 0x0C02, with 0x0800 added, refuses it with EEXIST and leaves "old". 0x0205 fails on a
    // missing file, while 0x0207, with 0x0002 added, makes it.
    const Case cases[] = {
        {0x1001, false, false, kMissing, nullptr},  // read an existing file
        {0x1001, true, true, 0, "old"},
        {0x0001, false, false, kMissing, nullptr},  // reading never creates
        {0x0205, false, false, kMissing, nullptr},  // reopening a missing archive
        {0x0401, false, false, kMissing, nullptr},  // nor truncates or creates for reading
        {0x0401, true, true, 0, "old"},
        {0x0402, false, true, 0, ""},  // create or truncate for writing
        {0x0402, true, true, 0, ""},
        {0x0C02, true, false, kThere, "old"},  // exclusive
        {0x0C02, false, true, 0, ""},
        {0x1002, false, false, kMissing, nullptr},
        {0x1002, true, true, 0, "old"},
        {0x100A, true, true, 0, "old"},
        {0x0207, false, true, 0, ""},
        {0x0003, true, true, 0, "old"},
        {0x0102, true, true, 0, ""},                            // truncate
        {0x0004, true, false, File::kErrorBadArgument, "old"},  // neither read nor write
    };
    for (const Case& c : cases) {
        // The flags go into the name in decimal: 0x1001 gives "f4097e" for the row with a file and
        // "f4097m" for the one without, so rows with equal flags do not meet each other's file.
        std::string name = "f" + std::to_string(c.flags) + (c.exists ? "e" : "m");
        if (c.exists) temp.Write(name, "old");
        File::SetLastError(0);
        File::Handle* handle = nullptr;
        bool opened = File::Open(P(name).c_str(), c.flags, &handle);
        EXPECT_EQ(opened, c.opens) << std::hex << c.flags << " " << name;
        if (opened) {
            ASSERT_NE(handle, nullptr);
            EXPECT_STREQ(handle->name, P(name).c_str());
            // Compares pointers, not text: the information record shares the handle's name instead
            // of holding its own copy.
            EXPECT_EQ(handle->info.name, handle->name);
            // A file the open made itself tells its size and time like any other.
            const File::Info* info = File::GetHandleInfo(handle);
            // Checked before the close, so the size must already show what the open did: 3 where
            // "old" survives, 0 where the file was made or cut.
            EXPECT_EQ(info->size, c.after ? strlen(c.after) : 0u) << std::hex << c.flags;
            // The record for a null handle serves as the floor that a real file's time has to
            // exceed.
            EXPECT_GT(info->time, File::GetHandleInfo(nullptr)->time) << std::hex << c.flags;
            EXPECT_TRUE(File::Close(handle));
        } else {
            EXPECT_EQ(handle, nullptr) << "no handle on failure";
            EXPECT_EQ(File::GetLastError(), c.error) << std::hex << c.flags;
        }
        // Runs after refused opens too: a refusal must neither leave a new file behind nor remove
        // the old one.
        EXPECT_EQ(temp.Has(name), c.after != nullptr) << std::hex << c.flags;
        if (c.after) {
            EXPECT_EQ(temp.Read(name), c.after) << std::hex << c.flags;
        }
    }
}

// Data files are made without execute bits; only a bundle's program keeps them, also through a copy.
TEST_F(FileTest, OnlyProgramsAreCreatedExecutable)
{
    // A move across volumes copies: the copy is a new file too.
    const std::string otherBase = TempDir::OtherDeviceBase();
    // The skip returns from the test, so it stands before the umask is changed.
    if (otherBase.empty()) GTEST_SKIP() << "no second file system";
    TempDir other(otherBase);
    // Fixes the mask, whatever the caller's is, so the modes below are exact: 022 turns 0666 into
    // 0644 and 0777 into 0755.
    const mode_t saved = umask(022);
    temp.MakeFolder("Game.app/Contents/MacOS");
    temp.MakeFolder("Data");
    // "Contents/MacOS.txt" begins like the program folder's path without lying in it, so it must
    // stay plain. The Helper row reaches that folder through backslashes and other letter case and
    // must still count as a program.
    const struct {
        const char* relative;
        bool byCopy;
        mode_t mode;
    } cases[] = {
        {"Data/update.KEG", false, 0644},
        {"Data/copied.KEG", true, 0644},
        {"Game.app/Contents/MacOS/Game", false, 0755},
        {"GAME.APP\\contents\\macos\\Helper", true, 0755},
        {"Game.app/Contents/MacOS.txt", false, 0644},
        {"Game.app/Contents/Info.plist", false, 0644},
    };
    for (const auto& c : cases) {
        if (c.byCopy) {
            other.Write("source", "bytes");
            // Both copied rows start from an executable source, yet one ends as 0644 and the other
            // as 0755: the destination's path decides the mode, not the source's bits.
            chmod(other.Join("source").c_str(), 0755);
            ASSERT_TRUE(File::Move(other.Join("source").c_str(), P(c.relative).c_str())) << c.relative;
        } else {
            File::Handle* handle = nullptr;
            ASSERT_TRUE(File::Open(P(c.relative).c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, &handle))
                << c.relative;
            File::Close(handle);
        }
        struct stat st;
        std::string native = P(c.relative);
        // stat knows neither backslash separators nor case variants, so the path is first brought
        // into the form the disk has.
        for (char& ch : native)
            if (ch == '\\') ch = '/';
        Tarnwick::Posix::ResolveCase(native);  // the name as it stands on disk
        ASSERT_EQ(stat(native.c_str(), &st), 0) << native;
        // The mask removes the file type from st_mode and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.relative;
    }
    // The umask belongs to the whole process and would otherwise carry over into later tests.
    umask(saved);
}

TEST_F(FileTest, OpenErrorsPostTheirTexts)
{
    std::string missing = P("missing");
    // Passes no place for a handle: the failure must still be reported in full, with code and
    // text.
    EXPECT_FALSE(File::Open(missing.c_str(), 0x1001, nullptr));
    EXPECT_EQ(File::GetLastError(), File::kErrorPosixBase + ENOENT);
    EXPECT_EQ(NewestErrorText(), "Posix Open - " + missing);
    EXPECT_EQ(File::GetErrorStack()->source, File::kSourceFile);

    temp.MakeFolder("folder");
    File::Handle* handle = nullptr;
    // Linux lets a folder be opened for reading, so there is no errno to pass on. The layer
    // refuses it with a code of its own, and the text says "Posix Read" although the call was an
    // open.
    EXPECT_FALSE(File::Open(P("folder").c_str(), 0x1001, &handle));
    EXPECT_EQ(File::GetLastError(), File::kErrorFileNotFound);
    EXPECT_EQ(NewestErrorText(), "Posix Read - File not found - " + P("folder"));

    // 0x1000 asks for neither reading nor writing. The file is missing as well, yet the error is
    // the bad argument and not ENOENT, so the mode is judged first and nothing is created.
    EXPECT_FALSE(File::Open(P("x").c_str(), 0x1000, &handle));
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    EXPECT_EQ(NewestErrorText(), "Posix Open - Bad file mode - " + P("x"));
    EXPECT_FALSE(temp.Has("x"));

    // Backslashes are separators: the text shows the converted path.
    std::string backslashed = temp.Path() + "\\missing";
    EXPECT_FALSE(File::Open(backslashed.c_str(), 0x1001, &handle));
    EXPECT_EQ(NewestErrorText(), "Posix Open - " + missing);
}

TEST_F(FileTest, ReadsAtOffsetsAndStopsAtTheEnd)
{
    std::string bytes(100, '\0');
    // Each byte holds its own offset, so a value in the buffer tells where in the file it came
    // from.
    for (int i = 0; i < 100; ++i) bytes[i] = static_cast<char>(i);
    temp.Write("hundred", bytes);
    File::Handle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("hundred").c_str(), 0x1001, &handle));
    EXPECT_EQ(handle->info.size, 100u);
    EXPECT_EQ(handle->infoValid, 1);

    char buffer[128];
    uint32_t count = 100;
    // The count goes in as the bytes wanted and comes back as the bytes read. From offset 90 of
    // 100 bytes there are 10 left, so 100 becomes 10. The short read still returns true; the end
    // of the file shows in the last error and in the posted text.
    ASSERT_TRUE(File::Read(handle, buffer, 90, &count));
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(buffer[0], 90);
    EXPECT_EQ(File::GetLastError(), File::kErrorEndOfFile);
    EXPECT_EQ(NewestErrorText(), "Posix Read - End of File - " + P("hundred"));

    File::SetLastError(0);
    // Twenty bytes from offset 10 are the values 10 to 29.
    EXPECT_TRUE(File::ReadExact(handle, buffer, 10, 20));
    EXPECT_EQ(buffer[0], 10);
    EXPECT_EQ(buffer[19], 29);
    // 95 + 10 passes the end at 100. Where Read would succeed with a smaller count, ReadExact
    // fails.
    EXPECT_FALSE(File::ReadExact(handle, buffer, 95, 10));

    // All ones reads at the current position, which positioned reads leave alone.
    count = 4;
    // The reads so far named their offsets and left the position at 0, so this one gets bytes 0 to
    // 3 and moves it to 4.
    ASSERT_TRUE(File::Read(handle, buffer, File::kCurrentPosition, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(buffer[3], 3);
    uint64_t position = 0;
    ASSERT_TRUE(File::GetPosition(handle, &position));
    EXPECT_EQ(position, 4u);

    count = 0;
    EXPECT_TRUE(File::Read(handle, buffer, 0, &count)) << "nothing asked, nothing read";
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(FileTest, AFailedReadLeavesACountOfZero)
{
    temp.Write("w", "data");
    File::Handle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("w").c_str(), 0x1002, &handle));  // write only
    char buffer[8];
    uint32_t count = 4;
    // The count goes in as 4 and must come back as 0, so that a caller who looks at the count does
    // not take the untouched buffer for data.
    EXPECT_FALSE(File::Read(handle, buffer, 0, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(File::GetLastError(), File::kErrorPosixBase + EBADF);
    EXPECT_EQ(NewestErrorText(), "Posix Read - " + P("w"));
    File::Close(handle);
}

TEST_F(FileTest, WritesAtThePositionAndAtOffsets)
{
    File::Handle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("out").c_str(), 0x407, &handle));
    uint32_t count = 5;
    ASSERT_TRUE(File::Write(handle, "hello", &count));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(handle->infoValid, 0) << "a write makes the information stale";
    EXPECT_TRUE(File::WriteBytes(handle, " world", 6));
    // Overwrites the first byte of "hello world" without going through the position.
    EXPECT_TRUE(File::WriteBytesAt(handle, "J", 0, 1));
    count = 3;
    // Eleven bytes are written so far, so offset 20 leaves a gap of nine, which the file system
    // reads back as zeros. The size becomes 20 + 3 = 23.
    EXPECT_TRUE(File::WriteAt(handle, "XYZ", 20, &count));
    EXPECT_EQ(count, 3u);
    // Asking for the information refreshes the stale record inside the handle and returns a
    // pointer to that record, not a copy.
    const File::Info* info = File::GetHandleInfo(handle);
    EXPECT_EQ(info->size, 23u);
    EXPECT_EQ(handle->infoValid, 1);
    EXPECT_EQ(info, &handle->info);
    EXPECT_TRUE(File::Flush(handle));

    // Cut at an offset from the start, then at the position after a seek from the end.
    ASSERT_TRUE(File::SetEndOfFile(handle, 11, File::kFromStart));
    EXPECT_EQ(File::GetHandleInfo(handle)->size, 11u);
    // The offset is unsigned, so -6 travels as its two's complement and is taken as signed again:
    // 11 - 6 = 5. The cut also leaves the position at the new end, as the next check shows.
    ASSERT_TRUE(File::SetEndOfFile(handle, static_cast<uint64_t>(-6), File::kFromEnd));
    EXPECT_EQ(File::GetHandleInfo(handle)->size, 5u);
    uint64_t position = 0;
    ASSERT_TRUE(File::GetPosition(handle, &position));
    EXPECT_EQ(position, 5u);
    // Counted from the start, -100 lies before the file. The call is refused and the five bytes
    // stay, as the final read of "Jello" confirms.
    EXPECT_FALSE(File::SetEndOfFile(handle, static_cast<uint64_t>(-100), File::kFromStart));
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    File::Close(handle);
    EXPECT_EQ(temp.Read("out"), "Jello");

    // A write on a read-only handle fails with errno + 100 and its text.
    ASSERT_TRUE(File::Open(P("out").c_str(), 0x1001, &handle));
    EXPECT_FALSE(File::WriteBytes(handle, "x", 1));
    EXPECT_EQ(File::GetLastError(), File::kErrorPosixBase + EBADF);
    EXPECT_EQ(NewestErrorText(), "Posix Write - " + P("out"));
    File::Close(handle);
}

TEST_F(FileTest, OpenAtEndDeleteNameAndNoCache)
{
    temp.Write("log", "abc");
    File::Handle* handle = nullptr;
    // Compared with 0x1002, the added bit 0x0200 starts the position at the end. Without it "def"
    // would overwrite "abc" and not follow it.
    ASSERT_TRUE(File::Open(P("log").c_str(), 0x1202 | File::kOpenNoCache, &handle));
    EXPECT_TRUE(File::WriteBytes(handle, "def", 3));
    File::Close(handle);
    EXPECT_EQ(temp.Read("log"), "abcdef");

    // 0x487 is the 0x407 used for "out" plus bit 0x0080, which removes the name. Linux keeps an
    // unlinked file usable through its open descriptor until that is closed, so writing and
    // reading back still work.
    ASSERT_TRUE(File::Open(P("scratch").c_str(), 0x487, &handle));
    EXPECT_FALSE(temp.Has("scratch")) << "the name goes right after the open";
    EXPECT_TRUE(File::WriteBytes(handle, "still usable", 12));
    char buffer[16];
    EXPECT_TRUE(File::ReadExact(handle, buffer, 0, 12));
    EXPECT_EQ(std::string(buffer, 12), "still usable");
    File::Close(handle);
}

TEST_F(FileTest, HandleInformationThatCannotBeRefreshedIsTheConstantRecord)
{
    temp.Write("f", "12345");
    File::Handle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("f").c_str(), 0x1003, &handle));
    // The write marks the cached record stale, which forces the next query to ask the system.
    // Without it the record from the open could be returned and the missing descriptor would go
    // unnoticed.
    File::WriteBytes(handle, "x", 1);
    // The descriptor is gone, so the information cannot be read again.
    int descriptor = handle->descriptor;
    handle->descriptor = -1;
    const File::Info* info = File::GetHandleInfo(handle);
    EXPECT_EQ(info->size, ~uint64_t(0));
    EXPECT_EQ(info->time, 0u);
    EXPECT_EQ(info->name, nullptr);
    EXPECT_EQ(File::GetHandleInfo(nullptr)->size, ~uint64_t(0));
    handle->descriptor = descriptor;
    // A failed refresh does not stick: with the descriptor back, the real size returns. It is
    // still 5, because "x" replaced the first byte.
    EXPECT_EQ(File::GetHandleInfo(handle)->size, 5u);
    File::Close(handle);
}

TEST_F(FileTest, FileInformationByPath)
{
    temp.Write("seven", "1234567");
    struct stat st;
    // A plain stat gives the expected time independently of the layer.
    ASSERT_EQ(stat(P("seven").c_str(), &st), 0);
    File::Info info;
    ASSERT_TRUE(File::GetFileInfo(P("seven").c_str(), &info));
    EXPECT_EQ(info.size, 7u);
    EXPECT_EQ(info.attributes, File::kAttributeFile);
    EXPECT_EQ(info.regularFile, 1);
    // A query by path has no handle whose name the record could point to.
    EXPECT_EQ(info.name, nullptr);
    // Nanoseconds since 2000.
    EXPECT_EQ(info.time, (static_cast<uint64_t>(st.st_mtime) - 946684800ull) * 1000000000ull);
    EXPECT_EQ(info.modificationTime, info.time);

    temp.MakeFolder("dir");
    ASSERT_TRUE(File::GetFileInfo(P("dir").c_str(), &info));
    EXPECT_EQ(info.attributes, File::kAttributeDirectory);
    EXPECT_EQ(info.regularFile, 0);

    EXPECT_FALSE(File::GetFileInfo(P("none").c_str(), &info));
    // A missing file gives the layer's general code here, whereas Open passes on the system's
    // ENOENT.
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    EXPECT_FALSE(File::GetFileInfo(nullptr, &info));
}

TEST_F(FileTest, PathTypes)
{
    temp.Write("file", "x");
    temp.MakeFolder("dir");
    // Links are followed: this one counts as the directory it leads to, and the dangling one as
    // nothing, although the link itself exists.
    ASSERT_EQ(symlink(P("dir").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    EXPECT_EQ(File::Exists(nullptr), File::kPathNone);
    EXPECT_EQ(File::Exists(P("file").c_str()), File::kPathFile);
    EXPECT_EQ(File::Exists(P("dir").c_str()), File::kPathDirectory);
    EXPECT_EQ(File::Exists(P("link").c_str()), File::kPathDirectory);
    EXPECT_EQ(File::Exists(P("dangling").c_str()), File::kPathNone);
    // Whatever exists and is not a directory counts as a file, a FIFO included.
    EXPECT_EQ(File::Exists(P("fifo").c_str()), File::kPathFile);
    EXPECT_EQ(File::Exists(P("none").c_str()), File::kPathNone);
    EXPECT_TRUE(File::FileExists(P("file").c_str()));
    EXPECT_FALSE(File::FileExists(P("dir").c_str()));
    EXPECT_TRUE(File::DirectoryExists(P("dir").c_str()));
    EXPECT_FALSE(File::DirectoryExists(P("file").c_str()));
}

TEST_F(FileTest, ReadOnlyMeansTheFileDoesNotOpenForWriting)
{
    temp.Write("file", "x");
    temp.MakeFolder("dir");
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(File::IsReadOnly(P("file").c_str()));
    // The answer is false, yet the last error is set, so a caller has to go by the return value
    // and not by the code.
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    EXPECT_FALSE(File::IsReadOnly(P("dir").c_str()));
    EXPECT_FALSE(File::IsReadOnly(P("none").c_str()));
    EXPECT_FALSE(File::IsReadOnly(nullptr));
    // A FIFO with no reader does not hang the check.
    File::IsReadOnly(P("fifo").c_str());

    // What the system refuses to open for writing, as a user without the power to override
    // permissions meets it: run as the superuser, the checks are made in a child that gave it up.
    temp.Write("locked", "l");
    temp.Write("shut/open", "o");
    temp.MakeFolder("shut/inner");
    // The permissions of the target decide, not those of the link.
    ASSERT_EQ(symlink(P("locked").c_str(), P("to-locked").c_str()), 0);
    ASSERT_EQ(chmod(P("locked").c_str(), 0444), 0);
    // Writable by anyone, also by the child's user.
    ASSERT_EQ(chmod(P("file").c_str(), 0666), 0);
    ASSERT_EQ(chmod(P("shut/open").c_str(), 0666), 0);
    // Comes after the folder's contents are made, since an ordinary user cannot add entries once
    // the write bit is gone. The execute bits stay, so "shut/open" can still be reached and
    // written.
    ASSERT_EQ(chmod(P("shut").c_str(), 0555), 0);
    // The child's new user must be able to search the temporary folder, or its lookups would fail
    // before any file's own permissions counted.
    ASSERT_EQ(chmod(temp.Path().c_str(), 0755), 0);
    // Folders and missing names answer false even where nothing can be written: read-only is said
    // of an existing file that refuses writing.
    struct Case {
        const char* path;
        bool readOnly;
    };
    const Case cases[] = {
        {"file", false},       {"locked", true},     {"LOCKED", true},      // found in another letter case
        {"to-locked", true},   {"shut/open", false}, {"SHUT/OPEN", false},  // a shut folder's file may be written
        {"shut/inner", false}, {"shut", false},      {"dir/none", false},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Output still buffered at the fork would be copied into the child and could appear twice.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        // The group is given up first, because after setuid the process may no longer change it.
        // An ordinary user skips both calls and keeps its own identity.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        std::string answers;
        // One character per row, in table order, so the parent can match answers to cases by
        // index.
        for (const Case& item : cases) answers += File::IsReadOnly(P(item.path).c_str()) ? '1' : '0';
        // The open decides what its refusal means: only a refusal makes the file read-only, another
        // cause (no space, an I/O error) says nothing of its permissions.
        for (int32_t error : {int32_t(File::kErrorOpen), File::kErrorPosixBase + EACCES, File::kErrorPosixBase + ENOSPC,
                              File::kErrorPosixBase + EIO}) {
            // Lives for one turn of the loop, so each answer meets just its own forced error.
            ScopedFault fault(Filestack::kOpen, 1, error);
            answers += File::IsReadOnly(P("locked").c_str()) ? '1' : '0';
        }
        const bool written = write(pipeEnds[1], answers.data(), answers.size()) == ssize_t(answers.size());
        // _exit ends the child without running destructors, so the fixture's folder remains for
        // the parent.
        _exit(written ? 0 : 3);
    }
    // With its own copy of the write end open, the parent's read would wait forever if the child
    // ended without an answer.
    close(pipeEnds[1]);
    char buffer[64] = {};
    // One read is enough: the reply is 9 cases + 4 forced errors = 13 bytes, and a pipe passes so
    // small a write in one piece. The byte held back keeps the buffer terminated.
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer - 1);
    close(pipeEnds[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, ssize_t(count + 4));
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(buffer[i] == '1', cases[i].readOnly) << cases[i].path;
    // In the order of the loop: kErrorOpen and EACCES are refusals and give 1, ENOSPC and EIO give
    // 0.
    EXPECT_EQ(std::string(buffer + count, 4), "1100");
    // Gives the write bit back so that the folder's entries can be removed again.
    ASSERT_EQ(chmod(P("shut").c_str(), 0755), 0);

    // An immutable file refuses every writer, the superuser too (where this user may mark one).
    temp.Write("fixed", "f");
    // Opened for reading, before the mark is set, and held until the end, because the same
    // descriptor later takes the mark off.
    const int fd = open(P("fixed").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The present flags are read first and the new bit is added to them, so the file's other flags
    // survive. If either ioctl fails, for lack of support or privilege, the check is left out.
    const bool marked =
        ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (marked) {
        EXPECT_TRUE(File::IsReadOnly(P("fixed").c_str()));
        EXPECT_TRUE(File::IsReadOnly(P("FIXED").c_str()));
        // An immutable file cannot be deleted either, so the mark has to go before the folder is
        // cleaned up.
        flags &= ~FS_IMMUTABLE_FL;
        EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    }
    close(fd);
    EXPECT_FALSE(File::IsReadOnly(P("fixed").c_str()));
    // Asking whether a file opens for writing must not change or empty it.
    EXPECT_EQ(temp.Read("file"), "x");
    EXPECT_EQ(temp.Read("locked"), "l");
}

TEST_F(FileTest, RootLengthAndAbsolutePaths)
{
    struct Root {
        const char* path;
        uint32_t length;
    };
    // The length covers "/Volumes/", the volume's name and one separator: 9 + 4 + 1 = 14 for
    // "Disk". It is 14 for "/Volumes/Disk" as well, which has 13 characters, so the result can
    // exceed the path's length by one.
    const Root roots[] = {
        {"/Volumes/Disk/x", 14}, {"/Volumes/Disk", 14}, {"\\volumes\\Disk\\x", 14},
        {"/VOLUMES/a/b", 11},    {"/Volumesx/Disk", 1}, {"/Vol", 1},
        {"/usr/lib", 1},         {"relative/x", 0},     {"", 0},
    };
    for (const Root& r : roots) EXPECT_EQ(File::GetRootLength(r.path), r.length) << r.path;
    EXPECT_EQ(File::GetRootLength(nullptr), 0u);
    EXPECT_TRUE(File::IsAbsolutePath("/a"));
    EXPECT_TRUE(File::IsAbsolutePath("\\a"));
    EXPECT_FALSE(File::IsAbsolutePath("a/b"));
    EXPECT_FALSE(File::IsAbsolutePath(nullptr));

    // The working directory belongs to the whole process, so it is saved here and set back at the
    // end.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_TRUE(File::SetWorkingDirectory(temp.Path().c_str()));
    char here[4096];
    // getcwd reports the folder with links resolved, which may be spelled differently from
    // temp.Path(), so expected results are built on its answer.
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    struct Absolute {
        const char* path;
        std::string expected;
    };
    // In the first row "." goes, "b/.." cancels out, "//" becomes one slash and the last "."
    // leaves its slash. In "/x/../../y" the first ".." removes x and the second has nothing to
    // remove, so it stays. A double slash at the front and a ".." at the very end are kept too.
    const Absolute cases[] = {
        {"a/./b/../c//d/.", std::string(here) + "/a/c/d/"},
        {"a\\b\\..\\c", std::string(here) + "/a/c"},
        {"/x/../../y", "/../y"},
        {"/p/q/./r/", "/p/q/r/"},
        {"//net/x", "//net/x"},
        {"/a/b/..", "/a/b/.."},
    };
    char out[4096];
    for (const Absolute& c : cases) {
        ASSERT_TRUE(File::MakeAbsolutePath(c.path, out, sizeof out, 0)) << c.path;
        EXPECT_EQ(std::string(out), c.expected) << c.path;
    }
    // Resolving links: each existing prefix is replaced by its real path.
    temp.MakeFolder("real/inner");
    ASSERT_EQ(symlink("real", P("alias").c_str()), 0);
    // The link is replaced by its target, while the part that does not exist is kept as written.
    ASSERT_TRUE(File::MakeAbsolutePath("alias/inner/missing", out, sizeof out, 1));
    EXPECT_EQ(std::string(out), std::string(here) + "/real/inner/missing");
    ASSERT_TRUE(File::MakeAbsolutePath("alias/", out, sizeof out, 1));
    EXPECT_EQ(std::string(out), std::string(here) + "/real/");
    // A result that does not fit is refused, not cut.
    char small[8];
    // The path needs 12 characters and a terminator; the buffer holds 8.
    EXPECT_FALSE(File::MakeAbsolutePath("/abcdefgh/ij", small, sizeof small, 0));
    EXPECT_FALSE(File::SetWorkingDirectory(nullptr));
    ASSERT_TRUE(File::SetWorkingDirectory(cwd));
}

TEST_F(FileTest, FreeSpaceWalksUpToAnExistingFolder)
{
    uint64_t space = File::GetFreeSpace(temp.Path().c_str());
    EXPECT_GT(space, 0u);
    // None of the three folders exists, so the walk drops one component after another until it
    // reaches the temporary folder.
    uint64_t below = File::GetFreeSpace(P("missing/deeper/still").c_str());
    // The same volume; other processes may use some space between the two calls.
    EXPECT_NEAR(static_cast<double>(below), static_cast<double>(space), 1e9);
    EXPECT_GT(File::GetFreeSpace("/nonexistent-top-folder"), 0u) << "\"/missing\" goes on with \"/\"";
    // A relative name without a slash has no parent to go on with, so the walk ends with 0 and an
    // error.
    EXPECT_EQ(File::GetFreeSpace("no-such-relative-thing"), 0u);
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    EXPECT_EQ(File::GetFreeSpace(""), 0u);
    EXPECT_EQ(File::GetFreeSpace(nullptr), 0u);
}

TEST_F(FileTest, CreateAndRemoveDirectories)
{
    EXPECT_TRUE(File::CreateDirectory(P("one").c_str(), 0));
    EXPECT_TRUE(File::CreateDirectory(P("one").c_str(), 0)) << "an existing folder is fine";
    // With 0 just the last component may be made, so a missing parent is an error; with 1 the
    // parents are made too.
    EXPECT_FALSE(File::CreateDirectory(P("a/b/c").c_str(), 0));
    EXPECT_TRUE(File::CreateDirectory(P("a/b/c").c_str(), 1));
    EXPECT_TRUE(File::DirectoryExists(P("a/b/c").c_str()));
    EXPECT_TRUE(File::CreateDirectory((temp.Path() + "\\x\\y\\").c_str(), 1));
    EXPECT_TRUE(File::DirectoryExists(P("x/y").c_str()));
    temp.Write("file", "");
    // A file stands where a parent folder is needed, so making parents does not help.
    EXPECT_FALSE(File::CreateDirectory(P("file/sub").c_str(), 1));
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    EXPECT_FALSE(File::CreateDirectory(nullptr, 1));

    // Fails because c is inside: removal takes an empty folder, not a tree.
    EXPECT_FALSE(File::RemoveDirectory(P("a/b").c_str())) << "not empty";
    EXPECT_TRUE(File::RemoveDirectory(P("a/b/c").c_str()));
    EXPECT_FALSE(temp.Has("a/b/c"));
    EXPECT_FALSE(File::RemoveDirectory(P("file").c_str()));
    EXPECT_FALSE(File::RemoveDirectory(nullptr));
    EXPECT_TRUE(File::Delete(P("file").c_str()));
    EXPECT_FALSE(File::Delete(P("file").c_str()));
    EXPECT_FALSE(File::Delete(P("one").c_str())) << "delete takes files only";
}

TEST_F(FileTest, FileSystemsAreSyncedByAnyPathTheyHold)
{
    temp.Write("a/file", "x");
    temp.MakeFolder("b");
    const std::string a = P("a"), file = P("a/file"), b = P("b");
    const char* held[] = {a.c_str(), file.c_str(), b.c_str()};
    EXPECT_TRUE(File::SyncFileSystems(held, 3));
    // An empty list has nothing to sync and succeeds, even with a null array.
    EXPECT_TRUE(File::SyncFileSystems(nullptr, 0));
    // A path that does not open fails the call with the system's cause; the others are synced still.
    const std::string missing = P("none");
    const char* withMissing[] = {a.c_str(), missing.c_str()};
    File::SetLastError(0);
    EXPECT_FALSE(File::SyncFileSystems(withMissing, 2));
    EXPECT_EQ(File::GetLastError(), File::kErrorPosixBase + ENOENT);
}

TEST_F(FileTest, ReservedOperationIsNotSupported)
{
    // Goes straight to Dispatch, because the operation number itself is what is tested.
    Filestack::Request request(Filestack::kReserved);
    EXPECT_FALSE(Filestack::Dispatch(&request));
    EXPECT_EQ(File::GetLastError(), File::kErrorNotSupported);
    Filestack::Request unknown(200);
    // Both dispatches expect the same code, so without this reset the second check could pass on
    // what the first one left.
    File::SetLastError(0);
    EXPECT_FALSE(Filestack::Dispatch(&unknown));
    EXPECT_EQ(File::GetLastError(), File::kErrorNotSupported);
}

TEST_F(FileTest, ReadingAFileLeavesItsAccessTimeAlone)
{
    // Access times an hour before the last change, which a file system that keeps access times at
    // all moves on the next read.
    const auto setBack = [this](const char* name) {
        temp.Write(name, "the old contents");
        struct stat st;
        ASSERT_EQ(stat(P(name).c_str(), &st), 0);
        // The second entry hands back the modification time with its nanoseconds, so only the
        // access time moves. The hour's distance shows clearly in the whole seconds compared
        // later.
        const struct timespec times[2] = {{st.st_mtime - 3600, 0}, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, P(name).c_str(), times, 0), 0);
    };
    const auto accessTime = [this](const char* name) {
        struct stat st;
        EXPECT_EQ(stat(P(name).c_str(), &st), 0);
        return st.st_atime;
    };
    setBack("plain");
    setBack("read");
    const time_t before = accessTime("read");
    char buffer[16];
    // The control: "plain" is read with bare system calls. If even that leaves its access time
    // alone, an unchanged time on "read" would prove nothing, and the test is skipped.
    const int fd = open(P("plain").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read(fd, buffer, sizeof buffer), 16);
    close(fd);
    if (accessTime("plain") == before) GTEST_SKIP() << "this file system keeps no access times";

    for (const uint32_t mode : {uint32_t(File::kOpenRead | File::kOpenExisting), uint32_t(File::kOpenRead)}) {
        File::Handle* handle = nullptr;
        ASSERT_TRUE(File::Open(P("read").c_str(), mode, &handle));
        EXPECT_TRUE(File::ReadExact(handle, buffer, 0, 16));
        File::Close(handle);
        EXPECT_EQ(accessTime("read"), before) << "mode " << mode;
    }
    // A file opened in another letter case is the same file, read the same way.
    File::Handle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("READ").c_str(), File::kOpenRead | File::kOpenExisting, &handle));
    EXPECT_TRUE(File::ReadExact(handle, buffer, 0, 16));
    File::Close(handle);
    EXPECT_EQ(accessTime("read"), before);
    EXPECT_EQ(std::string(buffer, 16), "the old contents");

    // Someone who does not own the file may not keep its access time, and reads it all the same.
    if (geteuid() != 0) return;
    // The other user needs to search the folder and read the file; otherwise the open would fail
    // for reasons that have nothing to do with access times.
    ASSERT_EQ(chmod(temp.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(P("read").c_str(), 0644), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each failing step has its own exit status: 2 for the change of user, 3 for the open, 4
        // for the contents. The parent's last check then shows which one failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        File::Handle* other = nullptr;
        if (!File::Open(P("read").c_str(), File::kOpenRead | File::kOpenExisting, &other)) _exit(3);
        const bool whole = File::ReadExact(other, buffer, 0, 16) && std::string(buffer, 16) == "the old contents";
        File::Close(other);
        _exit(whole ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
