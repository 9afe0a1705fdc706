// The reader of installation scripts (InstallerFileList.xml): turns the document into the engine's
// flat operation list.
//
// Each start tag of an operation element creates one operation, each end tag of a context element
// the operation that closes the context; if, then, else and replace act while the script is read and
// create nothing. The deprecated move, copy and extract are rewritten into the operations that
// replace them, with a warning that names their line, and the end of install adds the closing
// operations of a whole installation. Operations inside an if block whose branch is not taken are
// never created, nor are their attributes looked at.
//
// Every handler's result is merged into the load status and reading goes on after an error, so the
// operations before and after an error are all in the list and the status keeps the last worst
// result; the caller treats a code of 3 or more as a failed load.
#pragma once

#include <memory>
#include <string>

#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Engine/Operation.h"
#include "Installer/Source/Runtime/XMLParser.h"

class InstallerEngine;

class FileListParser : public XMLParser {
public:
    explicit FileListParser(InstallerEngine* engine);

    // Reads the script at the path, or the named file of the archive, appending its operations to
    // the engine's list. The replace symbols of an earlier script are dropped first.
    static OpResult LoadFromFile(const std::string& path, InstallerEngine* engine);
    static OpResult LoadFromArchive(KFileArchiveHandle archive, const std::string& name, InstallerEngine* engine);

    OpResult StartDocument() override;
    OpResult StartElement(const char* name, const char* const* attributes) override;
    OpResult CharacterData(const char* bytes, int length) override;
    OpResult EndElement(const char* name) override;
    OpResult EndDocument() override;

    // Creates an operation of class T from the attributes and appends it, also when its creation
    // gives an error. Nothing happens while an enclosing block is skipped.
    template <class T>
    OpResult CreateOp(const char* const* attributes)
    {
        if (conditionStack.IsSkipping()) return OpResult();
        std::unique_ptr<Operation> operation;
        const OpResult result = T::Create(operation, attributes);
        return Append(std::move(operation), result);
    }

    // replace: defines a symbol for the rest of the script.
    OpResult CreateSymbol(const char* const* attributes);
    // move: delete, then a repack of from into to.
    OpResult SynthesizeMoveOp(const char* const* attributes);
    // copy and extract: a repack of from into to.
    OpResult SynthesizeCopyOp(const char* const* attributes);
    // The end of install: the uninstall data when condition Win32 is set, then EndInstall.
    OpResult CloseInstall(const char* const* attributes);
    // The end tags that close nothing.
    OpResult IgnoreEndTag(const char* const* attributes);

    ConditionStack conditionStack;

private:
    // The warning of a deprecated element, naming its line.
    OpResult Deprecation(const char* format) const;
    // Appends a created operation; without one, a result below a warning becomes an error.
    OpResult Append(std::unique_ptr<Operation> operation, const OpResult& result);
    // Creates the operation of an element's start or end tag through the element tables, as if the
    // element stood in the script; an element whose class is not available is an error.
    OpResult CreateElementOp(bool start, const char* element, const char* const* attributes);

    InstallerEngine* engine_;
};
