/*
 * Drives an installer's file object and the buffered text writer against real files in a temporary
 * folder, checking both the result code and the exact message of failing calls. What reached the
 * disk is mostly read back by other means, such as the folder helper, stat or a plain stream, so
 * the code under test does not confirm itself. Fault scopes sit below it and either refuse a
 * chosen call of the file layer or merely count the calls. The order of calls matters: an object
 * must be closed before it takes another file, and the writer's text may stay in memory until a
 * flush, a close or its destruction.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "Installer/Source/Runtime/InstallerFile.h"
#include "Source/System/File/File.h"
#include "Source/System/File/FinderInfo.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/SameBytes.h"
#include "fixtures/TempDir.h"

namespace {

namespace File = Tarnwick::File;
namespace Filestack = Tarnwick::Filestack;
using TarnwickTest::ScopedFault;
using TarnwickTest::TempDir;

// The localization table is empty in these tests, so every "{Name}" of a message shows as "<Name>"
// with its arguments filled in: the texts below show which argument went where.

std::string Bytes(const std::string& path, uint64_t offset, std::size_t count)
{
    // A plain stream with a 64-bit offset keeps this check independent of InstallerFile and able
    // to look beyond 4 GiB without loading the file.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(count, '\0');
    in.read(&out[0], static_cast<std::streamsize>(count));
    // Cut to what was really read, so a range running past the end comes back short instead of
    // padded with zeros.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// A failed stat gives the largest 64-bit value, so a missing file cannot pass for an empty one,
// whose size is 0.
uint64_t SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~uint64_t(0);
}

TEST(InstallerFileTest, OpenFallsBackToReadingAndReportsMissingFiles)
{
    TempDir temp;
    temp.Write("data.bin", "0123456789");
    const std::string path = temp.Join("data.bin");

    InstallerFile file;
    {
        // The read-write open is refused; the file still opens for reading.
        ScopedFault refuseWrite(Filestack::kOpen, 1);
        ASSERT_EQ(file.Open(path).code, kResultSuccess);
        // The refused call counts too: one try for reading and writing, then one for reading
        // alone.
        EXPECT_EQ(refuseWrite.Calls(), 2u);
    }
    char got[4] = {};
    EXPECT_EQ(file.Read(3, 4, got).code, kResultSuccess);
    EXPECT_EQ(std::string(got, 4), "3456");
    // The handle was opened for reading only, so the system rejects the write with EBADF, whose
    // text ends the message. The open itself gave no hint of this: it returned plain success.
    const OpResult write = file.Overwrite(0, 1, "x");
    EXPECT_EQ(write.code, kResultError);
    EXPECT_EQ(write.message, "<ErrorWriting" + path + "> <ContactTechSupport> (InstallerFile::Overwrite) (" +
                                 std::string(std::strerror(EBADF)) + ")");
    EXPECT_EQ(file.Close().code, kResultSuccess);
    EXPECT_EQ(temp.Read("data.bin"), "0123456789");

    InstallerFile missing;
    const OpResult result = missing.Open(temp.Join("none.bin"));
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message, "<CouldntOpenFile" + temp.Join("none.bin") +
                                  "> <ContactTechSupport> (InstallerFile::Open) (No such file or directory)");
    // A failed open leaves the object empty, with no path kept from the attempt; the path appears
    // in the message alone.
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(PathOrUnknown(missing), "<unknown>");
}

TEST(InstallerFileTest, AnObjectHoldsOneFile)
{
    TempDir temp;
    temp.Write("a.txt", "first");
    temp.Write("b.txt", "second");

    InstallerFile file;
    ASSERT_EQ(file.Open(temp.Join("a.txt")).code, kResultSuccess);
    struct Case {
        const char* name;
        std::function<OpResult()> call;
    };
    // The refusal names the method that was called, OpenRF included. A fork that fails to open is
    // reported under Open instead, as the ResourceForks test shows, so this check has to come
    // before the work is handed on.
    const Case cases[] = {
        {"Open", [&] { return file.Open(temp.Join("b.txt")); }},
        {"OpenRF", [&] { return file.OpenRF(temp.Join("b.txt")); }},
        {"Create", [&] { return file.Create(temp.Join("b.txt")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OpResult result = c.call();
        EXPECT_EQ(result.code, kResultError);
        EXPECT_EQ(result.message, "<File" + temp.Join("b.txt") + "AlreadyOpenedAs" + temp.Join("a.txt") +
                                      "> <ContactTechSupport> (InstallerFile::" + c.name + ")");
        // The file held is still the one open.
        char got[5];
        EXPECT_EQ(file.Read(0, 5, got).code, kResultSuccess);
        EXPECT_EQ(std::string(got, 5), "first");
    }
    // Create empties an existing file, so the intact text shows that the refusal comes before the
    // disk is touched.
    EXPECT_EQ(temp.Read("b.txt"), "second");

    EXPECT_EQ(file.Close().code, kResultSuccess);
    // Closing with no file open is a success, so callers may close without first asking IsOpen.
    EXPECT_EQ(file.Close().code, kResultSuccess);
    EXPECT_FALSE(file.IsOpen());
    // Internal paths are kept in native form.
    std::string backslashed = temp.Join("b.txt");
    // Turns the whole path into the backslash form, folder included. Open has to convert it before
    // use, and GetPath then returns the slash form rather than what was passed in.
    for (char& c : backslashed) c = c == '/' ? '\\' : c;
    ASSERT_EQ(file.Open(backslashed).code, kResultSuccess);
    EXPECT_EQ(file.GetPath(), temp.Join("b.txt"));
    EXPECT_EQ(PathOrUnknown(file), temp.Join("b.txt"));
}

TEST(InstallerFileTest, EveryOperationNeedsAnOpenFile)
{
    InstallerFile file;
    char buffer[4] = {};
    uint32_t size = 7;
    struct Case {
        const char* name;
        std::function<OpResult()> call;
    };
    const Case cases[] = {
        {"Resize", [&] { return file.Resize(10); }},
        {"GetFileSize", [&] { return file.GetFileSize(&size); }},
        {"Read", [&] { return file.Read(0, 4, buffer); }},
        {"Overwrite", [&] { return file.Overwrite(0, 4, buffer); }},
        {"SetTypeAndCreator", [&] { return file.SetTypeAndCreator(0x54455854, 0x74747874); }},
        {"SetFinderFlags", [&] { return file.SetFinderFlags(0x0100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OpResult result = c.call();
        EXPECT_EQ(result.code, kResultError);
        // No file is held, so the message has no path to show and the placeholder stands without
        // an argument. Only the method name differs between the cases.
        EXPECT_EQ(result.message,
                  std::string("<CouldntOpenFile> <ContactTechSupport> (InstallerFile::") + c.name + ")");
    }
}

TEST(InstallerFileTest, CreateResizeReadAndWrite)
{
    TempDir temp;
    temp.Write("out.bin", "old contents");
    const std::string path = temp.Join("out.bin");

    InstallerFile file;
    ASSERT_EQ(file.Create(path).code, kResultSuccess);
    // Starts at a value the call must overwrite; a size left untouched would show as 99 rather
    // than 0.
    uint32_t size = 99;
    EXPECT_EQ(file.GetFileSize(&size).code, kResultSuccess);
    EXPECT_EQ(size, 0u);  // emptied
    // Writing beyond the end is allowed: 3 bytes at offset 4 of an empty file make it 7 long, and
    // the gap of bytes 0 to 3 reads as zeros.
    EXPECT_EQ(file.Overwrite(4, 3, "abc").code, kResultSuccess);
    EXPECT_EQ(file.GetFileSize(&size).code, kResultSuccess);
    EXPECT_EQ(size, 7u);
    // Shrinking to 5 drops "bc", and growing to 6 adds a zero. The sixth byte would be 'b' again
    // if the cut had only changed a stored size.
    EXPECT_EQ(file.Resize(5).code, kResultSuccess);
    EXPECT_EQ(file.Resize(6).code, kResultSuccess);
    EXPECT_EQ(file.Close().code, kResultSuccess);
    // The length is given because the literal holds zero bytes, which would otherwise end the
    // string at once.
    EXPECT_EQ(temp.Read("out.bin"), std::string("\0\0\0\0a\0", 6));

    ASSERT_EQ(file.Open(path).code, kResultSuccess);
    char buffer[8];
    // A short read is an error, not a partial success: the file has 6 bytes, so only 2 of the 8
    // asked for exist from offset 4.
    const OpResult pastEnd = file.Read(4, 8, buffer);
    EXPECT_EQ(pastEnd.code, kResultError);
    EXPECT_EQ(pastEnd.message, "<MediaError7Reading" + path + "onDisk/> <ContactTechSupport> (InstallerFile::Read)");
    {
        // The third argument chooses the error that the refused call returns. POSIX code 28 comes
        // out as 128 in the message, so system codes are shown offset by 100 and stay apart from
        // small codes such as the 7 above.
        ScopedFault refuse(Filestack::kSetEndOfFile, 1, File::kErrorPosixBase + 28);
        const OpResult resize = file.Resize(4096);
        EXPECT_EQ(resize.code, kResultError);
        EXPECT_EQ(resize.message,
                  "<Error128Creating" + path + "With4096Bytes> <ContactTechSupport> (InstallerFile::Resize)");
    }
    EXPECT_EQ(file.Close().code, kResultSuccess);

    // The closed object can be used again. Create does not make the missing parent folder, and
    // after the failure the object holds no file.
    const OpResult noFolder = file.Create(temp.Join("missing/out.bin"));
    EXPECT_EQ(noFolder.code, kResultError);
    EXPECT_EQ(noFolder.message, "<CouldntCreateFile" + temp.Join("missing/out.bin") +
                                    "> <ContactTechSupport> (InstallerFile::Create) (No such file or directory)");
    EXPECT_FALSE(file.IsOpen());
}

// A large write reaches the file in pieces of at most 1 MiB, in order; a piece that fails fails the
// write with the file's own message, and nothing after it is written.
TEST(InstallerFileTest, LargeWritesGoInPiecesOfOneMiB)
{
    TempDir temp;
    const std::string path = temp.Join("big.bin");
    // 2,621,447 bytes split into two pieces of 1,048,576 and a last one of 524,295, which gives
    // the three writes counted below.
    std::string bytes((5u << 19) + 7, '\0');  // 2.5 MiB and 7 bytes
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + (i >> 12));

    InstallerFile file;
    ASSERT_EQ(file.Create(path).code, kResultSuccess);
    {
        // A fault number of 0 refuses nothing; the scope then only counts the calls.
        ScopedFault writes(Filestack::kWriteAt, 0);
        EXPECT_EQ(file.Overwrite(3, uint32_t(bytes.size()), bytes.data()).code, kResultSuccess);
        EXPECT_EQ(writes.Calls(), 3u);
    }
    EXPECT_EQ(file.Close().code, kResultSuccess);
    EXPECT_TRUE(TarnwickTest::SameBytes(temp.Read("big.bin"), std::string(3, '\0') + bytes));

    ASSERT_EQ(file.Create(path).code, kResultSuccess);
    {
        // Refuses the second write. The first piece is already in the file and the third is never
        // tried, hence two calls.
        ScopedFault second(Filestack::kWriteAt, 2);
        const OpResult failed = file.Overwrite(0, uint32_t(bytes.size()), bytes.data());
        EXPECT_EQ(failed.code, kResultError);
        EXPECT_EQ(failed.message,
                  "<ErrorWriting" + path +
                      "> <ContactTechSupport> (InstallerFile::Overwrite) (error 8: a call of the system failed)");
        EXPECT_EQ(second.Calls(), 2u);
    }
    EXPECT_EQ(file.Close().code, kResultSuccess);
    // The piece written before the failure stays; a failed write is not rolled back, so the file
    // ends at exactly 1 MiB.
    EXPECT_EQ(SizeOf(path), 1u << 20);
}

TEST(InstallerFileTest, ReadWholeFile)
{
    TempDir temp;
    std::string contents;
    // 70,000 bytes is more than 16 bits can count: a size cut to 16 bits would come out as 4,464.
    for (int i = 0; i < 70000; ++i) contents += static_cast<char>(i * 7);
    temp.Write("whole.bin", contents);
    temp.Write("empty.bin", "");

    Tarnwick::ByteArray bytes;
    EXPECT_EQ(InstallerFile::ReadWholeFile(temp.Join("whole.bin"), &bytes).code, kResultSuccess);
    EXPECT_TRUE(TarnwickTest::SameBytes(std::string(bytes.Text(), bytes.size), contents));

    // An empty file is a success with size 0, and the contents of the previous read are replaced
    // rather than added to.
    EXPECT_EQ(InstallerFile::ReadWholeFile(temp.Join("empty.bin"), &bytes).code, kResultSuccess);
    EXPECT_EQ(bytes.size, 0u);

    // Fills the buffer again so that the failing call after it has something to clear. Without
    // this the size would be 0 already and the check would prove nothing.
    EXPECT_EQ(InstallerFile::ReadWholeFile(temp.Join("whole.bin"), &bytes).code, kResultSuccess);
    const OpResult missing = InstallerFile::ReadWholeFile(temp.Join("none.bin"), &bytes);
    EXPECT_EQ(missing.code, kResultError);
    EXPECT_EQ(bytes.size, 0u);

    {
        // The open succeeds and the read fails, so the message comes from Read, with POSIX code 5
        // shown as 105.
        ScopedFault readFails(Filestack::kRead, 1, File::kErrorPosixBase + 5);
        const OpResult failed = InstallerFile::ReadWholeFile(temp.Join("whole.bin"), &bytes);
        EXPECT_EQ(failed.code, kResultError);
        EXPECT_EQ(failed.message, "<MediaError105Reading" + temp.Join("whole.bin") +
                                      "onDisk/> <ContactTechSupport> (InstallerFile::Read)");
        EXPECT_EQ(bytes.size, 0u);
        // The storage is released as well as the size reset, so a caller that ignores the error
        // finds no half-read contents.
        EXPECT_EQ(bytes.data, nullptr);
    }
    {
        // The size is taken with GetFileSize, whose failure the message names.
        ScopedFault sizeFails(Filestack::kFileInfo, 1);
        const OpResult failed = InstallerFile::ReadWholeFile(temp.Join("whole.bin"), &bytes);
        // Confirms that the refused call was really reached, so the error below is the injected
        // one.
        EXPECT_TRUE(sizeFails.Fired());
        EXPECT_EQ(failed.code, kResultError);
        EXPECT_EQ(failed.message, "<Error8GettingSizeOf" + temp.Join("whole.bin") +
                                      "> <ContactTechSupport> (InstallerFile::GetFileSize)");
        EXPECT_EQ(bytes.size, 0u);
    }
}

// A file of 4 GiB and more: the 32-bit size says so with a warning, the whole file is not read, and
// appending goes to its real end instead of wrapping round to its start.
TEST(InstallerFileTest, FilesOfFourGiBAndMore)
{
    TempDir temp;
    const std::string path = temp.Join("big.bin");
    // The low 32 bits of this size are just 100, so code that cut it to 32 bits would take the
    // file for a tiny one.
    const uint64_t bigSize = (uint64_t(1) << 32) + 100;
    temp.Write("big.bin", "start");
    // Extends the file without writing the gap, which reads as zeros. On file systems with sparse
    // files this takes hardly any disk space.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bigSize)), 0);

    InstallerFile file;
    ASSERT_EQ(file.Open(path).code, kResultSuccess);
    uint32_t size = 0;
    const OpResult sized = file.GetFileSize(&size);
    // The size does not fit the 32-bit result, so it is capped at the largest value and the code
    // is a warning: the file is still usable, as the write and read below show.
    EXPECT_EQ(sized.code, kResultWarning);
    EXPECT_EQ(sized.message, "<File" + path + "IsOver4GB> <ContactTechSupport> (InstallerFile::GetFileSize)");
    EXPECT_EQ(size, 0xFFFFFFFFu);
    // Offsets are 64-bit although sizes are reported in 32. Cut to 32 bits, this one would be 97
    // and the text would land near the start.
    EXPECT_EQ(file.Overwrite(bigSize - 3, 3, "end").code, kResultSuccess);
    char tail[3];
    EXPECT_EQ(file.Read(bigSize - 3, 3, tail).code, kResultSuccess);
    EXPECT_EQ(std::string(tail, 3), "end");
    EXPECT_EQ(file.Close().code, kResultSuccess);

    Tarnwick::ByteArray bytes;
    const OpResult whole = InstallerFile::ReadWholeFile(path, &bytes);
    EXPECT_EQ(whole.code, kResultError);
    // What GetFileSize only warns about is an error here, under ReadWholeFile's own name, since
    // the capped size cannot describe the whole file.
    EXPECT_EQ(whole.message, "<File" + path + "IsOver4GB> <ContactTechSupport> (InstallerFile::ReadWholeFile)");
    EXPECT_EQ(bytes.size, 0u);

    BufferedFileWriter writer;
    ASSERT_EQ(writer.OpenForAppend(path).code, kResultSuccess);
    EXPECT_EQ(writer.WriteLine("appended").code, kResultSuccess);
    EXPECT_EQ(writer.Close().code, kResultSuccess);
    // Eight letters plus CR LF make 10 bytes. The exact size shows that the append used the real
    // end, neither the capped size nor the wrapped one.
    EXPECT_EQ(SizeOf(path), bigSize + 10);
    EXPECT_EQ(Bytes(path, bigSize - 3, 13), "endappended\r\n");
    EXPECT_EQ(Bytes(path, 0, 5), "start");
}

TEST(InstallerFileTest, ResourceForks)
{
    TempDir temp;
    temp.Write("Game.app", "data fork");
    const std::string path = temp.Join("Game.app");

    InstallerFile fork;
    ASSERT_EQ(fork.OpenRF(path).code, kResultSuccess);
    // The object's path is that of the fork, not the path passed in, so later messages name the
    // fork.
    EXPECT_EQ(fork.GetPath(), path + "/..namedfork/rsrc");
    uint32_t size = 99;
    EXPECT_EQ(fork.GetFileSize(&size).code, kResultSuccess);
    EXPECT_EQ(size, 0u);  // a file without a fork has an empty one
    EXPECT_EQ(fork.Overwrite(0, 8, "resource").code, kResultSuccess);
    EXPECT_EQ(fork.Close().code, kResultSuccess);
    EXPECT_EQ(temp.Read("Game.app"), "data fork");
    // The fork is kept in a hidden companion file next to the data file, which is why the data
    // file's contents do not change.
    EXPECT_EQ(temp.Read(".Game.app.rsrc"), "resource");

    Tarnwick::ByteArray bytes;
    // The fork can also be reached by its full path through the ordinary open, without OpenRF.
    EXPECT_EQ(InstallerFile::ReadWholeFile(path + "/..namedfork/rsrc", &bytes).code, kResultSuccess);
    EXPECT_EQ(std::string(bytes.Text(), bytes.size), "resource");

    // A fork may be absent and still open as empty, but the data file itself must exist. The
    // failure carries the file layer's own error 4 instead of a system error text.
    const OpResult missing = fork.OpenRF(temp.Join("None.app"));
    EXPECT_EQ(missing.code, kResultError);
    EXPECT_EQ(
        missing.message,
        "<CouldntOpenFile" + temp.Join("None.app") +
            "/..namedfork/rsrc> <ContactTechSupport> (InstallerFile::Open) (error 4: the file could not be opened)");
}

// The type and creator are bytes 0 to 7 of the Finder information and the flags bytes 8 and 9, all
// big-endian; the other bytes stay as they were. Through a fork the data file's information changes.
TEST(InstallerFileTest, FinderInformation)
{
    TempDir temp;
    temp.Write("Readme", "text");
    const std::string path = temp.Join("Readme");
    // Gives the bytes distinct known values first, so a byte that is wrongly cleared or moved
    // shows in the final comparison.
    uint8_t before[File::kFinderInfoSize];
    for (uint32_t i = 0; i < File::kFinderInfoSize; ++i) before[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(File::SetFinderInfo(path.c_str(), before));

    InstallerFile file;
    ASSERT_EQ(file.Open(path).code, kResultSuccess);
    // The most significant byte goes first, so 0x54455854 is stored as T, E, X, T. A raw copy on a
    // little-endian machine would store "TXET".
    EXPECT_EQ(file.SetTypeAndCreator(0x54455854, 0x74747874).code, kResultSuccess);  // 'TEXT' 'ttxt'
    EXPECT_EQ(file.Close().code, kResultSuccess);
    // Reopened as a fork on purpose: the flags must reach the data file, whose information is read
    // back below, and leave the codes set before in place.
    ASSERT_EQ(file.OpenRF(path).code, kResultSuccess);
    EXPECT_EQ(file.SetFinderFlags(0x4102).code, kResultSuccess);
    EXPECT_EQ(file.Close().code, kResultSuccess);

    uint8_t after[File::kFinderInfoSize];
    ASSERT_TRUE(File::GetFinderInfo(path.c_str(), after));
    uint8_t expected[File::kFinderInfoSize];
    // Starts from the old bytes and replaces just 0 to 9, so the comparison also covers those that
    // must not change.
    std::memcpy(expected, before, sizeof expected);
    std::memcpy(expected, "TEXTttxt", 8);
    expected[8] = 0x41;
    expected[9] = 0x02;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(after), sizeof after),
              std::string(reinterpret_cast<char*>(expected), sizeof expected));
}

// A file that is gone from its path cannot take Finder information: a warning for the codes, an
// error for the flags.
TEST(InstallerFileTest, FinderInformationOfAVanishedFile)
{
    TempDir temp;
    temp.Write("Gone", "x");
    const std::string path = temp.Join("Gone");
    InstallerFile file;
    ASSERT_EQ(file.Open(path).code, kResultSuccess);
    // On POSIX systems the open handle outlives the name, so the object still counts as open. Both
    // calls fail because they look the file up by path, which gives code 2.
    ASSERT_EQ(unlink(path.c_str()), 0);

    const OpResult codes = file.SetTypeAndCreator(0x54455854, 0x74747874);
    EXPECT_EQ(codes.code, kResultWarning);
    EXPECT_EQ(codes.message,
              "<Error2Reading" + path + "> <ContactTechSupport> (InstallerFile::SetTypeAndCreator/FSPathMakeRef)");
    const OpResult flags = file.SetFinderFlags(0x0100);
    EXPECT_EQ(flags.code, kResultError);
    EXPECT_EQ(flags.message,
              "<Error2Reading" + path + "> <ContactTechSupport> (InstallerFile::SetFinderFlags/FSPathMakeRef)");
}

// ---- BufferedFileWriter

// Counts the writes that reach the file.
struct WriteCounter {
    // Counting begins when this object is built and ends with its scope, so it has to be created
    // after any write that should not be counted.
    ScopedFault count{Filestack::kWriteAt, 0};
};

TEST(BufferedFileWriterTest, WritesInBatches)
{
    TempDir temp;
    const std::string path = temp.Join("log.txt");
    BufferedFileWriter writer;
    ASSERT_EQ(writer.Create(path).code, kResultSuccess);
    WriteCounter writes;

    // One byte short of the 4,096-byte batch, so nothing reaches the file. The single "b" then
    // fills the batch, and it is written within that same call.
    EXPECT_EQ(writer.Write(std::string(4095, 'a')).code, kResultSuccess);
    EXPECT_EQ(writes.count.Calls(), 0u);
    EXPECT_EQ(SizeOf(path), 0u);
    EXPECT_EQ(writer.Write("b").code, kResultSuccess);
    EXPECT_EQ(writes.count.Calls(), 1u);
    EXPECT_EQ(SizeOf(path), 4096u);

    // A text longer than a batch goes in one piece; CR LF follows each line.
    EXPECT_EQ(writer.WriteLine(std::string(10000, 'c')).code, kResultSuccess);
    EXPECT_EQ(writes.count.Calls(), 2u);
    EXPECT_EQ(SizeOf(path), 14098u);
    // These two lines are 6 and 2 bytes, so they wait in the buffer until Close makes the third
    // write.
    EXPECT_EQ(writer.WriteLine("last").code, kResultSuccess);
    EXPECT_EQ(writer.WriteLine("").code, kResultSuccess);
    EXPECT_EQ(writes.count.Calls(), 2u);
    EXPECT_EQ(writer.Close().code, kResultSuccess);
    EXPECT_EQ(writes.count.Calls(), 3u);
    EXPECT_FALSE(writer.IsOpen());

    const std::string expected = std::string(4095, 'a') + "b" + std::string(10000, 'c') + "\r\nlast\r\n\r\n";
    EXPECT_TRUE(TarnwickTest::SameBytes(temp.Read("log.txt"), expected));
}

TEST(BufferedFileWriterTest, AppendsAfterTheEnd)
{
    TempDir temp;
    temp.Write("log.txt", std::string(100, '.'));
    BufferedFileWriter writer;
    ASSERT_EQ(writer.OpenForAppend(temp.Join("log.txt")).code, kResultSuccess);
    EXPECT_EQ(writer.WriteLine("one").code, kResultSuccess);
    // Flushing between the lines tests the position: "one" with CR LF fills bytes 100 to 104, and
    // the next batch must start at 105 rather than at the old end.
    EXPECT_EQ(writer.Flush().code, kResultSuccess);
    EXPECT_EQ(writer.WriteLine("two").code, kResultSuccess);
    EXPECT_EQ(writer.Close().code, kResultSuccess);
    EXPECT_EQ(temp.Read("log.txt"), std::string(100, '.') + "one\r\ntwo\r\n");

    // The same writer then starts a new file at its start.
    ASSERT_EQ(writer.Create(temp.Join("new.txt")).code, kResultSuccess);
    EXPECT_EQ(writer.WriteLine("fresh").code, kResultSuccess);
    EXPECT_EQ(writer.Close().code, kResultSuccess);
    EXPECT_EQ(temp.Read("new.txt"), "fresh\r\n");

    // Appending does not create a file that is missing; Create is needed for that.
    const OpResult missing = writer.OpenForAppend(temp.Join("none.txt"));
    EXPECT_EQ(missing.code, kResultError);
    EXPECT_EQ(missing.message, "<CouldntOpenFile" + temp.Join("none.txt") +
                                   "> <ContactTechSupport> (InstallerFile::Open) (No such file or directory)");
}

// A batch that fails to write is lost, but what follows lands where it would have.
TEST(BufferedFileWriterTest, AFailedBatchKeepsLaterTextInPlace)
{
    TempDir temp;
    const std::string path = temp.Join("log.txt");
    BufferedFileWriter writer;
    ASSERT_EQ(writer.Create(path).code, kResultSuccess);
    {
        ScopedFault fails(Filestack::kWriteAt, 1);
        // Exactly one full batch, so the write happens inside this call and its caller gets the
        // error. A shorter text would be buffered, and the fault would not be met here.
        const OpResult lost = writer.Write(std::string(4096, 'x'));
        EXPECT_EQ(lost.code, kResultError);
        EXPECT_EQ(lost.message,
                  "<ErrorWriting" + path +
                      "> <ContactTechSupport> (InstallerFile::Overwrite) (error 8: a call of the system failed)");
    }
    EXPECT_EQ(writer.WriteLine("after").code, kResultSuccess);
    EXPECT_EQ(writer.Close().code, kResultSuccess);
    // The position moves on by 4,096 even though that write failed. The next text therefore lands
    // at 4,096, and the lost part reads as zeros.
    EXPECT_EQ(temp.Read("log.txt"), std::string(4096, '\0') + "after\r\n");
}

// Text written while no file is open stays buffered whatever its size, and goes to the start of the
// file that is created next (an uninstall record is rebuilt in memory before its file is made).
TEST(BufferedFileWriterTest, TextCollectedBeforeTheFileIsCreated)
{
    TempDir temp;
    BufferedFileWriter writer;
    std::string expected;
    // The lines add up to 35,890 bytes, almost nine batches, so a writer that wrote out full
    // batches regardless would fail here for want of a file.
    for (int i = 0; i < 1000; ++i) {
        const std::string line = "<uninstall_file path=\"Data/" + std::to_string(i) + "\" />";
        EXPECT_EQ(writer.WriteLine(line).code, kResultSuccess);
        expected += line + "\r\n";
    }
    // With no file open, a flush succeeds and keeps the text; dropping it here would leave the
    // later file incomplete.
    EXPECT_EQ(writer.Flush().code, kResultSuccess);
    // Create must not clear the buffer. The collected text goes out with the Close that follows.
    ASSERT_EQ(writer.Create(temp.Join("Uninstall.xml")).code, kResultSuccess);
    EXPECT_EQ(writer.Close().code, kResultSuccess);
    EXPECT_TRUE(TarnwickTest::SameBytes(temp.Read("Uninstall.xml"), expected));
}

TEST(BufferedFileWriterTest, TheDestructorWritesWhatIsBuffered)
{
    TempDir temp;
    {
        BufferedFileWriter writer;
        ASSERT_EQ(writer.Create(temp.Join("log.txt")).code, kResultSuccess);
        // Six bytes, far below a batch, with no flush or close after them: only the end of the
        // writer's scope can bring them to the file.
        writer.WriteLine("kept");
    }
    EXPECT_EQ(temp.Read("log.txt"), "kept\r\n");
}

}  // namespace
