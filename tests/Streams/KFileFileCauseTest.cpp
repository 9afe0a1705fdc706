// An archive that cannot be opened, searched or listed because a read of its file failed says why:
// the file layer's code of that failure is kept beside the library's error word and with the archive.
#include "KegImage.h"
#include "KegTestSupport.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/TempDir.h"

#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KFileEnumerator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace KegTest;

namespace {

// Opens the archive, opens and reads its one file, and lists it; what failed, with the causes the
// library gives for it: "opened", or "open <cause>", "find <cause>", "list <cause>".
std::string OpenFindAndList(const std::string& path)
{
    KFileArchiveHandle archive = nullptr;
    if (!KFileOpenArchive(path.c_str(), 0, 0, &archive)) return "open " + std::to_string(KFileGetLastFileError());
    std::string outcome = "opened";
    KFileFileHandle file = nullptr;
    if (KFileOpenFileEx(archive, "Data\\a.txt", 0, &file) == 0) {
        outcome = "find " + std::to_string(KFileGetLastFileError());
    } else {
        char bytes[5];
        uint32_t got = 0;
        if (!KFileReadFile(file, bytes, sizeof bytes, &got) || std::string(bytes, got) != "alpha") outcome = "read";
        KFileCloseFile(file);
    }
    KFileEnumeratorHandle enumerator = nullptr;
    if (outcome == "opened" &&
        KFileOpenArchiveEnumerator(archive, "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES, &enumerator)) {
        char name[260];
        while (KFileEnumerate(enumerator, name, sizeof name) == KFILE_ENUM_FILE) {}
        if (KFileEnumerate(enumerator, name, sizeof name) != KFILE_ENUM_END)
            outcome = "list " + std::to_string(KFileGetArchiveFileError(archive));
        KFileCloseEnumerator(enumerator);
    }
    KFileCloseArchive(archive);
    return outcome;
}

}  // namespace

TEST(KFileFileCause, ReadsOfTheArchivesFileThatFailAreTheCause)
{
    TarnwickTest::TempDir temp;
    KegImage image;
    image.Add("Data\\a.txt", "alpha");
    const std::vector<uint8_t> bytes = image.Build();
    const std::string path = temp.Join("data.KEG");
    temp.Write("data.KEG", std::string(bytes.begin(), bytes.end()));

    TarnwickTest::Fault counting;
    counting.operation = TarnwickTest::kAnyFileOperation;
    counting.nth = 0;
    counting.pathPart = "data.KEG";
    counting.matchHandles = true;
    uint32_t total = 0;
    {
        TarnwickTest::ScopedFault fault(counting);
        ASSERT_EQ("opened", OpenFindAndList(path));
        total = fault.Calls();
    }
    ASSERT_GT(total, 3u);
    const int32_t noSpace = Tarnwick::File::kErrorPosixBase + ENOSPC;
    uint32_t failed = 0;
    for (uint32_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("file operation " + std::to_string(k));
        TarnwickTest::Fault failing = counting;
        failing.nth = k;
        failing.error = noSpace;
        TarnwickTest::ScopedFault fault(failing);
        const std::string outcome = OpenFindAndList(path);
        if (outcome == "opened") continue;
        ++failed;
        // Whatever failed, its cause is the read or open that the fault made fail.
        EXPECT_EQ(outcome.substr(outcome.find(' ') + 1), std::to_string(noSpace)) << outcome;
    }
    EXPECT_GT(failed, 2u);

    // Failures of another kind have no file cause, and an archive read whole has no file error.
    temp.Write("other.KEG", std::string(600, 'x'));
    KFileArchiveHandle archive = nullptr;
    EXPECT_FALSE(KFileOpenArchive(temp.Join("other.KEG").c_str(), 0, 0, &archive));
    EXPECT_EQ(KFILE_ERROR_NOT_ARCHIVE, KFileGetLastError());
    EXPECT_EQ(0, KFileGetLastFileError());
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    KFileFileHandle file = nullptr;
    EXPECT_EQ(0u, KFileOpenFileEx(archive, "Data\\missing.txt", 0, &file));
    EXPECT_EQ(KFILE_ERROR_FILE_NOT_FOUND, KFileGetLastError());
    EXPECT_EQ(0, KFileGetLastFileError());
    EXPECT_EQ(0, KFileGetArchiveFileError(archive));
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_EQ(0, KFileGetArchiveFileError(archive)) << "a closed archive";
}
