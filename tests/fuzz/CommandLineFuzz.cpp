// The command line on arbitrary argument vectors (the input's NUL bytes separate the arguments).
//
// Invariants:
//   - parsing is repeatable: the same arguments give the same options and stop at the same place;
//   - nothing is invented: an option holds the text of an argument, or what follows its "=", or "1"
//     for a flag given bare, and an option whose name no argument mentions keeps its empty text;
//   - where parsing stopped is empty or a text found in one of the arguments.
#include "FuzzSupport.h"

#include "Installer/Source/App/CommandLine.h"
#include "Installer/Source/Runtime/InstallerOptions.h"

namespace {

struct Outcome {
    std::string stoppedAt;
    std::vector<std::string> options;
    bool operator==(const Outcome& other) const { return stoppedAt == other.stoppedAt && options == other.options; }
};

Outcome Parse(const std::vector<std::string>& arguments)
{
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) SetCommandLineOption(InstallerOption(i), nullptr);
    Outcome outcome;
    outcome.stoppedAt = ParseCommandLineArguments(arguments);
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i)
        outcome.options.push_back(GetCommandLineOption(InstallerOption(i)));
    return outcome;
}

bool FoundIn(const std::vector<std::string>& arguments, const std::string& text)
{
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> arguments{"updater"};
    std::string current;
    for (size_t i = 0; i < size && arguments.size() < 40; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    if (!current.empty()) arguments.push_back(current);

    const Outcome first = Parse(arguments);
    FUZZ_CHECK(Parse(arguments) == first, "parsing the same arguments again gives the same outcome");
    FUZZ_CHECK(first.stoppedAt.empty() || FoundIn(arguments, first.stoppedAt), "parsing stops at an argument");
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        const std::string& value = first.options[i];
        if (!FoundIn(arguments, GetCommandLineOptionName(InstallerOption(i)))) {
            FUZZ_CHECK(value.empty(), "an option no argument names stays empty");
        }
        // A flag given bare is set with "1".
        FUZZ_CHECK(value.empty() || FoundIn(arguments, value) || value == "1",
                   "an option's text comes from an argument");
    }
    return 0;
}
