/*
 * Runs KEGArchive, KEGFile and KEGEnumerator on archives built in temporary folders and compares
 * result codes and message texts. A KEGArchive owns the handle that files and enumerators are then
 * opened with, and closes it when it goes out of scope. For a file, a null handle means a search
 * through the open archives in order of priority; the enumerator refuses one. Open archives are
 * shared by the whole process, so an archive left open by one test could answer in another.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "Installer/Source/Runtime/KEGArchive.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Streams/KegImage.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/LargestRequest.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::MakeArchive;
using TarnwickTest::TempDir;

// Messages come out with the localization table empty: every "{Name}" reads "<Name>".
class KEGWrappers : public ::testing::Test {
protected:
    // Builds one archive with two files of text, a delete marker for gone.txt, set by the third
    // value, and a real file of zero bytes. The marker and the empty file must not be confused:
    // the first fails to open, the second reads as empty. If the build fails, the ASSERT keeps the
    // test body from running.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(MakeArchive(path_,
                                {{"Data\\a.txt", "alpha"},
                                 {"Data\\Sub\\b.txt", "bravo bravo"},
                                 {"Data\\gone.txt", "", true},
                                 {"Data\\empty.txt", ""}},
                                &error))
            << error;
    }

    TempDir temp_;
    // Initialised from temp_, so it has to stay declared after it.
    const std::string path_ = temp_.Join("data.keg");
};

TEST_F(KEGWrappers, AnArchiveIsOpenedOnceAndClosedWithItsOwner)
{
    // Kept outside the block so that the handle can be compared with the list of open archives
    // while its owner is alive.
    KFileArchiveHandle held = nullptr;
    {
        KEGArchive archive;
        EXPECT_FALSE(archive.IsOpen());
        EXPECT_EQ(archive.GetName(), "<any>");
        ASSERT_EQ(archive.Open(path_, 7).code, kResultSuccess);
        held = archive.GetHandle();
        EXPECT_EQ(archive.GetName(), path_);
        int32_t priority = 0;
        EXPECT_TRUE(KFileGetArchivePriority(held, &priority));
        EXPECT_EQ(priority, 7);

        // No other.keg was ever made, yet the error is that the object is already in use: this
        // check comes before the disk is looked at. The first archive stays open under the same
        // handle.
        const OpResult again = archive.Open(temp_.Join("other.keg"), 7);
        EXPECT_EQ(again.code, kResultError);
        EXPECT_EQ(again.message, "<File" + temp_.Join("other.keg") + "AlreadyOpenedAs" + path_ +
                                     "> <ContactTechSupport> (KEGArchive::Open)");
        EXPECT_EQ(archive.GetHandle(), held);
        EXPECT_EQ(KFileGetNextArchive(nullptr), held);
    }
    // The owner closed it.
    EXPECT_EQ(KFileGetNextArchive(nullptr), nullptr);

    KEGArchive missing;
    const OpResult opened = missing.Open(temp_.Join("missing.keg"), 0);
    EXPECT_EQ(opened.code, kResultError);
    EXPECT_EQ(opened.message,
              "<Error2Opening" + temp_.Join("missing.keg") + "> <ContactTechSupport> (KEGArchive::Open)");
    EXPECT_FALSE(missing.IsOpen());
    // Closing an object whose open failed is a success, so callers need not keep track of whether
    // there is something to close.
    EXPECT_EQ(missing.Close().code, kResultSuccess);
}

TEST_F(KEGWrappers, FilesAreReadFromTheArchiveAskedFor)
{
    KEGArchive archive;
    ASSERT_EQ(archive.Open(path_, 0).code, kResultSuccess);

    KEGFile file;
    ASSERT_EQ(file.OpenFromArchive("Data\\Sub\\b.txt", archive.GetHandle()).code, kResultSuccess);
    EXPECT_EQ(file.GetName(), "Data\\Sub\\b.txt");
    EXPECT_EQ(file.GetArchiveName(), path_);
    // The checksum is that of the 11 bytes of contents, not of the form in which the archive
    // stores them.
    EXPECT_EQ(file.GetCRC32(), uint32_t(crc32(0, reinterpret_cast<const Bytef*>("bravo bravo"), 11)));
    ASSERT_NE(file.GetUnit(), nullptr);
    uint32_t size = 0;
    ASSERT_EQ(file.GetFileSize(&size).code, kResultSuccess);
    EXPECT_EQ(size, 11u);
    char middle[6] = {};
    // Offset 6 is where the second "bravo" begins. The buffer has 6 zeroed bytes, so the 5 that
    // are read stay terminated.
    ASSERT_EQ(file.Read(6, 5, middle).code, kResultSuccess);
    EXPECT_STREQ(middle, "bravo");

    // Past the end: nothing half read passes for the file's contents.
    const OpResult beyond = file.Read(8, 5, middle);
    EXPECT_EQ(beyond.code, kResultError);
    // The error number after "MediaError" is not fixed here, so the message is checked in two
    // parts around it.
    EXPECT_EQ(beyond.message.rfind("<MediaError", 0), 0u) << beyond.message;
    EXPECT_NE(beyond.message.find("ReadingData/Sub/b.txtin" + path_ + "onDisk/> <ContactTechSupport> (KEGFile::Read)"),
              std::string::npos)
        << beyond.message;
    EXPECT_EQ(file.Close().code, kResultSuccess);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetName(), "<unknown>");

    struct Case {
        const char* name;
        KFileArchiveHandle from;
        int32_t code;
        std::string contents;
        std::string message;
    };
    // Names match without regard to case or kind of separator: "data/a.TXT" finds "Data\\a.txt". A
    // delete marker gives the same error as a name the archive does not know, and with a null
    // handle the message says "<any>" in place of a path.
    const Case cases[] = {
        {"data/a.TXT", archive.GetHandle(), kResultSuccess, "alpha", ""},
        {"Data\\empty.txt", nullptr, kResultSuccess, "", ""},
        {"Data\\gone.txt", archive.GetHandle(), kResultError, "",
         "<Error2OpeningData/gone.txtInArchive" + path_ + "> <ContactTechSupport> (KEGFile::OpenFromArchive)"},
        {"Data\\none.txt", nullptr, kResultError, "",
         "<Error2OpeningData/none.txtInArchive<any>> <ContactTechSupport> (KEGFile::OpenFromArchive)"},
    };
    for (const Case& c : cases) {
        Tarnwick::ByteArray bytes;
        // Starts with a size of 3 so that the empty file and the failed reads have to bring it
        // back to 0.
        bytes.SetSize(3);
        const OpResult read = KEGFile::ReadWholeFile(c.name, c.from, &bytes);
        EXPECT_EQ(read.code, c.code) << c.name;
        EXPECT_EQ(read.message, c.message) << c.name;
        // An empty array may have no text pointer, and a std::string must not be built from null.
        EXPECT_EQ(std::string(bytes.Text() ? bytes.Text() : "", bytes.size), c.contents) << c.name;
    }
}

// A later archive of higher priority answers for every archive; one asked for by handle answers
// only for itself.
TEST_F(KEGWrappers, AnyArchiveMeansTheFirstThatKnowsTheName)
{
    const std::string patch = temp_.Join("patch.keg");
    ASSERT_TRUE(MakeArchive(patch, {{"Data\\a.txt", "patched"}}));
    KEGArchive base, newer;
    // The patch is given the higher priority, 6000 against 1000. The search through all archives
    // therefore finds "patched", while the base handle still gives "alpha".
    ASSERT_EQ(base.Open(path_, 1000).code, kResultSuccess);
    ASSERT_EQ(newer.Open(patch, 6000).code, kResultSuccess);
    Tarnwick::ByteArray bytes;
    ASSERT_EQ(KEGFile::ReadWholeFileFromAnyArchive("Data\\a.txt", &bytes).code, kResultSuccess);
    EXPECT_EQ(std::string(bytes.Text(), bytes.size), "patched");
    ASSERT_EQ(KEGFile::ReadWholeFile("Data\\a.txt", base.GetHandle(), &bytes).code, kResultSuccess);
    EXPECT_EQ(std::string(bytes.Text(), bytes.size), "alpha");
}

// A folder archive's file of exactly 4 GiB (sparse on the disk) is too large for the 32-bit size.
TEST(KEGFileSize, FourGiBIsTooLarge)
{
    TempDir temp;
    temp.Write("Folder/Big.dat", "");
    temp.Write("Folder/Small.dat", "abc");
    // Extends the empty file to 2^32 bytes, one more than a 32-bit size can hold; cut to 32 bits
    // it would read as 0.
    ASSERT_EQ(truncate(temp.Join("Folder/Big.dat").c_str(), off_t(1) << 32), 0);
    KEGArchive archive;
    ASSERT_EQ(archive.Open(temp.Join("Folder"), 0).code, kResultSuccess);
    struct Case {
        const char* name;
        int32_t code;
        uint32_t size;
        const char* message;
    };
    const Case cases[] = {
        {"Big.dat", kResultError, 0, "<FileBig.datIsOver4GB> (KEGFile::GetFileSize)"},
        {"Small.dat", kResultSuccess, 3, ""},
    };
    for (const Case& c : cases) {
        KEGFile file;
        ASSERT_EQ(file.OpenFromArchive(c.name, archive.GetHandle()).code, kResultSuccess) << c.name;
        // Preset so that the failure is seen to write 0. A caller that ignores the result gets no
        // leftover number.
        uint32_t size = 12345;
        const OpResult result = file.GetFileSize(&size);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
    }
}

TEST_F(KEGWrappers, TheEnumeratorGivesFilesAndDeleteMarkersAndRefusesTheRest)
{
    KEGArchive archive;
    ASSERT_EQ(archive.Open(path_, 0).code, kResultSuccess);

    KEGEnumerator enumerator;
    ASSERT_EQ(enumerator.Open(archive.GetHandle(), "Data\\", 11).code, kResultSuccess);
    // The refused second open does not disturb the first: the listing below still runs from its
    // beginning.
    const OpResult twice = enumerator.Open(archive.GetHandle(), "Data\\", 11);
    EXPECT_EQ(twice.code, kResultError);
    EXPECT_EQ(twice.message,
              "<File" + path_ + "AlreadyOpenedAs" + path_ + "> <ContactTechSupport> (KEGEnumerator::Open)");
    std::string listing;
    // An empty name marks the end. Four names are expected, so the fifth call should leave the
    // loop; the limit of 10 stops it if the end never comes.
    for (int guard = 0; guard < 10; ++guard) {
        // Not empty beforehand, so that an empty name can only come from the enumerator.
        std::string name = "unset";
        bool marker = false;
        ASSERT_EQ(enumerator.Enumerate(&name, &marker).code, kResultSuccess);
        if (name.empty()) break;
        listing += name + (marker ? "(deleted) " : " ");
    }
    // Names are relative to the folder asked for, and the file in the subfolder is listed with its
    // path below that folder.
    EXPECT_EQ(listing, "Sub\\b.txt a.txt empty.txt gone.txt(deleted) ");
    EXPECT_EQ(enumerator.Close().code, kResultSuccess);

    // A folder is not something this enumerator hands out.
    ASSERT_EQ(enumerator.Open(archive.GetHandle(), "Data", 7).code, kResultSuccess);
    std::string name;
    // NextName goes through Enumerate, as the method named in the message shows, and so gives the
    // same error and an empty name.
    const OpResult folder = enumerator.NextName(&name);
    EXPECT_EQ(folder.code, kResultError);
    EXPECT_EQ(folder.message, "<Error3Reading" + path_ + "> <ContactTechSupport> (KEGEnumerator::Enumerate)");
    EXPECT_EQ(name, "");
    enumerator.Close();

    // Unlike KEGFile, which takes null as any archive, the enumerator needs one particular
    // archive.
    const OpResult refused = enumerator.Open(nullptr, "Data", 3);
    EXPECT_EQ(refused.code, kResultError);
    EXPECT_EQ(refused.message, "<ErrorReading<any>> <ContactTechSupport> (KEGEnumerator::Open)");
}

}  // namespace

namespace {

// A file whose record claims nearly 4 GiB with 30 bytes stored: reading it whole fails as a damaged
// file and never asks for the memory it claims.
TEST(KEGFileClaims, AClaimedSizeIsNoAllocation)
{
    if (!TarnwickTest::LargestRequest::Available())
        GTEST_SKIP() << "heap requests can only be watched under a sanitizer";
    TempDir temp;
    KegTest::KegImage image;
    image.Add("good.txt", "fine");
    // The claimed 0xFFFFF000 bytes are 4096 short of 4 GiB. The size thus fits into 32 bits and is
    // not turned away as too large, so the read itself has to notice that the data is missing.
    image.AddClaiming("claims.bin", Kegfile::KEG_BLOCK_COMPRESS, std::string(30, '\x11'), 0xFFFFF000u);
    const std::vector<uint8_t> bytes = image.Build();
    temp.Write("claims.keg", std::string(bytes.begin(), bytes.end()));
    KEGArchive archive;
    ASSERT_EQ(archive.Open(temp.Join("claims.keg"), 0).code, kResultSuccess);
    Tarnwick::ByteArray out;
    {
        // Limited to this block so that only the one read is measured, not the building of the
        // archive.
        TarnwickTest::LargestRequest watch;
        const OpResult read = KEGFile::ReadWholeFile("claims.bin", archive.GetHandle(), &out);
        EXPECT_EQ(read.code, kResultError);
        EXPECT_EQ(read.message.rfind("<MediaError", 0), 0u) << read.message;
        EXPECT_EQ(out.size, 0u);
        // The bound is 64 MiB for the largest single request, far below the nearly 4 GiB in the
        // record.
        EXPECT_LT(watch.Largest(), size_t(64) << 20);
    }
    // The damage concerns one file only: its neighbour can still be read through the same handle
    // and into the same array.
    ASSERT_EQ(KEGFile::ReadWholeFile("good.txt", archive.GetHandle(), &out).code, kResultSuccess);
    EXPECT_EQ(std::string(out.Text(), out.size), "fine");
}

}  // namespace
