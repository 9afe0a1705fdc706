#include "Installer/Source/Runtime/SymbolTable.h"

#include <cstdio>

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/TextReader.h"
#include "Source/System/Using/Using.h"

namespace {

// The width the name is padded to in a written table line ("%-49s %s").
constexpr std::size_t kNameColumn = 49;

// Whether ReadTable would read the entry's line back as this one entry.
bool ReadsBackAsItself(const std::string& name, const std::string& value)
{
    if (name.empty() || name[0] == '#') return false;
    for (char c : name) {
        if (TextReader::EndsWord(c)) return false;
    }
    return value.find_first_of("\r\n") == std::string::npos;
}

constexpr const char* kModuleName = "SymbolTable";

}  // namespace

void SymbolTable::Store(Map& map, const std::string& name, const std::string& value)
{
    const auto found = map.find(Tarnwick::SharedString::CreateReference(name.c_str()));
    if (found != map.end()) {
        found->second = value;
    } else {
        map.emplace(Tarnwick::SharedString::CreateCopy(name.c_str()), value);
    }
}

// The tables use the memory module to the end, so it must shut down after the last of them.
SymbolTable::SymbolTable() : working_(8), persistent_(8)
{
    Tarnwick::Using::AddRef(kModuleName);
    Tarnwick::Using::AddDependency(kModuleName, "Tarnwick::Memory");
}

SymbolTable::~SymbolTable()
{
    Clear();
    Tarnwick::Using::Release(kModuleName);
}

void SymbolTable::SetSymbol(const std::string& name, const std::string& value)
{
    Store(persistent_, name, value);
    Store(working_, name, value);
}

void SymbolTable::SetWorkingSymbol(const std::string& name, const std::string& value) { Store(working_, name, value); }

bool SymbolTable::HasSymbol(const std::string& name) const { return FindSymbol(name) != nullptr; }

// A look-up refers to the caller's name without copying it.
const std::string* SymbolTable::FindSymbol(const std::string& name) const
{
    const auto found = working_.find(Tarnwick::SharedString::CreateReference(name.c_str()));
    return found == working_.end() ? nullptr : &found->second;
}

void SymbolTable::RestorePersistent() { working_ = persistent_; }

void SymbolTable::Clear()
{
    working_.clear();
    persistent_.clear();
}

std::string SymbolTable::Substitute(const std::string& text) const
{
    // Most texts (every path of a script) hold no name at all.
    if (text.find('{') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    ScanSymbols(
        text, [&out](const std::string& piece) { out += piece; },
        [this, &out](const std::string& name) {
            const std::string* value = FindSymbol(name);
            out += value != nullptr ? *value : UnmappedSymbolSubstitution(name);
        });
    return out;
}

std::string SymbolTable::UnmappedSymbolSubstitution(const std::string& name) const
{
    std::printf("Missing symbol {%s}! (SymbolTable::UnmappedSymbolSubstitution)\n", name.c_str());
    return "{" + name + "}";
}

// One "key value" line at a time: the key runs to the first white space or NUL, the blanks, tabs
// and NULs after it are skipped, and the value is the rest of the line, trailing blanks included.
// Lines with an empty key (empty, or beginning with white space) and comment lines ("#key") are
// skipped.
OpResult SymbolTable::ReadTable(TextReader& reader)
{
    OpResult result;
    while (!reader.AtEnd()) {
        const std::string key = reader.ReadWord();
        const std::string value = reader.ReadLine();
        if (key.empty() || key[0] == '#') continue;
        if (HasSymbol(key)) {
            result.Merge(
                OpResult(kResultWarning, PlainFormat("A symbol table contains multiple entries with the key \"%1$s\". "
                                                     "(SymbolTable::ReadTable)",
                                                     key)));
            continue;
        }
        SetSymbol(key, value);
    }
    return result;
}

// Lines are not cut at the formatters' 1023 bytes: a table written here is read back by
// ReadTable (the uninstall record keeps one), and a cut line would lose the end of a value or split
// an escape.
OpResult SymbolTable::WriteTableLines(const std::function<OpResult(const std::string&)>& writeLine) const
{
    OpResult result;
    for (const auto& entry : working_) {
        const std::string name = entry.first.GetString();
        if (!ReadsBackAsItself(name, entry.second)) {
            result.Merge(
                OpResult(kResultError, PlainFormat("The symbol \"%s\" cannot be written to a symbol table: its name "
                                                   "or its value would read back as other symbols. "
                                                   "(SymbolTable::WriteTable)",
                                                   XMLEscape(name))));
            continue;
        }
        // The written table is the character data of an XML element; the XML reader undoes this.
        std::string line = XMLEscape(name);
        if (line.size() < kNameColumn) line.append(kNameColumn - line.size(), ' ');
        line += ' ';
        line += XMLEscape(entry.second);
        result.Merge(writeLine(line));
    }
    return result;
}

std::string ProductSymbolTable::UnmappedSymbolSubstitution(const std::string& name) const
{
    return name == "ProductName" ? std::string("Tarnwick Updater") : std::string();
}

std::string LocalizedSymbolTable::UnmappedSymbolSubstitution(const std::string& name) const { return "<" + name + ">"; }

std::string ArchivePathSymbolTable::UnmappedSymbolSubstitution(const std::string&) const { return "?"; }

GlobalSymbolTable& GetGlobalSymbolTable()
{
    static GlobalSymbolTable table;
    return table;
}

LocalizationTable& GetLocalizationTable()
{
    static LocalizationTable table;
    return table;
}

PageLocalizationTable& GetPageLocalizationTable()
{
    static PageLocalizationTable table;
    return table;
}

ProductSymbolTable& GetProductSymbolTable()
{
    static ProductSymbolTable table;
    return table;
}
