// Creating files, the first change and the write-back.
#include "KegImage.h"
#include "KegTestSupport.h"
#include "fixtures/TempDir.h"

#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KegFormat.h"

#include "Source/System/Digest/Digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

using namespace KegTest;
using Kegfile::LoadLE16;
using Kegfile::LoadLE32;
using Kegfile::LoadLE64;
using Kegfile::StoreLE16;

namespace {

// Drives the archive API through changes to an archive and checks what a later open finds. A
// typical test builds an image in memory or in a temporary folder, opens it, creates, replaces,
// copies or deletes files, closes the archive, which writes the tables back, and then opens the
// result again. The order matters: until that close, a changed archive has no valid magic, so its
// bytes cannot be opened. Tests that hold a MemoryUnit read its data after the close and release
// it themselves once the archive is done with it.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The number makes the contents differ from file to file and the tail of 0 to 16 asterisks varies
// the length, so a read that lands on a neighbouring file shows up. Content(20), for instance, is
// "file number 20***", since 20 % 17 is 3.
std::string Content(int i) { return "file number " + std::to_string(i) + std::string(size_t(i % 17), '*'); }

}  // namespace

// The file on disk is read while the archive is still open, which stands for a process that stops
// before the write-back. The original handle is then closed normally to show that the same session
// does end in a readable archive.
TEST(KFileWrite, KilledAfterTheFirstChangeNoLongerOpens)
{
    TarnwickTest::TempDir temp;
    KegImage image;
    image.Add("old.txt", "old");
    temp.Write("a.keg", Bytes(image.Build()));

    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("a.keg").c_str(), 0, KFILE_OPEN_WRITABLE, &archive));
    ASSERT_TRUE(WriteFile(archive, "new.txt", "new"));
    // What a run that ends here leaves on disk.
    const std::string left = temp.Read("a.keg");
    // The zeros lie where the magic was. The string is built by count because a literal of zero
    // characters would convert to an empty string and compare wrongly.
    EXPECT_EQ(std::string(4, '\0'), left.substr(0, 4));
    temp.Write("killed.keg", left);
    KFileArchiveHandle killed = nullptr;
    // The copy has its own name, so the failed open does not touch a.keg, which the first handle
    // still holds with its write-back pending.
    EXPECT_FALSE(KFileOpenArchive(temp.Join("killed.keg").c_str(), 0, 0, &killed));
    EXPECT_EQ(KFILE_ERROR_NOT_ARCHIVE, KFileGetLastError());
    EXPECT_EQ("OpenArchive - KFILE_ERROR_NOT_ARCHIVE - " + temp.Join("killed.keg"), LastPosted());

    // This close is the step that was missing from the copy: it writes the tables and the magic,
    // so the next open finds both the old file and the new one.
    KFileCloseArchive(archive);
    ASSERT_TRUE(KFileOpenArchive(temp.Join("a.keg").c_str(), 0, 0, &archive));
    EXPECT_EQ("old", Load(archive, "old.txt"));
    EXPECT_EQ("new", Load(archive, "new.txt"));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Opening with KFILE_OPEN_WRITABLE is not itself a change. Reading a file and asking about a name
// that is not there must leave the whole file as it was, byte for byte, including through the
// close.
TEST(KFileWrite, AnArchiveOnlyReadIsNotWritten)
{
    TarnwickTest::TempDir temp;
    KegImage image;
    image.Add("a", "alpha");
    const std::string bytes = Bytes(image.Build());
    temp.Write("r.keg", bytes);
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("r.keg").c_str(), 0, KFILE_OPEN_WRITABLE, &archive));
    EXPECT_EQ("alpha", Load(archive, "a"));
    EXPECT_TRUE(KFileIsDeleted(archive, "b") == false);
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_EQ(bytes, temp.Read("r.keg"));
}

