// Symbol tables: the symbol-table files (an XML element holding a table text, as Localization.xml),
// written back and read again; and plain table texts with substitution.
//
// Invariants:
//   - a table read from a file and written back (as the uninstall record keeps it) reads again as the
//     same table: the second write-back gives the same lines as the first;
//   - a write-back refuses only entries that would not read back as themselves;
//   - substitution replaces each "{Name}" by the name's value (or what an unknown name becomes) in
//     one left-to-right pass, exactly as a plain scan written here does; a text without "{" stays.
#include "FuzzSupport.h"

#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TextReader.h"
#include "Installer/Source/Runtime/XMLParser.h"

#include <algorithm>

namespace {

struct LineSink {
    std::vector<std::string> lines;
    OpResult WriteLine(const std::string& line)
    {
        lines.push_back(line);
        return OpResult();
    }
};

std::vector<std::string> WrittenLines(const SymbolTable& table, OpResult* result)
{
    LineSink sink;
    *result = table.WriteTable(sink);
    std::sort(sink.lines.begin(), sink.lines.end());
    return sink.lines;
}

void CheckFileRoundTrip(const std::string& document)
{
    LocalizedSymbolTable first;
    SymbolTableParser reader(first, SymbolTableParser::kLocalizationElement, true);
    if (reader.LoadXMLFromMemory(document.data(), document.size()).code >= kResultError) return;
    OpResult written;
    const std::vector<std::string> lines = WrittenLines(first, &written);
    // Entries that cannot be written give an error; the rest must survive the round trip.
    std::string again = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<localization>\r\n";
    for (const std::string& line : lines) again += line + "\r\n";
    again += "</localization>\r\n";
    LocalizedSymbolTable second;
    SymbolTableParser rereader(second, SymbolTableParser::kLocalizationElement, true);
    const OpResult reread = rereader.LoadXMLFromMemory(again.data(), again.size());
    FUZZ_CHECK(reread.code < kResultError, "a written table reads back");
    OpResult rewritten;
    FUZZ_CHECK(WrittenLines(second, &rewritten) == lines, "a written table reads back as the same table");
    FUZZ_CHECK(rewritten.code < kResultError, "a table read back writes without refusals");
}

// The substitution spelled out: each "{" up to the first "}" after it is a name; a "{" with no "}"
// after it ends the names and the rest stays as it is.
std::string PlainSubstitute(const SymbolTable& table, const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        const size_t close = open == std::string::npos ? open : text.find('}', open + 1);
        if (close == std::string::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, open - at);
        const std::string name = text.substr(open + 1, close - open - 1);
        const std::string* value = table.FindSymbol(name);
        out += value != nullptr ? *value : table.UnmappedSymbolSubstitution(name);
        at = close + 1;
    }
    return out;
}

void CheckPlainTable(Fuzz::Input& in)
{
    const std::string tableText = in.Sized(4096);
    const std::string text = in.Rest();
    LocalizedSymbolTable table;
    TextReader reader;
    reader.SetBuffer(tableText.data(), tableText.size());
    const OpResult read = table.ReadTable(reader);
    FUZZ_CHECK(read.code < kResultError, "a table text reads (a repeated key is only a warning)");
    const std::string substituted = table.Substitute(text);
    FUZZ_CHECK(substituted == PlainSubstitute(table, text), "substitution is the plain left-to-right scan");
    if (text.find('{') == std::string::npos) FUZZ_CHECK(substituted == text, "a text without names stays");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    if (in.Byte() & 1) {
        CheckPlainTable(in);
    } else {
        CheckFileRoundTrip(in.Rest());
    }
    return 0;
}
