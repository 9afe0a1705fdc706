// The uninstall record's rewriter on arbitrary old records.
//
// Invariants:
//   - what the rewriter writes for a record it could read is a well-formed document;
//   - rewriting that output again gives it back byte for byte: a record kept through any number of
//     later installs stays as the first rewrite left it.
#include "FuzzSupport.h"

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/UninstallData.h"
#include "Installer/Source/Runtime/XMLParser.h"

namespace {

// Reads a document and does nothing with it: the parser's status says whether it is well formed.
class WellFormed : public XMLParser {
public:
    OpResult StartDocument() override { return OpResult(); }
    OpResult StartElement(const char*, const char* const*) override { return OpResult(); }
    OpResult CharacterData(const char*, int) override { return OpResult(); }
    OpResult EndElement(const char*) override { return OpResult(); }
    OpResult EndDocument() override { return OpResult(); }
};

// The rewritten record, or false when the rewriter could not read the old one.
bool Rewrite(const std::string& old, std::string* out)
{
    static ConflictManager* manager = new ConflictManager();  // an empty plan: nothing removed or added
    const std::string path = Fuzz::ScratchFolder() + "/Uninstall.xml";
    std::remove(path.c_str());
    UninstallDataRewriter rewriter(*manager);
    if (rewriter.LoadXMLFromMemory(old.data(), old.size()).code >= kResultError) return false;
    FUZZ_CHECK(rewriter.BufferedFileWriter::Create(path).code < kResultError, "the new record is created");
    FUZZ_CHECK(rewriter.Close().code < kResultError, "the new record is written");
    *out = Fuzz::ReadFile(path);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string first;
    if (!Rewrite(std::string(reinterpret_cast<const char*>(data), size), &first)) return 0;
    WellFormed check;
    FUZZ_CHECK(check.LoadXMLFromMemory(first.data(), first.size()).code < kResultError,
               "a rewritten record is well formed");
    std::string second;
    FUZZ_CHECK(Rewrite(first, &second), "a rewritten record can be rewritten");
    FUZZ_CHECK(second == first, "a second rewrite gives the first one back");
    return 0;
}
