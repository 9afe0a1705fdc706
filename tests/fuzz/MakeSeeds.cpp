// Writes the starting corpora of the fuzz targets: fuzz_make_seeds <folder> makes <folder>/<target>/
// with inputs built by the project's own fixtures and libraries, so that every run starts from inputs
// that reach deep into each parser. Each seed starts with the bytes its target reads first (a mode,
// a shape) as the target's own comment describes them.
#include "FuzzSupport.h"

#include "Shared/KRegCompat/KRegCompat.h"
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

// Seeds by target name, in the order they were added. The name becomes the corpus folder and the
// position the number in the file name, so nothing reaches the corpus before main writes it all
// out.
std::map<std::string, std::vector<std::string>> gSeeds;

void Seed(const std::string& target, const std::string& bytes) { gSeeds[target].push_back(bytes); }

// Contents that every format can carry: text, zero runs, bytes that do not compress.
std::vector<std::string> SampleContents()
{
    // The mixed sample is 4593 bytes: 23 of heading, 870 of numbered lines, 3000 zeros and 700
    // varied bytes. It has to stay last and at index 4, because SectorSeeds takes it with back()
    // and other seeds by its index.
    std::string mixed = "Emberfall patch notes\r\n";
    for (int i = 0; i < 40; ++i) mixed += "line " + std::to_string(i) + " of the notes\r\n";
    mixed += std::string(3000, '\0');
    for (int i = 0; i < 700; ++i) mixed += char((i * 7919) >> 3);
    return {"", "x", "hello, world", std::string(600, '\0'), mixed};
}

// Stands in where the sector writer wants a callback; whatever is reported is dropped.
void NoReport(void*, uint32_t) {}

// A literal with its NUL bytes, without the terminator.
template <size_t N>
std::string Literal(const char (&text)[N])
{
    // N counts the terminator, hence N - 1. Building the string from the bare pointer instead
    // would end it at the first NUL inside the literal.
    return std::string(text, N - 1);
}

// Keeps only the low byte of c, so wider numbers are passed in pieces, low byte first, the order
// in which Fuzz::Input::U16 puts them together.
std::string Char(int c) { return std::string(1, char(c)); }