// The steps share one archive and build on each other: later ones rely on names that earlier ones
// took or left free.
TEST(KFileWrite, CreateRules)
{
    StreamsTest::MemoryUnit* unit = StreamsTest::MemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileCreateArchiveUnit(unit, "rules", 0, 0, &archive));

    EXPECT_TRUE(WriteFile(archive, "Data/File.txt", "first"));
    // Case and the direction of the slash do not count in names, so this is the file created just
    // before as "Data/File.txt". Without KFILE_CREATE_REPLACE the call must fail and leave the
    // first contents readable.
    EXPECT_FALSE(WriteFile(archive, "DATA\\FILE.TXT", "second")) << "exists, no replace";
    EXPECT_EQ("first", Load(archive, "data/file.txt"));
    EXPECT_TRUE(WriteFile(archive, "DATA\\FILE.TXT", "second", KFILE_CREATE_REPLACE));
    EXPECT_EQ("second", Load(archive, "data/file.txt"));

    KFileFileHandle file = nullptr;
    // A line break inside a name is refused, and the caller's handle must be null afterwards.
    EXPECT_FALSE(KFileCreateFile(archive, "two\nlines", 1, 0, &file));
    EXPECT_EQ(nullptr, file);

    // A name that does not fit the name buffers is refused, never cut to another name.
    const std::string longName = std::string(260, 'n');
    EXPECT_FALSE(WriteFile(archive, longName.c_str(), "x"));
    EXPECT_EQ(KFILE_ERROR_BAD_PATHNAME, KFileGetLastError());
    // If the 260-character name had been cut to fit, this 259-character lookup would find it. The
    // next line then creates exactly that name, which puts the limit at 259 characters.
    EXPECT_EQ("<missing>", Load(archive, longName.substr(0, 259).c_str()));
    EXPECT_TRUE(WriteFile(archive, longName.substr(0, 259).c_str(), "fits"));

    // A write that ends before the declared size leaves nothing behind and says so.
    ASSERT_TRUE(KFileCreateFile(archive, "short.bin", 10, 0, &file));
    ASSERT_TRUE(KFileWriteFile(file, "12345", 5));
    // Only 5 of the 10 declared bytes were written, so the close reports failure. It still ends
    // the handle: the variable is used again for the next file.
    EXPECT_FALSE(KFileCloseFile(file));
    EXPECT_EQ(KFILE_ERROR_FILE_INVALID, KFileGetLastError());
    EXPECT_EQ("<missing>", Load(archive, "short.bin"));
    // Written out of order, but whole: it counts.
    ASSERT_TRUE(KFileCreateFile(archive, "short.bin", 10, 0, &file));
    // The second argument is the offset, so the back half goes in first. The name could be created
    // again without the replace flag only because the failed attempt above left no entry for it.
    ASSERT_TRUE(file->Write("67890", 5, 5));
    ASSERT_TRUE(file->Write("12345", 0, 5));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_EQ("1234567890", Load(archive, "short.bin"));

    // Empty files, compressed or not, are stored plainly and read as empty.
    EXPECT_TRUE(WriteFile(archive, "empty", ""));
    EXPECT_TRUE(WriteFile(archive, "empty-compressed", "", Kegfile::KEG_BLOCK_COMPRESS));
    EXPECT_EQ("", Load(archive, "empty"));
    EXPECT_EQ("", Load(archive, "empty-compressed"));

    KFileCloseArchive(archive);
    IOUnit::Release(unit);
}

