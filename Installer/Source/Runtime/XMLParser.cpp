/*
 * Drives expat over a document and passes its callbacks to the derived reader's operations,
 * merging each OpResult into status_. LoadXMLFromMemory gives the caller's bytes to expat
 * directly; the file loaders open their source and leave the rest to InternalLoad, which reads
 * each piece into expat's own buffer. Both routes go through BeginDocument, StartDocument, the
 * pieces with the last one marked final, then EndDocument. An expat or read failure returns at
 * once, so EndDocument does not run and the reader keeps what it has gathered so far.
 */
#include "Installer/Source/Runtime/XMLParser.h"

#include <expat.h>

#include <algorithm>
#include <climits>

#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TextReader.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/System/Debug/Debug.h"
#include "Source/System/File/File.h"

XMLParser::XMLParser() : parser_(XML_ParserCreate(nullptr))
{
    // expat returns null when it cannot allocate the parser; the other methods use parser_ without
    // testing it.
    if (parser_ == nullptr) Tarnwick::Debug::FatalError("Out of memory");
}

XMLParser::~XMLParser() { XML_ParserFree(parser_); }

void XMLParser::BeginDocument()
{
    // A reset clears the handlers and the user data, so they are set again for each document. The
    // null encoding leaves expat to find it from the document itself.
    XML_ParserReset(parser_, nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XMLParser::StartElementHandler, &XMLParser::EndElementHandler);
    XML_SetCharacterDataHandler(parser_, &XMLParser::CharacterDataHandler);
}

const char* XMLParser::ExpatErrorText() const
{
    const char* text = XML_ErrorString(XML_GetErrorCode(parser_));
    // expat has no text for some codes, XML_ERROR_NONE among them, and the messages need a string
    // for %s.
    return text != nullptr ? text : "unknown error";
}

uint32_t XMLParser::GetCurrentLineNumber() const
{
    // expat counts lines in a 64-bit type on 64-bit builds; the messages print 32-bit numbers.
    const XML_Size line = XML_GetCurrentLineNumber(parser_);
    return static_cast<uint32_t>(std::min<uint64_t>(line, UINT32_MAX));
}

void XMLParser::StartElementHandler(void* userData, const char* name, const char** attributes)
{
    // expat calls plain functions, so these handlers are static and get the object back from the
    // pointer BeginDocument registered.
    XMLParser* self = static_cast<XMLParser*>(userData);
    self->status_.Merge(self->StartElement(name, attributes));
}

void XMLParser::EndElementHandler(void* userData, const char* name)
{
    XMLParser* self = static_cast<XMLParser*>(userData);
    self->status_.Merge(self->EndElement(name));
}

// The bytes have no ending NUL, and expat may deliver one run of text in several calls, so a
// reader has to go by length and append.
void XMLParser::CharacterDataHandler(void* userData, const char* bytes, int length)
{
    XMLParser* self = static_cast<XMLParser*>(userData);
    self->status_.Merge(self->CharacterData(bytes, length));
}

OpResult XMLParser::LoadXMLFromMemory(const void* bytes, std::size_t length)
{
    BeginDocument();
    status_.Merge(StartDocument());
    // expat takes an int length; a larger buffer goes in several pieces, the last one final.
    const char* at = static_cast<const char*>(bytes);
    std::size_t left = length;
    for (;;) {
        // With 3000000000 bytes the first piece is 2147483647 and the second, final one 852516353.
        // A length of 0 still makes one final call, which expat reports as an error because there
        // is no root element.
        const int piece = static_cast<int>(std::min<std::size_t>(left, INT_MAX));
        const bool final = static_cast<std::size_t>(piece) == left;
        if (XML_Parse(parser_, at, piece, final ? 1 : 0) == XML_STATUS_ERROR) {
            return OpResult(kResultError,
                            LocalizedFormat("Expat: %s at line %u. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)",
                                            ExpatErrorText(), GetCurrentLineNumber()));
        }
        if (final) break;
        at += piece;
        left -= static_cast<std::size_t>(piece);
    }
    status_.Merge(EndDocument());
    return status_;
}

