// Writes the starting corpora of the fuzz targets: fuzz_make_seeds <folder> makes <folder>/<target>/
// with inputs built by the project's own fixtures and libraries, so that every run starts from inputs
// that reach deep into each parser. Each seed starts with the bytes its target reads first (a mode,
// a shape) as the target's own comment describes them.
#include "FuzzSupport.h"

#include "Source/Packages/Kegfile/Compression.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/SectorUnits.h"
#include "Streams/MemoryUnit.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/PatchRecords.h"
#include "fixtures/SignedArchive.h"

#include <filesystem>
#include <map>

namespace {

std::map<std::string, std::vector<std::string>> gSeeds;

void Seed(const std::string& target, const std::string& bytes) { gSeeds[target].push_back(bytes); }

// Contents that every format can carry: text, zero runs, bytes that do not compress.
std::vector<std::string> SampleContents()
{
    std::string mixed = "Emberfall patch notes\r\n";
    for (int i = 0; i < 40; ++i) mixed += "line " + std::to_string(i) + " of the notes\r\n";
    mixed += std::string(3000, '\0');
    for (int i = 0; i < 700; ++i) mixed += char((i * 7919) >> 3);
    return {"", "x", "hello, world", std::string(600, '\0'), mixed};
}

void NoReport(void*, uint32_t) {}

std::string Char(int c) { return std::string(1, char(c)); }

void DecompressSeeds()
{
    static const KFileCompressionMethod kCandidates[] = {{0x02, 0}, {0x10, 0}, {0x20, 0}, {0x22, 0}, {0x32, 0}, {0x12, 1}};
    for (const std::string& contents : SampleContents()) {
        if (contents.empty()) continue;
        for (const KFileCompressionMethod& candidate : kCandidates) {
            std::string unit(contents.size(), '\0');
            uint32_t size = uint32_t(unit.size());
            bool wants = false;
            if (!CompressBuffer(&unit[0], &size, &wants, contents.data(), uint32_t(contents.size()), 1, &candidate))
                continue;
            unit.resize(size);
            const uint16_t room = uint16_t(contents.size());
            Seed("Decompress", Char(0) + Char(room & 0xFF) + Char(room >> 8) + unit);
        }
        // The round trip: one candidate of every method.
        Seed("Decompress", Char(2) + Char(0) + Char(0x0F) + Char(0) + contents);
    }
}

// Stores contents through the sector writer; the stored bytes.
std::string StoreSectored(const std::string& contents, bool singleUnit, uint32_t sectorSize, uint8_t mask)
{
    StreamsTest::MemoryUnit* parent = StreamsTest::MemoryUnit::Create();
    IOUnit::AddRef(parent);
    const std::vector<KFileCompressionMethod> candidates{{mask, 0}};
    IOUnit* top = singleUnit ? SectorWriteUnit::Create(nullptr, candidates, uint32_t(contents.size()), &NoReport, nullptr, parent)
                             : SectorWriteUnit::Create(nullptr, candidates, uint32_t(contents.size()), sectorSize,
                                                       &NoReport, nullptr, parent);
    top->Write(contents.data(), 0, uint32_t(contents.size()));
    IOUnit::Release(top);
    std::string stored(parent->data.begin(), parent->data.end());
    IOUnit::Release(parent);
    return stored;
}

void SectorSeeds()
{
    std::string big;
    for (int i = 0; i < 20000; ++i) big += char(i % 251 < 100 ? 0 : i % 13);
    for (const std::string& contents : {SampleContents().back(), big}) {
        for (bool single : {false, true}) {
            for (uint8_t mask : {uint8_t(0x02), uint8_t(0x22), uint8_t(0x10)}) {
                const std::string stored = StoreSectored(contents, single, 512, mask);
                const uint16_t size = uint16_t(contents.size());
                // The reader: shape (single unit, 512-byte sectors, compressed), then the file size.
                Seed("Sectors", Char(0) + Char((single ? 1 : 0) | 0x10) + Char(size & 0xFF) + Char(size >> 8) + stored);
            }
            // The round trip: shape (form, 512-byte sectors, one candidate), the candidate, the contents.
            Seed("Sectors", Char(1) + Char((single ? 1 : 0) | 0x08) + Char(3) + Char(0) + contents);
        }
    }
}

std::string ArchiveBytes(const std::string& path, const std::vector<TarnwickTest::ArchiveEntry>& entries, bool sign)
{
    FUZZ_CHECK(TarnwickTest::MakeArchive(path, entries), "a seed archive is made");
    if (sign) FUZZ_CHECK(!TarnwickTest::SignArchiveFile(path, "").empty(), "a seed archive is signed");
    return Fuzz::ReadFile(path);
}

// Archives made in memory whose files are compressed with each method, sectored and as single units.
std::vector<std::string> CompressedArchiveImages(const std::vector<std::string>& contents)
{
    std::vector<std::string> images;
    for (uint8_t mask : {uint8_t(0x02), uint8_t(0x22), uint8_t(0x10)}) {
        StreamsTest::MemoryUnit* unit = StreamsTest::MemoryUnit::Create();
        KFileArchiveHandle archive = nullptr;
        FUZZ_CHECK(KFileCreateArchiveUnit(unit, "seed", 0, 0, &archive), "a seed archive is made in memory");
        const KFileCompressionMethod method{mask, 0};
        FUZZ_CHECK(KFileSetCompressionMethods(archive, 1, &method), "the seed archive takes a method");
        for (size_t i = 0; i < contents.size(); ++i) {
            for (uint32_t flags : {0x200u, 0x01000200u}) {
                const std::string name = "Data\\file" + std::to_string(i) + (flags == 0x200u ? ".sec" : ".one");
                KFileFileHandle file = nullptr;
                FUZZ_CHECK(KFileCreateFile(archive, name.c_str(), contents[i].size(), flags, &file), "a seed file is made");
                if (!contents[i].empty()) KFileWriteFile(file, contents[i].data(), uint32_t(contents[i].size()));
                KFileCloseFile(file);
            }
        }
        KFileCloseArchive(archive);
        images.emplace_back(unit->data.begin(), unit->data.end());
        IOUnit::Release(unit);
    }
    return images;
}

void ArchiveSeeds()
{
    const std::string path = Fuzz::ScratchFolder() + "/seed.keg";
    const std::vector<std::string> contents = SampleContents();
    const std::vector<TarnwickTest::ArchiveEntry> entries{
        {"Data\\readme.txt", contents[2]},   {"Data\\Sub\\zeros.bin", contents[3]},
        {"Interface\\notes.txt", contents[4]}, {"empty", ""},
        {"Data\\gone.txt", "", true}};
    Seed("ArchiveRead", ArchiveBytes(path, entries, false));
    Seed("ArchiveRead", ArchiveBytes(path, entries, true));
    Seed("ArchiveRead", ArchiveBytes(path, {{"one", "1"}}, true));
    for (const std::string& image : CompressedArchiveImages(contents)) Seed("ArchiveRead", image);
}

// A run of bytes as Fuzz::Input::Sized reads it: its length in two bytes first.
std::string SizedRun(const std::string& bytes)
{
    return Char(bytes.size() & 0xFF) + Char((bytes.size() >> 8) & 0xFF) + bytes;
}

void PatchRecordSeeds()
{
    using namespace TarnwickTest;
    const std::string oldBytes = SampleContents()[4];
    std::string newBytes = oldBytes;
    newBytes.replace(100, 20, "a changed line of the notes");
    newBytes += "and a new end";
    std::string difference;
    FUZZ_CHECK(MakeDifference(oldBytes, newBytes, &difference), "bsdiff makes a difference");
    const uint32_t crc = Crc32(oldBytes), oldSize = uint32_t(oldBytes.size()), newSize = uint32_t(newBytes.size());
    Seed("PatchRecord", SizedRun(oldBytes) + PatchRecord(2, crc, oldSize, newSize, difference));
    Seed("PatchRecord", SizedRun(oldBytes) + RunLengthRecord(crc, oldSize, newSize, difference));
    Seed("PatchRecord", SizedRun("") + PatchRecord(1, 0, 0, 5, "fresh"));
    const std::string small = Difference({{3, 2, -1}, {2, 0, 0}}, std::string("\x01\x00\x00\x00\x02", 5), "xy");
    Seed("PatchRecord", SizedRun("abcdef") + PatchRecord(2, Crc32("abcdef"), 6, 7, small));
}

void SymbolTableSeeds()
{
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<localization>\r\n"
        "ProductName                                       Emberfall\r\n"
        "File%sNotFound                                    The file %s was not found. {ContactTechSupport}\r\n"
        "ContactTechSupport                                Please write to &lt;support&gt; &amp; wait.\r\n"
        "# a comment\r\n"
        "Trailing                                          ends in blanks  \r\n"
        "</localization>\r\n";
    Seed("SymbolTable", Char(0) + document);
    const std::string table = "Alpha one two \r\nBeta {Alpha}\nGamma\t\tg\r#Comment x\r\nAlpha again\r\n";
    Seed("SymbolTable", Char(1) + SizedRun(table) + "a {Alpha} b {Beta}{Missing} {Gamma c {");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    DecompressSeeds();
    SectorSeeds();
    ArchiveSeeds();
    PatchRecordSeeds();
    SymbolTableSeeds();
    for (const auto& entry : gSeeds) {
        const std::string folder = root + "/" + entry.first;
        std::filesystem::create_directories(folder);
        for (size_t i = 0; i < entry.second.size(); ++i) {
            Fuzz::WriteFile(folder + "/seed-" + std::to_string(i), entry.second[i]);
        }
    }
    std::printf("seeds for %zu targets in %s\n", gSeeds.size(), root.c_str());
    return 0;
}