// Enough files that every table and every column of the attributes spans several of the pieces
// they are read in.
TEST(KFileWrite, ThousandsOfFilesSurviveTheWriteBack)
{
    TarnwickTest::TempDir temp;
    const std::string path = temp.Join("many.keg");
    const int count = 5000;
    // Spreads the files over seven folders. The lookups after the reopening spell the same names
    // with other case and slashes.
    auto name = [](int i) { return "Folder" + std::to_string(i % 7) + "\\f" + std::to_string(i); };
    // One file in seven gets a time, and the rest must come back as zero. The top byte varies with
    // i % 5 and the low word carries the index, so both halves are tested: file 3 gets
    // 0x0400000000000003 and file 10 gets 0x010000000000000A.
    auto time = [](int i) { return i % 7 == 3 ? 0x0100000000000000ull * (i % 5 + 1) + uint64_t(i) : 0; };
    KFileArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(nullptr, archive);
    ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
    for (int i = 0; i < count; ++i) {
        // From file 2500 on, only the CRC-32 is asked for. The change falls in the middle of one
        // session, so a single attributes table holds records with an MD5 and records without one.
        if (i == count / 2) {
            ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32));
        }
        ASSERT_TRUE(WriteFile(archive, name(i).c_str(), Content(i))) << i;
        if (time(i) != 0) {
            KFileFileHandle file = nullptr;
            ASSERT_EQ(1u, KFileOpenFileEx(archive, name(i).c_str(), 0, &file));
            // The API takes the time as two 32-bit halves, low half first. The handle comes from
            // opening the finished file, so the time is attached to a record that already exists.
            ASSERT_TRUE(KFileSetFileTime(file, uint32_t(time(i)), uint32_t(time(i) >> 32)));
            KFileCloseFile(file);
        }
    }
    KFileCloseArchive(archive);

    // 5000 files and the two special files: the smallest power of two not below 4 * 5002 / 3.
    const std::string bytes = temp.Read("many.keg");
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(8192u, LoadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 0x18));

    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    // The names are looked up as "folder3/F10" where "Folder3\f10" was written, so the hash table
    // rebuilt by the write-back has to match without regard to case or slash.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(Content(i), Load(archive, ("folder" + std::to_string(i % 7) + "/F" + std::to_string(i)).c_str()))
            << i;
    // The listfile names them all, and the attributes carry each file's checksums and time (the MD5
    // only where the archive was asked for one).
    EXPECT_TRUE(Kegfile::CheckListfile(archive));
    // CheckListfile has filled the name cache. The two special files are in it beside the 5000
    // created ones, which gives 5002.
    EXPECT_EQ(size_t(count) + 2, archive->nameCache.size());
    Kegfile::ReleaseNameCache(archive);
    for (int i = 0; i < count; ++i) {
        KFileFileHandle file = nullptr;
        ASSERT_EQ(1u, KFileOpenFileEx(archive, name(i).c_str(), 0, &file));
        const std::string content = Content(i);
        EXPECT_EQ(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size()))),
                  file->GetFileCrc32())
            << i;
        Tarnwick::MD5Context md5;
        // Starts as zeros and is computed only for the first 2500 files. For the rest the
        // comparison below therefore expects a stored MD5 of sixteen zero bytes, not a missing
        // one.
        uint8_t digest[16] = {};
        if (i < count / 2) {
            Tarnwick::MD5Init(&md5);
            Tarnwick::MD5Update(&md5, content.data(), uint32_t(content.size()));
            Tarnwick::MD5Final(&md5, digest);
        }
        EXPECT_EQ(0, std::memcmp(digest, file->GetFileMd5(), 16)) << i;
        EXPECT_EQ(time(i), file->GetFileTime()) << i;
        EXPECT_TRUE(KFileCloseFile(file));
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Covers three routes: stored bytes copied from archive to archive, contents written out to disk,
// and contents read from a loose file. One source handle serves the first two and the failing
// copy, so no copy may leave it unusable for the next.
TEST(KFileWrite, CopiesBetweenArchives)
{
    TarnwickTest::TempDir temp;
    KegImage image;
    image.Add("Data\\src.bin", "stored bytes");
    StreamsTest::MemoryUnit* sourceUnit = nullptr;
    KFileArchiveHandle source = OpenImage(image.Build(), 0, 0, &sourceUnit);
    ASSERT_NE(nullptr, source);
    StreamsTest::MemoryUnit* targetUnit = nullptr;
    KFileArchiveHandle target = CreateInMemory(&targetUnit, "target");
    ASSERT_NE(nullptr, target);

    KFileFileHandle file = nullptr;
    ASSERT_EQ(1u, KFileOpenFileEx(source, "data/src.bin", 0, &file));
    ASSERT_TRUE(KFileCopyFile(file, target, "Copied\\fast.bin", 0));
    EXPECT_EQ("stored bytes", Load(target, "copied/fast.bin"));
    uint32_t flags = 0;
    // The target was created with the default checksum flags. A copy that changed them and did not
    // put them back would alter how later files in the target are recorded.
    ASSERT_TRUE(KFileGetChecksumFlags(target, &flags));
    EXPECT_EQ(uint32_t(KFILE_CHECKSUM_CRC32), flags) << "restored after the copy";

    // Onto disk the contents are written anew, under the base path.
    ASSERT_TRUE(KFileSetBasePath(temp.Path().c_str()));
    ASSERT_TRUE(KFileCopyFile(file, target, "Out/slow.bin", KFILE_CREATE_ON_DISK));
    EXPECT_EQ("stored bytes", temp.Read("Out/slow.bin"));
    // The base path is set without naming an archive, so it would carry over into later calls that
    // write to disk. It is cleared as soon as the one copy that needs it has been checked.
    KFileSetBasePath("");

    // A copy whose source cannot be read leaves nothing in the target and keeps its own code.
    sourceUnit->failReads = true;
    EXPECT_FALSE(KFileCopyFile(file, target, "broken.bin", 0));
    EXPECT_EQ(KFILE_ERROR_COPY_READ_FAILED, KFileGetLastError());
    EXPECT_EQ("InternalCopyFileFast - KFILE_ERROR_COPY_READ_FAILED", LastPosted());
    // Zero means not found. The failed copy had already been started under this name, so its entry
    // has to be taken back as well as the error reported.
    EXPECT_EQ(0u, KFileLocateFile(target, "broken.bin", 0, nullptr));
    sourceUnit->failReads = false;
    EXPECT_TRUE(KFileCloseFile(file));

    // From a loose file the copy reads and writes the contents.
    temp.Write("Folder/loose.txt", "loose");
    KFileArchiveHandle folder = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("Folder").c_str(), 0, 0, &folder));
    // The result tells where the file was found: 2 for a loose file in a folder opened as an
    // archive, against 1 for a file stored in an archive.
    ASSERT_EQ(2u, KFileOpenFileEx(folder, "loose.txt", 0, &file));
    EXPECT_FALSE(KFileSetFileTime(file, 1, 2)) << "only stored files have a time";
    ASSERT_TRUE(KFileCopyFile(file, target, "from-disk.txt", 0));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_EQ("loose", Load(target, "from-disk.txt"));

    // Archives are closed before their memory units are released, because closing the changed
    // target still writes to its unit.
    EXPECT_TRUE(KFileCloseArchive(folder));
    KFileCloseArchive(target);
    IOUnit::Release(targetUnit);
    EXPECT_TRUE(KFileCloseArchive(source));
    IOUnit::Release(sourceUnit);
}

TEST(KFileWrite, SettingAFileTimeIsAChange)
{
    KegImage image;
    image.Add("a", "alpha");
    StreamsTest::MemoryUnit* unit = nullptr;
    KFileArchiveHandle archive = OpenImage(image.Build(), 0, 0, &unit);
    ASSERT_NE(nullptr, archive);
    KFileFileHandle file = nullptr;
    ASSERT_EQ(1u, KFileOpenFileEx(archive, "a", 0, &file));
    // The low half comes first, so these two words make 0x0123456789ABCDEF. Halves in the wrong
    // order would give 0x89ABCDEF01234567 and fail the next check.
    ASSERT_TRUE(KFileSetFileTime(file, 0x89ABCDEF, 0x01234567));
    EXPECT_EQ(0x0123456789ABCDEFull, file->GetFileTime());
    EXPECT_EQ(0u, LoadLE32(unit->data.data())) << "the first change clears the magic";
    EXPECT_TRUE(KFileCloseFile(file));
    KFileCloseArchive(archive);
    EXPECT_EQ(0, std::memcmp(unit->data.data(), "KEG\x1A", 4)) << "the write-back restores it";
    IOUnit::Release(unit);
}

