// The formatters on formats that come from data (PlainFormat's and LocalizedFormat's directives,
// positional arguments, "%I64", "{Name}" expanded from the localization table), with typed
// arguments taken from the input.
//
// Invariants:
//   - a formatted text never exceeds 1023 bytes, and the same call gives the same text again;
//   - a format without names is localized exactly as it is plainly formatted;
//   - a table value that is the text an unknown name becomes ("<Name>") changes nothing;
//   - a table value holding "%n" is never used: the name stands as if the table lacked it.
#include "FuzzSupport.h"

#include "Installer/Source/Runtime/FormatArgs.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

std::vector<std::string> NamesOf(const std::string& format)
{
    std::vector<std::string> names;
    SymbolTable::ScanSymbols(
        format, [](const std::string&) {}, [&](const std::string& name) { names.push_back(name); });
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    std::vector<std::string> texts;
    std::vector<FormatArg> args;
    const uint8_t count = in.Byte() % 5;
    texts.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        switch (in.Byte() % 5) {
        case 0: args.emplace_back(int32_t(in.U32())); break;
        case 1: args.emplace_back(uint64_t(in.U32()) << (in.Byte() % 33)); break;
        case 2: args.emplace_back(double(int32_t(in.U32())) / 7.0); break;
        case 3:
            texts.push_back(in.Sized(64));
            args.emplace_back(texts.back().c_str());
            break;
        default: args.emplace_back(static_cast<const void*>(&texts)); break;
        }
    }
    args.emplace_back();  // the list's end, as the templates add it
    const std::string value = in.Sized(256);
    const std::string format = in.Rest().c_str();  // the formatters see the text up to a NUL

    LocalizationTable& table = GetLocalizationTable();
    table.Clear();
    const std::string bare = LocalizeWithArgs(format.c_str(), args.data(), count);
    FUZZ_CHECK(bare.size() <= 1023, "a localized text is at most 1023 bytes");
    FUZZ_CHECK(LocalizeWithArgs(format.c_str(), args.data(), count) == bare, "the same call gives the same text");
    const std::string plain = FormatWithArgs(format.c_str(), args.data(), count);
    FUZZ_CHECK(plain.size() <= 1023, "a formatted text is at most 1023 bytes");
    if (format.find_first_of("{}") == std::string::npos) {
        FUZZ_CHECK(plain == bare, "a format without names is localized as it is formatted");
    }

    const std::vector<std::string> names = NamesOf(format);
    for (const std::string& name : names) table.SetSymbol(name, table.UnmappedSymbolSubstitution(name));
    FUZZ_CHECK(LocalizeWithArgs(format.c_str(), args.data(), count) == bare,
               "a value that is what an unknown name becomes changes nothing");
    table.Clear();
    for (const std::string& name : names) table.SetSymbol(name, "%n" + value);
    FUZZ_CHECK(LocalizeWithArgs(format.c_str(), args.data(), count) == bare, "a value holding %n is never used");

    // Whatever the value, the text stays within its bound.
    table.Clear();
    for (const std::string& name : names) table.SetSymbol(name, value);
    FUZZ_CHECK(LocalizeWithArgs(format.c_str(), args.data(), count).size() <= 1023, "a localized text stays bounded");
    table.Clear();
    return 0;
}
