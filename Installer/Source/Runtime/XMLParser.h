// The one base of the installer's XML readers, and the reader of the symbol-table files.
//
// XMLParser wraps an expat parser and turns its callbacks into five operations that each return an
// OpResult. Every callback's result is merged into the parser's status, and a callback's error never
// stops the parse: the document is read to its end so that all its problems are seen, and the worst
// result stays in the status. A document comes from memory, from a disk file or from a file inside
// a KEG archive; files are streamed into expat in pieces of 131072 bytes, so a document of any size
// is parsed without holding it whole.
//
// The three symbol-table files (Localization.xml, ProductData.xml, PageLocalization.xml) are each
// one element whose character data is a symbol-table text; SymbolTableParser reads one into a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/Packages/Kegfile/KFile.h"

class IOUnit;
class SymbolTable;
struct XML_ParserStruct;

class XMLParser {
public:
    // Files are handed to expat in pieces of this many bytes.
    static constexpr uint32_t kPieceSize = 131072;

    XMLParser();
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // What a reader does with the document. An attribute list is expat's: name and value pairs,
    // ended by a null name.
    virtual OpResult StartDocument() = 0;
    virtual OpResult StartElement(const char* name, const char* const* attributes) = 0;
    virtual OpResult CharacterData(const char* bytes, int length) = 0;
    virtual OpResult EndElement(const char* name) = 0;
    virtual OpResult EndDocument() = 0;

    // Parses one complete document in memory.
    OpResult LoadXMLFromMemory(const void* bytes, std::size_t length);
    // Parses the unit's bytes from offset 0 to its size; name is the document's name in messages.
    // archiveName: the archive the file is read from, empty for a file on disk (for messages).
    OpResult InternalLoad(IOUnit* unit, const std::string& name, const std::string& archiveName = std::string());
    // Parses a disk file.
    OpResult LoadXMLFromFile(const std::string& path);
    // Parses a file stored in the archive.
    OpResult LoadXMLFromArchive(KFileArchiveHandle archive, const std::string& name);
    // Parses "InstallCD\Unpack\<language>\<name>" of the archive when the archive holds it, else
    // "InstallCD\Unpack\<name>". With optional set, a file the archive cannot open is success.
    OpResult LoadXMLFromUnpackFolder(KFileArchiveHandle archive, const std::string& name, bool optional);

    // The merged result of everything the parser has read.
    const OpResult& GetStatus() const { return status_; }

    // The line expat is at, for messages; a line beyond the 32-bit range reads as the largest
    // 32-bit number.
    uint32_t GetCurrentLineNumber() const;

protected:
    OpResult status_;

private:
    // Resets expat for a new document and registers the callbacks.
    void BeginDocument();
    // The text of expat's last error.
    const char* ExpatErrorText() const;

    static void StartElementHandler(void* userData, const char* name, const char** attributes);
    static void EndElementHandler(void* userData, const char* name);
    static void CharacterDataHandler(void* userData, const char* bytes, int length);

    XML_ParserStruct* parser_;
};

// Reads one symbol-table file: the one element the file may hold collects its character data, which
// is read as a symbol-table text into the target table when the element ends. Any other element is
// an error, but the expected element's text is still read.
class SymbolTableParser : public XMLParser {
public:
    // The element names of the three files.
    static constexpr const char* kLocalizationElement = "localization";  // Localization.xml, PageLocalization.xml
    static constexpr const char* kProductDataElement = "product_data";   // ProductData.xml

    // With clearFirst set the table is emptied when the document starts.
    SymbolTableParser(SymbolTable& table, const std::string& elementName, bool clearFirst);

    OpResult StartDocument() override;
    OpResult StartElement(const char* name, const char* const* attributes) override;
    OpResult CharacterData(const char* bytes, int length) override;
    OpResult EndElement(const char* name) override;
    OpResult EndDocument() override;

private:
    // The character data collected from the expected element.
    struct SymbolTableText {
        SymbolTable* table = nullptr;
        bool collecting = false;
        std::vector<char> text;
    };

    SymbolTableText text_;
    SymbolTable& table_;
    std::string elementName_;
    bool clearFirst_;
};
