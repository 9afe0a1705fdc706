// The name cache: what "(listfile)" names, whether it names every stored file, and what that
// decides at the write-back.
#include "KegImage.h"
#include "KegTestSupport.h"
#include "fixtures/TempDir.h"

#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KegFormat.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace KegTest;

namespace {

// An image whose "(listfile)" has exactly the given text.
std::vector<uint8_t> ImageWithListfile(const std::string& text, uint32_t hashEntries = 16)
{
    KegImage image;
    image.withListfile = false;
    image.hashEntries = hashEntries;
    image.Add("a.txt", "a");
    image.Add("Sub\\b.txt", "b");
    image.Add("c.txt", "c");
    image.Add("(listfile)", text);
    return image.Build();
}

}  // namespace

TEST(KFileListfile, NameCacheComesFromTheListfile)
{
    struct Case {
        const char* text;
        bool complete;
        std::map<std::string, bool> cache;
    } cases[] = {
        {"a.txt\r\nSub\\b.txt\r\nc.txt\r\n",
         true,
         {{"(listfile)", false}, {"Sub\\b.txt", true}, {"a.txt", true}, {"c.txt", true}}},
        // Another spelling of a stored name counts; a name the archive does not hold is left out.
        {"A.TXT\nsub/B.txt\nghost.txt\nC.txt\n",
         true,
         {{"(listfile)", false}, {"A.TXT", true}, {"C.txt", true}, {"sub/B.txt", true}}},
        {"a.txt\r\nSub\\b.txt\r\n", false, {{"(listfile)", false}, {"Sub\\b.txt", true}, {"a.txt", true}}},
        // The last name has no line end: the file may have been cut, so it is not taken.
        {"a.txt\r\nSub\\b.txt\r\nc.txt", false, {{"(listfile)", false}, {"Sub\\b.txt", true}, {"a.txt", true}}},
        // A name listed twice is there once; a special file stays unlisted when the listfile names it.
        {"c.txt\r\n(listfile)\r\na.txt\r\nc.txt\r\nSub\\b.txt\r\n",
         true,
         {{"(listfile)", false}, {"Sub\\b.txt", true}, {"a.txt", true}, {"c.txt", true}}},
    };
    for (const Case& c : cases) {
        KFileArchiveHandle archive = OpenImage(ImageWithListfile(c.text));
        ASSERT_NE(nullptr, archive);
        // The names below a folder, read without the cache, are those the cache lists there.
        for (const std::string prefix : {"", "Sub\\", "a"}) {
            std::vector<std::string> listed, below;
            for (const auto& item : c.cache)
                if (item.second && item.first.compare(0, prefix.size(), prefix) == 0) listed.push_back(item.first);
            EXPECT_EQ(c.complete, Kegfile::ListNamesBelow(archive, prefix, &below)) << c.text;
            EXPECT_EQ(listed, below) << c.text << " below " << prefix;
            EXPECT_TRUE(archive->nameCache.empty());
        }
        EXPECT_EQ(c.complete, Kegfile::CheckListfile(archive)) << c.text;
        EXPECT_EQ(c.cache, archive->nameCache) << c.text;
        // Held already: the same answer without reading again.
        archive->nameCache.erase(archive->nameCache.begin());
        EXPECT_EQ(c.complete, Kegfile::CheckListfile(archive)) << c.text;
        EXPECT_EQ(c.cache.size() - 1, archive->nameCache.size());
        Kegfile::ReleaseNameCache(archive);
        EXPECT_FALSE(archive->nameCache.empty());
        Kegfile::ReleaseNameCache(archive);
        EXPECT_TRUE(archive->nameCache.empty());
        EXPECT_FALSE(archive->nameCacheComplete);
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

// The write-back can size the hash table anew only when the listfile names every stored file:
// the entries hold hashes, and each must be placed again through its name.
TEST(KFileListfile, IncompleteListfileKeepsTheHashTableSize)
{
    TarnwickTest::TempDir temp;
    for (bool complete : {true, false}) {
        const std::vector<uint8_t> image =
            ImageWithListfile(complete ? "a.txt\r\nSub\\b.txt\r\nc.txt\r\n" : "a.txt\r\n", 64);
        temp.Write("l.keg", std::string(image.begin(), image.end()));
        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive(temp.Join("l.keg").c_str(), 0, KFILE_OPEN_WRITABLE, &archive));
        ASSERT_TRUE(WriteFile(archive, "new.txt", "new"));
        KFileCloseArchive(archive);

        const std::string bytes = temp.Read("l.keg");
        const auto* header = reinterpret_cast<const uint8_t*>(bytes.data());
        const uint32_t blocks = Kegfile::LoadLE32(header + 0x1C);
        EXPECT_EQ(complete ? Kegfile::WriteBackHashTableSize(blocks) : 64u, Kegfile::LoadLE32(header + 0x18))
            << complete;
        ASSERT_TRUE(KFileOpenArchive(temp.Join("l.keg").c_str(), 0, 0, &archive));
        for (const char* name : {"a.txt", "sub/b.txt", "c.txt", "new.txt"})
            EXPECT_NE("<missing>", Load(archive, name)) << name;
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}