OpResult XMLParser::InternalLoad(IOUnit* unit, const std::string& name, const std::string& archiveName)
{
    // The native form is used for messages only; the bytes come from the unit, which must already
    // be open.
    const std::string nativeName = ToNativePath(name);
    uint64_t size = 0;
    if (unit == nullptr || !unit->GetSize(&size)) {
        return OpResult(kResultError,
                        LocalizedFormat("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0, nativeName));
    }
    BeginDocument();
    status_.Merge(StartDocument());
    for (uint64_t offset = 0;; offset += kPieceSize) {
        const uint64_t left = size - offset;
        // A size of 300000 gives pieces of 131072, 131072 and 37856 bytes. A size that is an exact
        // multiple ends with a full piece, not an empty one. Since the final piece leaves the
        // loop, offset never passes size and the subtraction cannot wrap.
        const bool final = left <= kPieceSize;
        const uint32_t piece = final ? static_cast<uint32_t>(left) : kPieceSize;
        // An empty document is one empty final piece, for which expat hands out no buffer.
        void* buffer = piece > 0 ? XML_GetBuffer(parser_, static_cast<int>(piece)) : nullptr;
        if (piece > 0 && buffer == nullptr) {
            // expat could not make room for the piece (it is out of memory or has stopped).
            return OpResult(
                kResultError,
                LocalizedFormat("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                                ExpatErrorText(), GetCurrentLineNumber(), nativeName));
        }
        if (piece > 0 && !unit->Read(buffer, offset, piece, nullptr)) {
            // Fetched straight after the failed read, before building the message can make other
            // calls that change it.
            const int32_t cause = Tarnwick::File::GetLastError();
            if (!archiveName.empty()) {
                const std::string archive = ToNativePath(archiveName);
                return OpResult(
                    kResultError,
                    WithFileCause(LocalizedFormat("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} "
                                                  "(XMLParser::InternalLoad)",
                                                  cause, nativeName, archive, GetVolumeRoot(archive)),
                                  cause));
            }
            return OpResult(
                kResultError,
                WithFileCause(
                    LocalizedFormat("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)",
                                    cause, nativeName, GetVolumeRoot(nativeName)),
                    cause));
        }
        // XML_ParseBuffer parses the bytes just read into the buffer from XML_GetBuffer, so the
        // two calls must stay paired and use the same piece size.
        const XML_Status parsed = piece > 0 ? XML_ParseBuffer(parser_, static_cast<int>(piece), final ? 1 : 0)
                                            : XML_Parse(parser_, nullptr, 0, final ? 1 : 0);
        if (parsed == XML_STATUS_ERROR) {
            return OpResult(
                kResultError,
                LocalizedFormat("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                                ExpatErrorText(), GetCurrentLineNumber(), nativeName));
        }
        if (final) break;
    }
    status_.Merge(EndDocument());
    return status_;
}

OpResult XMLParser::LoadXMLFromFile(const std::string& path)
{
    InstallerFile file;
    status_.Merge(file.Open(path));
    // Results below kResultError do not stop the load. The status is kept from earlier loads, so
    // an error already in it also returns here.
    if (status_.code >= kResultError) return status_;
    return InternalLoad(file.GetUnit(), path);
}

OpResult XMLParser::LoadXMLFromArchive(KFileArchiveHandle archive, const std::string& name)
{
    // The file object must live until InternalLoad returns, because the unit is obtained from it.
    KEGFile file;
    status_.Merge(file.OpenFromArchive(name, archive));
    if (status_.code >= kResultError) return status_;
    return InternalLoad(file.GetUnit(), name, file.GetArchiveName());
}

OpResult XMLParser::LoadXMLFromUnpackFolder(KFileArchiveHandle archive, const std::string& name, bool optional)
{
    // A file in the subfolder of the user's language wins over the one for every language.
    std::string path = PlainFormat("InstallCD\\Unpack\\%s\\%s", InstallerGetLanguage(), name);
    if (KFileLocateFile(archive, path.c_str(), 0, nullptr) == KFILE_LOCATION_NONE) {
        path = PlainFormat("InstallCD\\Unpack\\%s", name);
    }
    KEGFile file;
    // Assigned, not merged, so the outcome of an earlier load does not decide whether this file
    // counts as opened.
    status_ = file.OpenFromArchive(path, archive);
    if (status_.code < kResultError) {
        status_.Merge(InternalLoad(file.GetUnit(), path, file.GetArchiveName()));
        return status_;
    }
    // Only a failure to open is forgiven for an optional file; one that opens but cannot be read
    // or parsed has already returned its error above.
    return optional ? OpResult() : status_;
}

// ---- SymbolTableParser

SymbolTableParser::SymbolTableParser(SymbolTable& table, const std::string& elementName, bool clearFirst)
    : table_(table), elementName_(elementName), clearFirst_(clearFirst)
{
    // A starting capacity that saves early regrowth, not a limit on the text.
    text_.text.reserve(4096);
}

OpResult SymbolTableParser::StartDocument()
{
    if (clearFirst_) table_.Clear();
    text_.table = &table_;
    return OpResult();
}

OpResult SymbolTableParser::StartElement(const char* name, const char* const* /*attributes*/)
{
    if (elementName_ != name) {
        // The collecting flag stays as it was, so text in an unknown element nested inside the
        // expected one is collected too.
        return OpResult(kResultError, PlainFormat("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
    }
    text_.collecting = true;
    return OpResult();
}

OpResult SymbolTableParser::CharacterData(const char* bytes, int length)
{
    // Appends, because the text of one element can arrive in several calls.
    if (text_.collecting && length > 0) text_.text.insert(text_.text.end(), bytes, bytes + length);
    return OpResult();
}

OpResult SymbolTableParser::EndElement(const char* name)
{
    if (elementName_ != name) {
        return OpResult(kResultError, PlainFormat("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
    }
    TextReader reader;
    // The reader points into the collected text without copying it, so the text may be cleared
    // only after ReadTable is done.
    OpResult result = reader.SetBuffer(text_.text.data(), text_.text.size());
    if (result.code < kResultError) result = text_.table->ReadTable(reader);
    // Cleared even when reading the table failed, so the text is not read again with a later
    // element.
    text_.text.clear();
    text_.collecting = false;
    return result;
}

OpResult SymbolTableParser::EndDocument() { return OpResult(); }