// Found by the archive-write fuzz target: a delete was the first change of an archive opened
// without changes, so nothing wrote it back and the file came back at the next open.
TEST(KFileWrite, DeletingIsAChange)
{
    KegImage image;
    image.Add("a", "alpha");
    image.Add("b", "beta");
    StreamsTest::MemoryUnit* unit = nullptr;
    KFileArchiveHandle archive = OpenImage(image.Build(), 0, 0, &unit);
    ASSERT_NE(nullptr, archive);
    // The delete is the only change in this session. If it were not counted as one, the magic
    // would stay in place, the close would write nothing, and "a" would still be there after the
    // reopening.
    ASSERT_EQ(1u, KFileDeleteFile(archive, "a", 0));
    EXPECT_EQ(0u, LoadLE32(unit->data.data())) << "the first change clears the magic";
    EXPECT_TRUE(KFileCloseArchive(archive));

    archive = OpenImage(unit->data);
    ASSERT_NE(nullptr, archive);
    EXPECT_EQ("<missing>", Load(archive, "a"));
    EXPECT_EQ("beta", Load(archive, "b"));
    KFileCloseArchive(archive);
    IOUnit::Release(unit);
}

// Single-unit files are written compressed, uncompressed, too small to gain, in pieces and cut
// short. The archive is then reopened, so that the stored sizes and contents are checked against
// the tables on disk.
TEST(KFileWrite, SingleUnitFilesRoundTrip)
{
    TarnwickTest::TempDir temp;
    const std::string path = temp.Join("single.keg");
    KFileArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(nullptr, archive);
    const uint32_t single = Kegfile::KEG_BLOCK_SINGLE_UNIT | Kegfile::KEG_BLOCK_COMPRESS;
    const std::string text(5000, 'z');
    ASSERT_TRUE(WriteFile(archive, "packed", text, single));
    ASSERT_TRUE(WriteFile(archive, "tiny", "ab", single));  // gains nothing: stays raw
    // An empty set of methods turns compression off although the compress flag is still passed.
    // The setting stays in force for the archive, so "pieces" and "cut" below are written without
    // compression too.
    ASSERT_TRUE(KFileSetCompressionMethods(archive, 0, nullptr));
    ASSERT_TRUE(WriteFile(archive, "uncompressed", text, single));

    // Written in pieces through the handle, as callers do.
    KFileFileHandle file = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "pieces", text.size(), single, &file));
    // The fixed piece of 1000 bytes is right only because the text is 5000 bytes long, an exact
    // multiple. Another length would need a shorter last piece.
    for (size_t at = 0; at < text.size(); at += 1000) ASSERT_TRUE(KFileWriteFile(file, text.data() + at, 1000));
    EXPECT_TRUE(KFileCloseFile(file));
    // Ended early: nothing of it stays.
    ASSERT_TRUE(KFileCreateFile(archive, "cut", text.size(), single, &file));
    ASSERT_TRUE(KFileWriteFile(file, text.data(), 10));
    EXPECT_FALSE(KFileCloseFile(file));
    KFileCloseArchive(archive);

    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    for (const char* name : {"packed", "uncompressed", "pieces"}) EXPECT_EQ(text, Load(archive, name)) << name;
    EXPECT_EQ("ab", Load(archive, "tiny"));
    EXPECT_EQ("<missing>", Load(archive, "cut"));
    ASSERT_EQ(1u, KFileOpenFileEx(archive, "packed", 0, &file));
    EXPECT_LT(KFileGetFileCompressedSize(file), 100u);
    EXPECT_TRUE(KFileCloseFile(file));
    ASSERT_EQ(1u, KFileOpenFileEx(archive, "uncompressed", 0, &file));
    // The stored size equals the file size exactly: a single unit has no sector table or sector
    // checksums in front of or behind its data, unlike a sectored file written without
    // compression.
    EXPECT_EQ(text.size(), KFileGetFileCompressedSize(file));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Asking for 600 bytes of user data puts a block with its own magic at the start of the unit and
