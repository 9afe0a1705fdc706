/*
 * Drives an expat-based XML reader through recording subclasses and in-memory units, then checks
 * which callbacks arrived, what text was gathered and which result came back. A load passes
 * document bytes to the parser's virtual callbacks, whose results are merged into the returned
 * result, so the tests inject failures there or in the unit that supplies the bytes. Later tests
 * run the same load paths through a reader that fills symbol tables, from memory and then from a
 * folder standing for an archive. The tests share a process-wide localization table that supplies
 * error wording, so the fixture empties it after each one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/XMLParser.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/System/File/File.h"
#include "fixtures/TempDir.h"

namespace {

// A reader that writes down every callback and answers each with a result the test chose.
class RecordingParser : public XMLParser {
public:
    std::vector<std::string> events;
    std::string text;
    OpResult startElementResult;
    std::string failingElement;  // StartElement of this element answers startElementResult

    OpResult StartDocument() override
    {
        events.push_back("start-document");
        return OpResult();
    }
    OpResult StartElement(const char* name, const char* const* attributes) override
    {
        std::string event = std::string("<") + name;
        // Expat passes attributes as one flat array of alternating names and values ended by a
        // null name, hence the step of two. For k="v" the array is k, v, null and the event
        // becomes "<root k=v>".
        for (const char* const* pair = attributes; pair[0] != nullptr; pair += 2) {
            event += std::string(" ") + pair[0] + "=" + pair[1];
        }
        events.push_back(event + ">");
        // The event is already recorded by now, so an element that answers with a failure still
        // shows up in events.
        return failingElement == name ? startElementResult : OpResult();
    }
    OpResult CharacterData(const char* bytes, int length) override
    {
        // Expat's text is not null-terminated and one run may arrive in several calls. Appending
        // by length makes the outcome independent of the splits, which is also why text is kept
        // out of events.
        text.append(bytes, static_cast<std::size_t>(length));
        return OpResult();
    }
    OpResult EndElement(const char* name) override
    {
        events.push_back(std::string("</") + name + ">");
        return OpResult();
    }
    OpResult EndDocument() override
    {
        events.push_back("end-document");
        return OpResult();
    }
};

// A unit over bytes in memory that records the pieces read from it.
class PieceUnit : public IOUnitOfType<IOUnitTag("test")> {
public:
    PieceUnit(uint8_t owns, std::string bytes) : IOUnitOfType(owns, nullptr), data(std::move(bytes)) {}
    // New supplies the constructor's leading owns argument. The tests give the unit back with
    // IOUnit::Release.
    static PieceUnit* Create(std::string bytes) { return IOUnitContainer::New<PieceUnit>(nullptr, std::move(bytes)); }

    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        // Recorded before any check, so refused reads are listed too.
        reads.push_back({offset, size});
        if (failReads) {
            // As a unit over a file does, the failure leaves the file layer's code behind.
            Tarnwick::File::SetLastError(Tarnwick::File::kErrorPosixBase + EIO);
            return false;
        }
        // A read reaching past the end fails as a whole instead of returning fewer bytes. A caller
        // must therefore ask for exactly what is left, such as 1 byte at offset 131072 of a
        // 131073-byte document.
        if (offset + size > data.size()) return false;
        std::memcpy(buffer, data.data() + offset, size);
        if (bytesRead != nullptr) *bytesRead = size;
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        // Unlike a failed Read, this sets no file-layer code, and the test for a failed sizing
        // expects "error 0".
        if (failGetSize) return false;
        *size = data.size();
        return true;
    }

    std::string data;
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    bool failReads = false;
    bool failGetSize = false;
};

// A document of exactly size bytes: one element whose text pads it out.
std::string DocumentOfSize(std::size_t size)
{
    const std::string open = "<d>", close = "</d>";
    // The tags take 3 + 4 = 7 bytes, so size must be at least 7 or the unsigned subtraction wraps.
    // A size of 131072 gives 131065 x's.
    return open + std::string(size - open.size() - close.size(), 'x') + close;
}

class XMLParserTest : public ::testing::Test {
protected:
    // Tests add symbols to the global table. Left there, they would change the wording of messages
    // in tests that run later.
    void TearDown() override { GetLocalizationTable().Clear(); }
};

TEST_F(XMLParserTest, CallbacksArriveInDocumentOrderAndAnErrorDoesNotStopTheParse)
{
    RecordingParser parser;
    parser.failingElement = "a";
    parser.startElementResult = OpResult(kResultError, "first");
    const std::string xml = "<root k=\"v\"><a/><b>hi</b><a/></root>";
    const OpResult result = parser.LoadXMLFromMemory(xml.data(), xml.size());
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message, "first");
    // An empty element such as <a/> still gives a start and an end event. Everything after the
    // first failing <a> is present, including the second one, which fails as well.
    const std::vector<std::string> expected = {"start-document", "<root k=v>", "<a>",  "</a>",    "<b>",
                                               "</b>",           "<a>",        "</a>", "</root>", "end-document"};
    EXPECT_EQ(parser.events, expected);
    EXPECT_EQ(parser.text, "hi");
    // An error answered by a callback stays in the parser's status as well as in the returned
    // result.
    EXPECT_EQ(parser.GetStatus().code, kResultError);
}

TEST_F(XMLParserTest, MergedStatusKeepsTheWorstAndTheLaterAmongEquals)
{
    struct Case {
        OpResult early, late;
        OpResult expected;
    };
    // Severity decides first and order only breaks ties: e2 replaces e1 because both are errors,
    // while the later warning w cannot displace e1.
    const Case cases[] = {
        {OpResult(kResultError, "e1"), OpResult(kResultError, "e2"), OpResult(kResultError, "e2")},
        {OpResult(kResultError, "e1"), OpResult(kResultWarning, "w"), OpResult(kResultError, "e1")},
        {OpResult(kResultWarning, "w"), OpResult(kResultError, "e"), OpResult(kResultError, "e")},
    };
    for (const Case& c : cases) {
        // Two elements, each answering its own result.
        class TwoResults : public RecordingParser {
        public:
            OpResult first, second;
            OpResult StartElement(const char* name, const char* const* attributes) override
            {
                // Called only for its recording; the answer comes from first or second below.
                RecordingParser::StartElement(name, attributes);
                if (std::strcmp(name, "x") == 0) return first;
                if (std::strcmp(name, "y") == 0) return second;
                return OpResult();
            }
        } parser;
        parser.first = c.early;
        parser.second = c.late;
        // x comes before y, so c.early is merged before c.late.
        const std::string xml = "<r><x/><y/></r>";
        const OpResult result = parser.LoadXMLFromMemory(xml.data(), xml.size());
        EXPECT_EQ(result.code, c.expected.code);
        EXPECT_EQ(result.message, c.expected.message);
    }
}

TEST_F(XMLParserTest, ExpatErrorsNameTheLineAndLeaveTheStatus)
{
    GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
    RecordingParser parser;
    const std::string xml = "<root>\n<a>\n</b>\n</root>";
    const OpResult memory = parser.LoadXMLFromMemory(xml.data(), xml.size());
    EXPECT_EQ(memory.code, kResultError);
    // The stray </b> stands on the third line of the text, and the "Call us." part comes from the
    // symbol set above.
    EXPECT_EQ(memory.message, "Expat: mismatched tag at line 3. Call us. (XMLParser::LoadXMLFromMemory)");
    // An expat error is only returned. The status reflects what the callbacks answered, and here
    // they all succeeded.
    EXPECT_EQ(parser.GetStatus().code, kResultSuccess);

    RecordingParser streamed;
    PieceUnit* unit = PieceUnit::Create(xml);
    // The streamed load adds the document name to the message, with its backslash turned into a
    // forward slash.
    const OpResult result = streamed.InternalLoad(unit, "Scripts\\list.xml");
    IOUnit::Release(unit);
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message,
              "Expat: mismatched tag at line 3 of \"Scripts/list.xml\". Call us. (XMLParser::InternalLoad)");
}

TEST_F(XMLParserTest, FilesAreStreamedInPiecesOf128KiB)
{
    struct Case {
        std::size_t size;
        std::vector<std::pair<uint64_t, uint32_t>> pieces;
    };
    // A piece is 128 * 1024 = 131072 bytes. A document of exactly that size takes one read with no
    // empty read after it; 262149 bytes take two full pieces and a last one of 5 at offset 262144.
    const Case cases[] = {
        {131072, {{0, 131072}}},
        {131073, {{0, 131072}, {131072, 1}}},
        {2 * 131072 + 5, {{0, 131072}, {131072, 131072}, {262144, 5}}},
    };
    for (const Case& c : cases) {
        RecordingParser parser;
        PieceUnit* unit = PieceUnit::Create(DocumentOfSize(c.size));
        const OpResult result = parser.InternalLoad(unit, "doc.xml");
        EXPECT_EQ(result.code, kResultSuccess) << c.size << ": " << result.message;
        // The unit is still held by the test after the load, so its reads can be compared before
        // the release.
        EXPECT_EQ(unit->reads, c.pieces) << c.size;
        EXPECT_EQ(parser.text.size(), c.size - 7) << c.size;
        IOUnit::Release(unit);
    }
}

TEST_F(XMLParserTest, StreamFailuresAreErrorsNamingTheDocument)
{
    GetLocalizationTable().SetSymbol("Error%dGettingSizeOf%s", "error %d sizing %s");
    GetLocalizationTable().SetSymbol("MediaError%dReading%sonDisk%s", "error %d reading %s on %s");
    GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");

    struct Case {
        const char* bytes;
        bool failGetSize, failReads;
        const char* name;
        const char* message;
        bool documentStarted;
    };
    // Sizing comes before StartDocument, so a failure there leaves no events, whereas a failed
    // read comes after it. The 105 is kErrorPosixBase plus EIO, which is 5 on Linux.
    const Case cases[] = {
        // An empty document is one empty final piece; expat finds no element in it.
        {"", false, false, "empty.xml",
         "Expat: no element found at line 1 of \"empty.xml\". Call us. (XMLParser::InternalLoad)", true},
        {"<a/>", true, false, "Data\\a.xml", "error 0 sizing Data/a.xml (XMLParser::InternalLoad)", false},
        // The read's own code and its cause in the system's words.
        {"<a/>", false, true, "Data\\b.xml",
         "error 105 reading Data/b.xml on <unknown> Call us. (XMLParser::InternalLoad) (Input/output error)", true},
    };
    for (const Case& c : cases) {
        RecordingParser parser;
        PieceUnit* unit = PieceUnit::Create(c.bytes);
        unit->failGetSize = c.failGetSize;
        unit->failReads = c.failReads;
        const OpResult result = parser.InternalLoad(unit, c.name);
        IOUnit::Release(unit);
        EXPECT_EQ(result.code, kResultError) << c.name;
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(!parser.events.empty(), c.documentStarted) << c.name;
    }
}

TEST_F(XMLParserTest, LoadsDiskFiles)
{
    TarnwickTest::TempDir temp;
    // 200000 bytes exceed one piece, so the text comparison below also shows that nothing is lost
    // or repeated where two pieces meet.
    temp.Write("doc.xml", DocumentOfSize(200000));
    RecordingParser parser;
    const OpResult result = parser.LoadXMLFromFile(temp.Join("doc.xml"));
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    EXPECT_EQ(parser.text, std::string(200000 - 7, 'x'));

    RecordingParser missing;
    const OpResult open = missing.LoadXMLFromFile(temp.Join("missing.xml"));
    EXPECT_EQ(open.code, kResultError);
    // A failed open is kept in the status, unlike an expat error, and no callback runs.
    EXPECT_EQ(missing.GetStatus().code, kResultError);
    EXPECT_TRUE(missing.events.empty());
}

// ---- symbol-table files

TEST_F(XMLParserTest, SymbolTableFileFillsTheTableOfItsElement)
{
    LocalizationTable table;
    // Set beforehand to show that a parser created with true empties the table, while the one
    // created with false further down keeps its entries.
    table.SetSymbol("Old", "gone");
    SymbolTableParser parser(table, SymbolTableParser::kLocalizationElement, true);
    // Each line holds a name, blanks and a value that may itself contain spaces. Expat decodes the
    // entities first, so &amp;OK is stored as &OK.
    const std::string xml = "<?xml version=\"1.0\"?>\n<localization>\n"
                            "OK        &amp;OK\n"
                            "# a comment\n"
                            "Title     Tarnwick &lt;Updater&gt;\n"
                            "</localization>\n";
    const OpResult result = parser.LoadXMLFromMemory(xml.data(), xml.size());
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    EXPECT_EQ(table.Substitute("{OK}|{Title}"), "&OK|Tarnwick <Updater>");
    EXPECT_FALSE(table.HasSymbol("Old"));

    ProductSymbolTable kept;
    kept.SetSymbol("Old", "stays");
    SymbolTableParser noClear(kept, SymbolTableParser::kProductDataElement, false);
    const std::string product = "<product_data>ProductName Emberfall</product_data>";
    EXPECT_EQ(noClear.LoadXMLFromMemory(product.data(), product.size()).code, kResultSuccess);
    EXPECT_EQ(kept.Substitute("{ProductName} {Old}"), "Emberfall stays");
}

TEST_F(XMLParserTest, OtherElementsInASymbolTableFileAreErrorsButTheTextIsRead)
{
    struct Case {
        const char* xml;
        const char* message;
        const char* symbols;  // {A}|{B}|{C} afterwards
    };
    // An unknown element inside the right root is reported, yet its lines still reach the table,
    // so B is set. Under a different root nothing is stored, and unset symbols come out as <A>,
    // <B> and <C>.
    const Case cases[] = {
        {"<localization>A one\n<b>B two\n</b>C three\n</localization>",
         "Unknown element \"b\"! (SymbolTableParser::EndElement)", "one|two|three"},
        {"<product_data>A one</product_data>", "Unknown element \"product_data\"! (SymbolTableParser::EndElement)",
         "<A>|<B>|<C>"},
    };
    for (const Case& c : cases) {
        LocalizationTable table;
        SymbolTableParser parser(table, SymbolTableParser::kLocalizationElement, true);
        const OpResult result = parser.LoadXMLFromMemory(c.xml, std::strlen(c.xml));
        EXPECT_EQ(result.code, kResultError) << c.xml;
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(table.Substitute("{A}|{B}|{C}"), c.symbols);
    }
}

// The unpack folder of an archive: a folder that stands for an archive holds the files.
class UnpackFolderTest : public XMLParserTest {
protected:
    // Called after the files are written. A failed ASSERT here leaves only this function, not the
    // test that called it.
    void Open() { ASSERT_TRUE(KFileOpenArchive(temp.Path().c_str(), 6000, 0, &archive)); }
    void TearDown() override
    {
        // The handle is null if Open was not called. Closing happens here because temp, a member,
        // is destroyed only after TearDown.
        if (archive != nullptr) KFileCloseArchive(archive);
        XMLParserTest::TearDown();
    }

    TarnwickTest::TempDir temp;
    KFileArchiveHandle archive = nullptr;
};

TEST_F(UnpackFolderTest, TheLanguageSubfolderWinsOverTheCommonFile)
{
    temp.Write("InstallCD/Unpack/Localization.xml", "<localization>Greeting common</localization>");
    temp.Write("InstallCD/Unpack/English/Localization.xml", "<localization>Greeting english</localization>");
    // This file has no copy in the language subfolder, so loading it below exercises the fallback
    // to the common one.
    temp.Write("InstallCD/Unpack/ProductData.xml", "<product_data>ProductName Emberfall</product_data>");
    Open();

    LocalizationTable localization;
    SymbolTableParser parser(localization, SymbolTableParser::kLocalizationElement, true);
    EXPECT_EQ(parser.LoadXMLFromUnpackFolder(archive, "Localization.xml", false).code, kResultSuccess);
    EXPECT_EQ(localization.Substitute("{Greeting}"), "english");

    ProductSymbolTable product;
    SymbolTableParser productParser(product, SymbolTableParser::kProductDataElement, true);
    EXPECT_EQ(productParser.LoadXMLFromUnpackFolder(archive, "ProductData.xml", false).code, kResultSuccess);
    EXPECT_EQ(product.Substitute("{ProductName}"), "Emberfall");
}

TEST_F(UnpackFolderTest, AMissingFileIsAnErrorUnlessOptional)
{
    // An unrelated file makes the Unpack folder exist, so only the requested file is absent.
    temp.Write("InstallCD/Unpack/Other.xml", "<localization/>");
    Open();

    PageLocalizationTable page;
    SymbolTableParser optional(page, SymbolTableParser::kLocalizationElement, true);
    const OpResult allowed = optional.LoadXMLFromUnpackFolder(archive, "PageLocalization.xml", true);
    EXPECT_EQ(allowed.code, kResultSuccess);
    EXPECT_EQ(allowed.message, "");

    LocalizationTable localization;
    SymbolTableParser required(localization, SymbolTableParser::kLocalizationElement, true);
    const OpResult missing = required.LoadXMLFromUnpackFolder(archive, "Localization.xml", false);
    EXPECT_EQ(missing.code, kResultError);
    // The message names the common path, not the one in the language subfolder.
    EXPECT_NE(missing.message.find("InstallCD/Unpack/Localization.xml"), std::string::npos) << missing.message;
    EXPECT_NE(missing.message.find("(KEGFile::OpenFromArchive)"), std::string::npos) << missing.message;
}

}  // namespace