void DecompressSeeds()
{
    static const KFileCompressionMethod kCandidates[] = {{0x02, 0}, {0x10, 0}, {0x20, 0},
                                                         {0x22, 0}, {0x32, 0}, {0x12, 1}};
    for (const std::string& contents : SampleContents()) {
        if (contents.empty()) continue;
        for (const KFileCompressionMethod& candidate : kCandidates) {
            std::string unit(contents.size(), '\0');
            // Goes in as the room and comes back as the length of the unit. The room is the
            // contents' size, which is enough because a unit that does not shrink is the contents
            // stored raw.
            uint32_t size = uint32_t(unit.size());
            bool wants = false;
            if (!CompressBuffer(&unit[0], &size, &wants, contents.data(), uint32_t(contents.size()), 1, &candidate))
                continue;
            unit.resize(size);
            // The decoder gets exactly the room the contents need. For "hello, world" the seed
            // starts 00 0C 00: mode 0, which picks DecompressBuffer, then a room of 12.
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
    // Two references are needed: one goes with the writer chain and is given up when top is
    // released, the other keeps parent alive so that its data can be read after that.
    StreamsTest::MemoryUnit* parent = StreamsTest::MemoryUnit::Create();
    IOUnit::AddRef(parent);
    const std::vector<KFileCompressionMethod> candidates{{mask, 0}};
    IOUnit* top =
        singleUnit ? SectorWriteUnit::Create(nullptr, candidates, uint32_t(contents.size()), &NoReport, nullptr, parent)
                   : SectorWriteUnit::Create(nullptr, candidates, uint32_t(contents.size()), sectorSize, &NoReport,
                                             nullptr, parent);
    top->Write(contents.data(), 0, uint32_t(contents.size()));
    // Releasing the writer comes before the copy, so that whatever it still writes at its end is
    // part of the stored bytes.
    IOUnit::Release(top);
    std::string stored(parent->data.begin(), parent->data.end());
    IOUnit::Release(parent);
    return stored;
}

void SectorSeeds()
{
    std::string big;
    // Each stretch of 251 bytes has 100 zeros and then small values. As 251 does not divide 512,
    // the pattern starts at a different place in successive sectors; 20000 bytes fill 39 sectors
    // and part of a fortieth.
    for (int i = 0; i < 20000; ++i) big += char(i % 251 < 100 ? 0 : i % 13);
    for (const std::string& contents : {SampleContents().back(), big}) {
        for (bool single : {false, true}) {
            for (uint8_t mask : {uint8_t(0x02), uint8_t(0x22), uint8_t(0x10)}) {
                const std::string stored = StoreSectored(contents, single, 512, mask);
                // The seed has two bytes for the file size. Both samples fit, at 4593 and 20000
                // bytes; one above 65535 would lose its high bits here without any error.
                const uint16_t size = uint16_t(contents.size());
                // The reader: shape (single unit, 512-byte sectors, compressed), then the file size.
                Seed("Sectors", Char(0) + Char((single ? 1 : 0) | 0x10) + Char(size & 0xFF) + Char(size >> 8) + stored);
            }
            // The round trip: shape (form, 512-byte sectors, one candidate), the candidate, the contents.
            Seed("Sectors", Char(1) + Char((single ? 1 : 0) | 0x08) + Char(3) + Char(0) + contents);
        }
    }
}

// Builds the archive on disk and returns its bytes. Each call uses the path anew, so a caller can
// pass the same one again once it has the result.
std::string ArchiveBytes(const std::string& path, const std::vector<TarnwickTest::ArchiveEntry>& entries, bool sign)
{
    FUZZ_CHECK(TarnwickTest::MakeArchive(path, entries), "a seed archive is made");
    // An empty result from the signer means failure. Signing works on the finished file, so it has
    // to come after MakeArchive and before the bytes are read.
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
            // The first value stores the file in sectors, the second adds the single unit flag
            // 0x01000000. With the five samples, each image holds ten files.
            for (uint32_t flags : {0x200u, 0x01000200u}) {
                // The ending tells the two forms apart. Without it the second create would ask for
                // a name already held and, having no replace flag, be refused.
                const std::string name = "Data\\file" + std::to_string(i) + (flags == 0x200u ? ".sec" : ".one");
                KFileFileHandle file = nullptr;
                FUZZ_CHECK(KFileCreateFile(archive, name.c_str(), contents[i].size(), flags, &file),
                           "a seed file is made");
                if (!contents[i].empty()) KFileWriteFile(file, contents[i].data(), uint32_t(contents[i].size()));
                KFileCloseFile(file);
            }
        }
        // Closing writes the archive back to the unit, so the image is copied only afterwards. The
        // unit outlives the archive through the reference still held here.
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
    const std::vector<TarnwickTest::ArchiveEntry> entries{{"Data\\readme.txt", contents[2]},
                                                          {"Data\\Sub\\zeros.bin", contents[3]},
                                                          {"Interface\\notes.txt", contents[4]},
                                                          {"empty", ""},
                                                          {"Data\\gone.txt", "", true}};
    Seed("ArchiveRead", ArchiveBytes(path, entries, false));
    Seed("ArchiveRead", ArchiveBytes(path, entries, true));
    // A small signed archive beside the larger ones, with a single file of one byte.
    Seed("ArchiveRead", ArchiveBytes(path, {{"one", "1"}}, true));
    for (const std::string& image : CompressedArchiveImages(contents)) Seed("ArchiveRead", image);
}

// A run of bytes as Fuzz::Input::Sized reads it: its length in two bytes first.
std::string SizedRun(const std::string& bytes)
{
    // Sized takes this length modulo its limit, so the run must be shorter than the limit of the
    // read it is meant for. At a limit of 2048 a run of 2050 bytes would be read as 2, and the
    // rest would spill into the next value.
    return Char(bytes.size() & 0xFF) + Char((bytes.size() >> 8) & 0xFF) + bytes;
}

void PatchRecordSeeds()
{
    using namespace TarnwickTest;
    const std::string oldBytes = SampleContents()[4];
    std::string newBytes = oldBytes;
    // Puts 27 bytes in place of 20, so everything behind the change moves by 7. With the 13 bytes
    // added at the end, 4593 bytes become 4613, and the difference has to cover a change, a shift
    // and an addition.
    newBytes.replace(100, 20, "a changed line of the notes");
    newBytes += "and a new end";
    std::string difference;
    FUZZ_CHECK(MakeDifference(oldBytes, newBytes, &difference), "bsdiff makes a difference");
    const uint32_t crc = Crc32(oldBytes), oldSize = uint32_t(oldBytes.size()), newSize = uint32_t(newBytes.size());
    // This record and the next carry the same difference in two forms. The checksum and the old
    // size describe oldBytes, which is why the old contents go in front of the record.
    Seed("PatchRecord", SizedRun(oldBytes) + PatchRecord(2, crc, oldSize, newSize, difference));
    Seed("PatchRecord", SizedRun(oldBytes) + RunLengthRecord(crc, oldSize, newSize, difference));
    // A record that needs no old contents: the run is empty, the old checksum and size are 0, and
    // the new size 5 is the length of "fresh".
    Seed("PatchRecord", SizedRun("") + PatchRecord(1, 0, 0, 5, "fresh"));
    // Small enough to follow by hand. Three old bytes "abc" plus 1, 0, 0 give "bbc"; "xy" is
    // inserted; the old position steps back from 3 to 2; "cd" plus 0, 2 gives "cf". The result
    // "bbcxycf" has the 7 bytes stated in the record.
    const std::string small = Difference({{3, 2, -1}, {2, 0, 0}}, Literal("\x01\x00\x00\x00\x02"), "xy");
    Seed("PatchRecord", SizedRun("abcdef") + PatchRecord(2, Crc32("abcdef"), 6, 7, small));
}

void SymbolTableSeeds()
{
    // Holds the awkward cases of a table: a name containing %s, a value that refers to another
    // name, escaped markup, a comment line and a value ending in blanks.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<localization>\r\n"
        "ProductName                                       Emberfall\r\n"
        "File%sNotFound                                    The file %s was not found. {ContactTechSupport}\r\n"
        "ContactTechSupport                                Please write to &lt;support&gt; &amp; wait.\r\n"
        "# a comment\r\n"
        "Trailing                                          ends in blanks  \r\n"
        "</localization>\r\n";
    Seed("SymbolTable", Char(0) + document);
    // Lines end in CRLF, LF and a lone CR, and Alpha occurs twice. The text after the table uses
    // known names, a missing one and braces that are not closed.
    const std::string table = "Alpha one two \r\nBeta {Alpha}\nGamma\t\tg\r#Comment x\r\nAlpha again\r\n";
    Seed("SymbolTable", Char(1) + SizedRun(table) + "a {Alpha} b {Beta}{Missing} {Gamma c {");
}

void UninstallRecordSeeds()
{
    Seed("UninstallRecord",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"Emberfall &amp; Co\">\r\n"
         "<localization>\r\nProductName                                       Emberfall\r\n</localization>\r\n"
         "<uninstall_file path=\"\\Games\\Emberfall\\Data\\a.keg\" delete=\"1\" />\r\n"
         "<uninstall_folder path=\"\\Games\\Emberfall\\Data\\\" delete=\"1\" />\r\n"
         "<registry key=\"Software\\Gatewire\" value=\"x\">text &lt;here&gt;</registry>\r\n"
         "</uninstall>\r\n");
    // The smallest document, a root without content. The next one gathers character references, a
    // byte above 0x7F under a declared ISO-8859-1 encoding, a CDATA section and a comment.
    Seed("UninstallRecord", "<uninstall/>");
    Seed("UninstallRecord", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r "
                            "a=\"x&#10;y&#9;z\">a&#13;b\xe9<![CDATA[<c>]]><!-- n --></r>");
}

void PreferencesSeeds()
{
    std::string file = "$Current User\\Fuzz\\Settings\\InstallPath\n";
    // The percent sign and the blank give the escaping something to deal with.
    const std::string path = "/games/Emberfall 100%";
    KRegWriteEscaped(&file, path.data(), path.size());
    file += "#Current User\\Fuzz\\Settings\\Count\n-42\n@Current User\\Fuzz\\Blob\n";
    // A NUL, a byte of 0xFF, and a percent sign followed by two letters that are also hex digits.
    // Literal is needed, as the NUL comes first and a plain C string would be empty.
    const std::string blob = Literal("\x00\x01\xff%ab");
    KRegWriteEscaped(&file, blob.data(), blob.size());
    file += "$Current User\\Other\\x\nnot this group\n";
    Seed("Preferences", Char(0) + file);
    Seed("Preferences", Char(1) + Literal("a%b\x00\n\x7f\x80 end"));
}

void CommandLineSeeds()
{
    // The literal is split before the "1" because \01 would be read as one octal escape instead of
    // a NUL and a digit. No NUL follows the last argument; the target adds what remains at the end
    // of the input as an argument.
    Seed("CommandLine", Literal("--path\0/games/Emberfall/Emberfall.app\0--errors=/tmp/e.txt\0--nondestructive\0"
                                "1\0--conditions\0a,b\0--weaksignaturecheck\0--unknown\0--destination\0/x"));
    Seed("CommandLine", Literal("--nopatchnotes\0--skippostlaunch=1\0--help\0--version"));
}

void LocalizedFormatSeeds()
{
    // Two arguments: a text and a number, then the value, then the format.
    const std::string args = Char(2) + Char(3) + SizedRun("Data\\a.keg") + Char(0) + "\x2a\x00\x00\x00";
    Seed("LocalizedFormat", args + SizedRun("The file %s was not found. {ContactTechSupport}") +
                                "{File%sNotFound} (%I64d) %1$s %2$08x %% {ContactTechSupport}");
    Seed("LocalizedFormat", args + SizedRun("%2$d then %1$s") + "{A%s%d} %.*s %*d %n {B}");
}

void ListFilesSeeds()
{
    // One text for each name in kLists of ListFilesFuzz.cpp, in that order, since the target
    // matches them by position. "..\escape.txt" and "C:\abs.txt" point outside the game folder and
    // so exercise the containment checks. Each text is well below 2048 bytes, so its length is
    // read back unchanged.
    const std::vector<std::string> lists{
        "Data\\a.tbl;a.ptc;enUS\r\nData\\a.tbl;Data\\b.ptc;deDE\r\nD:Data\\gone.xml;deDE\r\nq\r\n"
        "QCF\\runonce.QCF;u.ptc;base\nUninstall.exe;u.ptc;base\r\n..\\escape.txt;a.ptc\r\n",
        "Data\\a.tbl\r\n",
        "Data\\a.tbl;deDE\r\n",
        "Uninstall.exe;base\r\nReadme.txt\r\n",
        "Data\\a.tbl;enUS\r\n",
        "Readme.txt\r\n",
        "Old\\file.dat\r\nC:\\abs.txt\r\n"};
    // The target takes the low bit of the first byte as core, so both settings get the same lists.
    for (int core = 0; core < 2; ++core) {
        std::string seed = Char(core);
        for (const std::string& list : lists) seed += SizedRun(list);
        Seed("ListFiles", seed);
    }
}

void ArchiveWriteSeeds()
{
    // Creates in every form, a replace, a delete, a marker, write backs in between.
    std::string program = Char(0x01);
    // Read by the target as op 0, a create without replace of name 0, "a"; then form 0, neither
    // compressed nor a single unit; then size 0x0010, 16 bytes; then contents of kind 2, whose
    // first 40 bytes are zeros.
    program += Char(0 << 3 | 0) + Char(0) + Char(0x10) + Char(0x00) + Char(2);
    program += Char(1 << 3 | 0) + Char(1) + Char(0x00) + Char(0x10) + Char(1);
    program += Char(2 << 3 | 0) + Char(2) + Char(0x20) + Char(0x03) + Char(5);
    program += Char(0 << 3 | 4);
    program += Char(3 << 3 | 1) + Char(1) + Char(0x05) + Char(0x00) + Char(7);
    program += Char(0 << 3 | 2) + Char(4 << 3 | 3) + Char(0 << 3 | 4);
    Seed("ArchiveWrite", program);
}

void PatchCommandsSeeds()
{
    // The first script has CRLF line ends and quoted arguments with $(InstallPath) in them; the
    // second has bare LF, unquoted arguments and a launcher path that climbs out with "..".
    Seed("PatchCommands",
         "QelPatchIndex 3\r\nFileVersionLessThan \"$(InstallPath)\\Emberfall.app\" 1.13.0.0 255.255.0.0\r\n"
         "SetLauncher \"$(InstallPath)\\Emberfall Launcher.app\"\r\nLanguage enUS\r\nTargetVersion 1.12.1\r\n"
         "PatchVersion 1.12.1 for everyone\r\n");
    Seed("PatchCommands",
         "Universal\nProductVersionEqualTo Emberfall.app 1.12.0.0 255.255.0.0\nQelTest 1\nClosedBetaHack\n"
         "IgnoreBackupKeg\nFixFonts\nSetLauncher ..\\..\\bin\\sh\n");
}

void InstallScriptSeeds()
{
    // Neighbouring raw strings join into one body, and only a comma starts the next. Names and
    // sizes lean on what InstallScriptFuzz sets up: its data.keg holds a.txt with "alpha", the 5
    // bytes stated here, and has no missing.txt, which is why that repack sits inside nonfatal.
    const char* const bodies[] = {
        R"(<create_folder path="New"/><delete path="readme.txt"/><update_uninstall_data path="Uninstall.xml"/>)",
        R"(<archive origin="root" path="{Game}"><repack_into type="keg" container="Data\data.keg" conflict="replace">)"
        R"(<repack from="a.txt" to="c.txt" size="5"/><nonfatal><repack from="missing.txt" to="m.txt" size="5"/></nonfatal>)"
        R"(</repack_into></archive>)",
        R"(<if true_condition="Win32"><copy from="a" to="b"/><else/><move from="a" to="b"/></if>)"
        R"(<replace name="Step" value="one"/><progress message="Updating {Step}"/><log message="between"/>)",
        R"(<registry_key where="user" key_name="Emberfall\Settings" value_name="V" string="x"/>)"
        R"(<add_remove_programs product="Emberfall" icon_path="i" uninstaller_path="u"/><create_uninstall_data path="U.xml"/>)",
        R"(<repack_into type="file" conflict="replace"><repack from="readme.txt" to="other.txt" size="5"/></repack_into>)"
        R"(<launch_on_shutdown path="Launcher"/><flunk message="This system cannot run {Game}."/>)",
    };
    for (const char* body : bodies) {
        // Each body gets the same surroundings, so relative paths such as readme.txt are taken
        // within Game.
        Seed("InstallScript",
             std::string("<?xml version=\"1.0\"?>\n<multipass_install><pass><target location=\"user\">") +
                 "<directory path=\"Game\">" + body + "</directory></target></pass></multipass_install>\n");
    }
    // The other root element, with no passes and no directory around the operation.
    Seed("InstallScript",
         "<install><pad_install_size megabytes=\"1\"/><target location=\"user\"><create_folder path=\"x\"/>"
         "</target></install>");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // All seeds are collected before the first is written, so a check that fails while building
    // them aborts without leaving half a corpus.
    DecompressSeeds();
    SectorSeeds();
    ArchiveSeeds();
    PatchRecordSeeds();
    SymbolTableSeeds();
    UninstallRecordSeeds();
    PreferencesSeeds();
    CommandLineSeeds();
    LocalizedFormatSeeds();
    ListFilesSeeds();
    ArchiveWriteSeeds();
    PatchCommandsSeeds();
    InstallScriptSeeds();
    for (const auto& entry : gSeeds) {
        const std::string folder = root + "/" + entry.first;
        // An existing folder is no error, and files of the same name are replaced. Seeds with
        // higher numbers from an earlier run stay, so use an empty folder after reducing the
        // number of seeds.
        std::filesystem::create_directories(folder);
        for (size_t i = 0; i < entry.second.size(); ++i) {
            Fuzz::WriteFile(folder + "/seed-" + std::to_string(i), entry.second[i]);
        }
    }
    std::printf("seeds for %zu targets in %s\n", gSeeds.size(), root.c_str());
    return 0;
}