// moves the archive header behind it.
TEST(KFileWrite, UserDataComesBeforeTheHeader)
{
    StreamsTest::MemoryUnit* unit = StreamsTest::MemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileCreateArchiveUnit(unit, "user", 0, 600, &archive));
    ASSERT_TRUE(WriteFile(archive, "f", "with user data"));
    KFileCloseArchive(archive);

    const uint8_t* bytes = unit->data.data();
    EXPECT_EQ(0, std::memcmp(bytes, "KEG\x1B", 4));
    EXPECT_EQ(600u, LoadLE32(bytes + 4));
    // The header starts on a multiple of 512. 600 bytes do not fit before 512, so it goes to the
    // next one, 1024.
    EXPECT_EQ(1024u, LoadLE32(bytes + 8));
    EXPECT_EQ(0, std::memcmp(bytes + 1024, "KEG\x1A", 4));

    archive = OpenImage(unit->data);
    ASSERT_NE(nullptr, archive);
    KFileFileHandle file = nullptr;
    ASSERT_EQ(1u, KFileOpenFileEx(archive, "f", 0, &file));
    // The offset is counted from the start of the unit, not from the archive header: 1024 bytes
    // before the header, then the 44-byte header, then the first file.
    EXPECT_EQ(1024u + 44u, KFileGetFileArchiveOffset(file));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_EQ("with user data", Load(archive, "f"));
    EXPECT_TRUE(KFileCloseArchive(archive));
    IOUnit::Release(unit);
}

// Records of removed files are dropped at the write-back and the others move up: an entry that
// named a dropped record must not come to name the record that took its place.
TEST(KFileWrite, WriteBackDropsEntriesOfRemovedRecords)
{
    TarnwickTest::TempDir temp;
    KegImage image;
    // The image still has a hash entry for "gone", but without its flags the record no longer
    // counts as a file. That leaves an entry that points at a record about to be dropped.
    image.Add("gone", "was removed").flags = 0;  // its record no longer in use
    image.Add("keep", "kept");
    const std::vector<uint8_t> bytes = image.Build();
    temp.Write("d.keg", Bytes(bytes));
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("d.keg").c_str(), 0, KFILE_OPEN_WRITABLE, &archive));
    EXPECT_EQ("<missing>", Load(archive, "gone"));
    // Any change would do here: it is needed so that the close rebuilds the tables. Without one
    // the archive would be left as it was and nothing would move.
    ASSERT_TRUE(WriteFile(archive, "new", "new"));
    KFileCloseArchive(archive);

    ASSERT_TRUE(KFileOpenArchive(temp.Join("d.keg").c_str(), 0, 0, &archive));
    // Suppose "gone" named record 0 and "keep" record 1. Dropping record 0 moves "keep" into its
    // place, and an entry left unchanged would make this lookup return "kept".
    EXPECT_EQ("<missing>", Load(archive, "gone"));
    EXPECT_EQ("kept", Load(archive, "keep"));
    EXPECT_EQ("new", Load(archive, "new"));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(KFileWrite, FormatZeroKeepsItsFormat)
{
    TarnwickTest::TempDir temp;
    KegImage image;
    image.formatVersion = 0;
    image.Add("old", "format zero");
    temp.Write("f0.keg", Bytes(image.Build()));
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("f0.keg").c_str(), 0, KFILE_OPEN_WRITABLE, &archive));
    EXPECT_EQ("format zero", Load(archive, "old"));
    ASSERT_TRUE(WriteFile(archive, "added", "later"));
    KFileCloseArchive(archive);

    const std::string bytes = temp.Read("f0.keg");
    const auto* header = reinterpret_cast<const uint8_t*>(bytes.data());
    // Header size 32 and version 0 must survive the write-back. Archives created by the API get 44
    // and 1, so a rewrite with those defaults would show here.
    EXPECT_EQ(32u, LoadLE32(header + 4));
    EXPECT_EQ(0u, Kegfile::LoadLE16(header + 0x0C));
    ASSERT_TRUE(KFileOpenArchive(temp.Join("f0.keg").c_str(), 0, 0, &archive));
    EXPECT_EQ("format zero", Load(archive, "old"));
    EXPECT_EQ("later", Load(archive, "added"));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Data beyond 4 GiB: the block offsets' high words live in the extended block table. The file is
