// Symbol tables: name-to-text maps through which every user-visible message, every script path and
// many settings pass, each "{Name}" of a text being replaced by the value of Name.
//
// Names are compared byte for byte (case-sensitive). A table has a working map, which every look-up
// uses, and a persistent map, which RestorePersistent copies back over the working map. The classes
// differ only in what a name missing from the working map becomes:
//
//   SymbolTable, GlobalSymbolTable   prints "Missing symbol {Name}! ..." and keeps "{Name}"
//   ProductSymbolTable               "Tarnwick Updater" for ProductName, nothing for the others
//   LocalizedSymbolTable and the two localization tables   "<Name>"
//   ArchivePathSymbolTable           "?"
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

class TextReader;

class SymbolTable {
public:
    SymbolTable();
    virtual ~SymbolTable();
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // Stores the value under the name in both maps (replacing what was there).
    void SetSymbol(const std::string& name, const std::string& value);
    // Stores the value in the working map only (the script's replace elements).
    void SetWorkingSymbol(const std::string& name, const std::string& value);
    bool HasSymbol(const std::string& name) const;
    // The working map's value for the name, or null.
    const std::string* FindSymbol(const std::string& name) const;
    // The working map becomes a copy of the persistent map.
    void RestorePersistent();
    void Clear();

    // The text with every "{Name}" replaced, in one left-to-right pass: the name runs from a "{" to
    // the first "}" after it, an inserted value is never scanned again, and a "{" without a later
    // "}" ends the pass.
    std::string Substitute(const std::string& text) const;

    // Reads "key value" lines into both maps (see SymbolTable.cpp for the line rules). A key met a
    // second time keeps its first value and gives a warning.
    OpResult ReadTable(TextReader& reader);

    // Writes the working map as "%-49s %s" lines of XML-escaped names and values through the
    // writer's WriteLine (a BufferedFileWriter, which ends each line with CR LF). Every line's result
    // is merged, and writing goes on after a failed line. An entry that would not read back as
    // itself (a name that is empty, holds white space or begins with "#", a value that holds CR or
    // LF) is not written and gives an error.
    template <typename Writer>
    OpResult WriteTable(Writer& writer) const
    {
        return WriteTableLines([&writer](const std::string& line) { return writer.WriteLine(line); });
    }

    // What a name missing from the working map becomes.
    virtual std::string UnmappedSymbolSubstitution(const std::string& name) const;

    // The scan that Substitute makes: calls literal(piece) for each run of plain text and
    // name(name) for each "{Name}", in order.
    template <typename Literal, typename Name>
    static void ScanSymbols(const std::string& text, Literal literal, Name name)
    {
        std::string::size_type position = 0;
        for (;;) {
            const std::string::size_type open = text.find('{', position);
            const std::string::size_type close =
                open == std::string::npos ? std::string::npos : text.find('}', open + 1);
            if (close == std::string::npos) {
                // A text without names, the most common, goes to the callback as it is.
                if (position == 0 && !text.empty()) {
                    literal(text);
                } else if (position < text.size()) {
                    literal(text.substr(position));
                }
                return;
            }
            if (open > position) literal(text.substr(position, open - position));
            name(text.substr(open + 1, close - open - 1));
            position = close + 1;
        }
    }

private:
    using Map = std::unordered_map<Tarnwick::SharedString, std::string, Tarnwick::SharedStringHasher,
                                   Tarnwick::SharedStringEqual>;

    // Stores under an owned copy of the name; an existing entry keeps its key and takes the value.
    static void Store(Map& map, const std::string& name, const std::string& value);
    OpResult WriteTableLines(const std::function<OpResult(const std::string&)>& writeLine) const;

    Map working_;
    Map persistent_;
};

class GlobalSymbolTable : public SymbolTable {};

class ProductSymbolTable : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const std::string& name) const override;
};

class LocalizedSymbolTable : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const std::string& name) const override;
};

class LocalizationTable : public LocalizedSymbolTable {};
class PageLocalizationTable : public LocalizedSymbolTable {};

// The start-up table of the bootstrap symbols (BootstrapPath, BootstrapEXE, Bundle, CD%d) that
// expands the internal-archive candidates; a candidate still holding "?" is skipped.
class ArchivePathSymbolTable : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const std::string& name) const override;
};

// The four tables that live for the whole run.
// The global table: start-up symbols (persistent) and the script's replace symbols (working).
GlobalSymbolTable& GetGlobalSymbolTable();
// Localization.xml: expands every message of LocalizedFormat.
LocalizationTable& GetLocalizationTable();
// PageLocalization.xml.
PageLocalizationTable& GetPageLocalizationTable();
// ProductData.xml.
ProductSymbolTable& GetProductSymbolTable();