// sparse, so the test costs no disk space.
TEST(KFileWrite, ArchivesBeyondFourGigabytes)
{
    using namespace Kegfile;
    TarnwickTest::TempDir temp;
    const std::string path = temp.Join("big.keg");
    // The value is 0x100001000: low word 0x1000, high word 1. Code that lost the high word would
    // read at 0x1000, inside the empty gap of the sparse file, and not get the expected text.
    const uint64_t far = 0x100000000ull + 0x1000;
    const std::string farData = "far away";
    {
        // Header at 0, the far file's data at 4 GiB + 4 KiB, the tables after it.
        std::vector<uint8_t> head(kHeaderSizeFormat1);
        // Room for four hash entries of 16 bytes, one block entry of 16 and one 2-byte high word.
        // They start at 0, 64 and 80, which are the offsets used below.
        std::vector<uint8_t> tables(16 * 4 + 16 + 2);
        HashEntry entry;
        entry.name1 = HashString("far.txt", kHashName1);
        entry.name2 = HashString("far.txt", kHashName2);
        entry.blockIndex = 0;
        std::vector<HashEntry> hash(4);
        // With four slots the home slot is the hash masked with 3. The entry has to sit there,
        // since that is where a lookup of the name begins.
        hash[HashString("far.txt", kHashHomeSlot) & 3] = entry;
        for (int i = 0; i < 4; ++i) StoreHashEntry(hash[size_t(i)], tables.data() + 16 * i);
        // The two tables are enciphered separately, each with its own key, and only after their
        // entries are stored. The high word at 80 lies outside both ranges and stays plain.
        EncipherTable(tables.data(), 64, GetKegConstants().hashTableKey);
        BlockEntry block;
        block.offset = uint32_t(far);
        block.storedSize = block.fileSize = uint32_t(farData.size());
        block.flags = KEG_BLOCK_EXISTS;
        StoreBlockEntry(block, tables.data() + 64);
        EncipherTable(tables.data() + 64, 16, GetKegConstants().blockTableKey);
        StoreLE16(tables.data() + 80, uint16_t(far >> 32));
        // The tables follow the 8 bytes of data directly, at 0x100001008. The header keeps such a
        // position in two parts, here 0x1008 and 1, while the extended table's offset is one
        // 64-bit field.
        const uint64_t tablePosition = far + farData.size();
        ArchiveHeader h;
        h.headerSize = 44;
        h.formatVersion = 1;
        h.sectorShift = 3;
        h.hashTableOffset = uint32_t(tablePosition);
        h.hashTableOffsetHigh = uint16_t(tablePosition >> 32);
        h.blockTableOffset = uint32_t(tablePosition + 64);
        h.blockTableOffsetHigh = uint16_t((tablePosition + 64) >> 32);
        h.hashTableEntries = 4;
        h.blockTableEntries = 1;
        h.extBlockTableOffset = tablePosition + 80;
        StoreArchiveHeader(h, head.data());
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(head.data(), 1, head.size(), f);
        // Seeking past the end and writing there leaves a hole between the header and the data.
        // fseeko takes an off_t, whereas the offset of fseek is a long, which can be too narrow
        // for this distance.
        ASSERT_EQ(0, fseeko(f, off_t(far), SEEK_SET));
        std::fwrite(farData.data(), 1, farData.size(), f);
        std::fwrite(tables.data(), 1, tables.size(), f);
        std::fclose(f);
    }
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITABLE, &archive));
    EXPECT_EQ(farData, Load(archive, "far.txt"));
    ASSERT_TRUE(WriteFile(archive, "farther.txt", "farther still"));
    KFileCloseArchive(archive);

    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_EQ(farData, Load(archive, "far.txt"));
    EXPECT_EQ("farther still", Load(archive, "farther.txt"));
    KFileFileHandle file = nullptr;
    ASSERT_EQ(1u, KFileOpenFileEx(archive, "farther.txt", 0, &file));
    // The new file starts right behind the old data, at 0x100001008, where the old tables were.
    // Its own offset therefore needs a high word too, which proves that the write-back stores the
    // extended table and does not just read it.
    EXPECT_EQ(far + farData.size(), KFileGetFileArchiveOffset(file));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// A created archive closed without a file: the listfile (empty), the attributes of two records,
// four hash entries, two block entries and the 44-byte header.
TEST(KFileWrite, EmptyCreatedArchiveLayout)
{
    using namespace Kegfile;
    StreamsTest::MemoryUnit* unit = StreamsTest::MemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileCreateArchiveUnit(unit, "empty", 0, 0, &archive));
    EXPECT_TRUE(KFileCloseArchive(archive));

    const std::vector<uint8_t>& b = unit->data;
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(0, std::memcmp(b.data(), "KEG\x1A", 4));
    EXPECT_EQ(44u, LoadLE32(&b[0x04]));
    EXPECT_EQ(1u, LoadLE16(&b[0x0C]));
    // A shift of 3 means sectors of 512 << 3, or 4096 bytes, the default for a created archive.
    EXPECT_EQ(3u, LoadLE16(&b[0x0E]));
    EXPECT_EQ(4u, LoadLE32(&b[0x18]));
    EXPECT_EQ(2u, LoadLE32(&b[0x1C]));
    EXPECT_EQ(0u, LoadLE64(&b[0x20]));
    EXPECT_EQ(0u, LoadLE16(&b[0x28]));
    EXPECT_EQ(0u, LoadLE16(&b[0x2A]));
    // The tables close the file: 4 hash entries take 64 bytes and 2 block entries take 32, so the
    // block table begins 64 bytes after the hash table and the archive ends 96 bytes after it.
    const uint32_t hashOffset = LoadLE32(&b[0x10]);
    EXPECT_EQ(hashOffset + 64, LoadLE32(&b[0x14]));
    EXPECT_EQ(hashOffset + 96, LoadLE32(&b[0x08]));
    EXPECT_EQ(size_t(hashOffset) + 96, b.size());

    // Deciphering works in place, so it is done on a copy. The unit's own bytes are opened as an
    // archive further down and must stay enciphered.
    std::vector<uint8_t> blocks(b.begin() + hashOffset + 64, b.begin() + hashOffset + 96);
    DecipherTable(blocks.data(), blocks.size(), GetKegConstants().blockTableKey);
    const BlockEntry listfile = ParseBlockEntry(blocks.data());
    const BlockEntry attributes = ParseBlockEntry(blocks.data() + 16);
    EXPECT_EQ(44u, listfile.offset);
    EXPECT_EQ(0u, listfile.fileSize);
    EXPECT_EQ(0x84000200u, listfile.flags) << "empty: stored plainly, keeps its flags";
    // Both files start at 44, straight after the header, because the empty listfile takes up no
    // bytes.
    EXPECT_EQ(44u, attributes.offset);
    EXPECT_EQ(64u, attributes.fileSize);
    EXPECT_EQ(0x84000200u, attributes.flags);
    EXPECT_EQ(hashOffset, 44 + attributes.storedSize);

    archive = OpenImage(b);
    ASSERT_NE(nullptr, archive);
    EXPECT_EQ("", Load(archive, "(listfile)"));
    const std::string attributeBytes = Load(archive, "(attributes)");
    // Two 4-byte words come first, then for two records a CRC-32 of 4 bytes, a time of 8 and an
    // MD5 of 16: 8 + 2 * 28 = 64.
    ASSERT_EQ(64u, attributeBytes.size());
    EXPECT_EQ(100u, LoadLE32(reinterpret_cast<const uint8_t*>(attributeBytes.data())));
    EXPECT_EQ(7u, LoadLE32(reinterpret_cast<const uint8_t*>(attributeBytes.data()) + 4));
    EXPECT_TRUE(CheckListfile(archive));
    ReleaseNameCache(archive);
    EXPECT_TRUE(KFileCloseArchive(archive));
    IOUnit::Release(unit);
}

// Header candidates before the archive that the search passes over, because their tables do not
// fit in the file: one whose tables start inside it, one whose tables lie wholly beyond it. Neither
// may hide the archive, not at the first open and not once the archive has grown past their
// tables.
TEST(KFileWrite, AStaleHeaderNeverHidesTheArchive)
{
    struct Case {
        const char* what;
        uint32_t tableOffset;  // of the stale candidate's hash table, from its own position
    } cases[] = {
        {"tables running past the end", 300},
        {"tables wholly beyond the end", 30000},
    };
    for (const Case& c : cases) {
        KegImage image;
        // The real header sits at 512 and the 512 bytes before it are filler, with the stale
        // header stored over their start. A search from the beginning therefore meets the stale
        // one first.
        image.headerPosition = 512;
        image.lead.assign(512, 0x5A);
        Kegfile::ArchiveHeader stale;
        stale.headerSize = Kegfile::kHeaderSizeFormat1;
        stale.formatVersion = 1;
        stale.sectorShift = 3;
        stale.hashTableOffset = c.tableOffset;
        stale.blockTableOffset = c.tableOffset + 64;
        stale.hashTableEntries = 64;
        stale.blockTableEntries = 4;
        Kegfile::StoreArchiveHeader(stale, image.lead.data());
        image.Add("a.txt", "alpha");
        const std::vector<uint8_t> bytes = image.Build();
        // Confirms that the stale hash table does not fit yet. Its 64 entries take 1024 bytes, so
        // it ends at 1324 in the first case and at 31024 in the second.
        ASSERT_LT(bytes.size(), c.tableOffset + 16u * 64) << c.what;

        StreamsTest::MemoryUnit* unit = nullptr;
        KFileArchiveHandle archive = OpenImage(bytes, 0, 0, &unit);
        ASSERT_NE(nullptr, archive) << c.what;
        EXPECT_EQ("alpha", Load(archive, "a.txt")) << c.what;
        // Large enough to carry the archive past the stale tables in both cases; the farther block
        // table's 64 bytes, counted after the hash table, end at 31088. The size check after the
        // close makes sure of it.
        const std::string big(40000, 'b');
        EXPECT_TRUE(WriteFile(archive, "big.bin", big)) << c.what;
        EXPECT_TRUE(KFileCloseArchive(archive)) << c.what;
        ASSERT_GT(unit->data.size(), c.tableOffset + 16u * 64 + 16u * 4) << c.what;

        // By now the stale header's tables would fit in the file, so their size alone no longer
        // rules it out. The real archive must still be the one that opens.
        archive = OpenImage(unit->data);
        ASSERT_NE(nullptr, archive) << c.what;
        EXPECT_EQ("alpha", Load(archive, "a.txt")) << c.what;
        EXPECT_TRUE(Load(archive, "big.bin") == big) << c.what;
        EXPECT_TRUE(KFileCloseArchive(archive));
        IOUnit::Release(unit);
    }
}

// A replacement that is refused leaves the file it would have replaced where it was, through the
// write-back: while another compressed file is being written, when it is too large, and when a
// format-0 archive has no room left for it.
TEST(KFileWrite, ARefusedReplacementKeepsTheOldFile)
{
    StreamsTest::MemoryUnit* unit = nullptr;
    KegImage image;
    image.formatVersion = 0;
    image.Add("Data\\old.txt", "the old contents");
    KFileArchiveHandle archive = OpenImage(image.Build(), 0, 0, &unit);
    ASSERT_NE(nullptr, archive);

    KFileFileHandle busy = nullptr;
    // An open compressed writer keeps other files from being created, which is the reason for the
    // first refusal. It is finished during the first pass, so the later cases fail for their own
    // reasons.
    ASSERT_TRUE(KFileCreateFile(archive, "busy.bin", 5000, Kegfile::KEG_BLOCK_COMPRESS, &busy));
    const struct {
        const char* what;
        // The second size, 2^32, is one more than 32 bits can hold. The third is 65536 below that,
        // so the size itself fits and the refusal has to come from the room in the archive.
        uint64_t size;
    } cases[] = {
        {"another compressed file is being written", 10},
        {"too large", 1ull << 32},
        {"no room left in format 0", 0xFFFF0000ull},
    };
    for (const auto& c : cases) {
        KFileFileHandle file = nullptr;
        EXPECT_FALSE(KFileCreateFile(archive, "data/OLD.txt", c.size, KFILE_CREATE_REPLACE, &file)) << c.what;
        EXPECT_EQ(nullptr, file) << c.what;
        // Checked after each refusal, the first time while the other writer is still open: a
        // replacement must not remove the old entry before it is certain that the new file can be
        // created.
        EXPECT_EQ("the old contents", Load(archive, "Data\\old.txt")) << c.what;
        if (busy) {
            const std::string data(5000, 'z');
            EXPECT_TRUE(KFileWriteFile(busy, data.data(), uint32_t(data.size())));
            EXPECT_TRUE(KFileCloseFile(busy));
            busy = nullptr;
        }
    }
    EXPECT_TRUE(KFileCloseArchive(archive));

    archive = OpenImage(unit->data);
    ASSERT_NE(nullptr, archive);
    EXPECT_EQ("the old contents", Load(archive, "Data\\old.txt"));
    EXPECT_EQ(std::string(5000, 'z'), Load(archive, "busy.bin"));
    EXPECT_TRUE(KFileCloseArchive(archive));
    IOUnit::Release(unit);
}

// A compressed file copied between archives of different sector sizes is written anew in the
// target's sectors (its stored bytes would be read in the wrong sectors); between archives of the
// same sector size its stored bytes are copied as they are.
TEST(KFileWrite, CopiesBetweenSectorSizes)
{
    std::string data;
    // Repeated lines with a run of 40 zero bytes at each fifth one give data that compresses well.
    // It comes to more than 40,000 bytes, several sectors even at the largest size used here,
    // 8192.
    for (int i = 0; i < 3000; ++i) data += "line " + std::to_string(i % 97) + (i % 5 ? "\n" : std::string(40, '\0'));
    const struct {
        // The target has the default shift of 3. Source shifts 0, 1 and 4 mean sectors of 512,
        // 1024 and 8192 bytes against its 4096, so only the third case may copy the stored bytes
        // unchanged.
        uint16_t sourceShift;
        bool verbatim;
    } cases[] = {{0, false}, {1, false}, {3, true}, {4, false}};
    for (const auto& c : cases) {
        KegImage image;
        image.sectorShift = c.sourceShift;
        image.Add("seed.txt", "seed");
        StreamsTest::MemoryUnit* sourceUnit = nullptr;
        KFileArchiveHandle source = OpenImage(image.Build(), 0, 0, &sourceUnit);
        ASSERT_NE(nullptr, source);
        ASSERT_TRUE(WriteFile(source, "Data\\packed.txt", data, Kegfile::KEG_BLOCK_COMPRESS));
        KFileCloseArchive(source);
        // The source is opened again from its written bytes, so the copy starts from a finished
        // archive and not from state left over from writing it.
        source = OpenImage(sourceUnit->data);
        ASSERT_NE(nullptr, source);

        StreamsTest::MemoryUnit* targetUnit = nullptr;
        KFileArchiveHandle target = CreateInMemory(&targetUnit, "target");
        ASSERT_NE(nullptr, target);
        KFileFileHandle file = nullptr;
        ASSERT_EQ(1u, KFileOpenFileEx(source, "data\\packed.txt", 0, &file));
        const uint32_t stored = KFileGetFileCompressedSize(file);
        // The file must really have been compressed. Stored raw, it would not exercise the choice
        // between copying stored bytes and compressing them again.
        ASSERT_LT(stored, data.size());
        EXPECT_TRUE(KFileCopyFile(file, target, "copy.txt", Kegfile::KEG_BLOCK_COMPRESS)) << c.sourceShift;
        EXPECT_TRUE(KFileCloseFile(file));
        EXPECT_TRUE(KFileCloseArchive(target));

        target = OpenImage(targetUnit->data);
        ASSERT_NE(nullptr, target);
        EXPECT_TRUE(Load(target, "copy.txt") == data) << c.sourceShift;
        ASSERT_EQ(1u, KFileOpenFileEx(target, "copy.txt", 0, &file));
        // An equal stored size is taken as the sign of a verbatim copy. Compressing again in other
        // sectors changes the number of table entries and where the data is split, so the size is
        // expected to differ.
        EXPECT_EQ(c.verbatim, KFileGetFileCompressedSize(file) == stored) << c.sourceShift;
        EXPECT_TRUE(KFileCloseFile(file));
        EXPECT_TRUE(KFileCloseArchive(target));
        EXPECT_TRUE(KFileCloseArchive(source));
        IOUnit::Release(targetUnit);
        IOUnit::Release(sourceUnit);
    }
}
