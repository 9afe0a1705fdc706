#include "Installer/Source/App/CommandLine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/InstallerOptions.h"

namespace {

void ClearOptions() {
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        SetCommandLineOption(static_cast<InstallerOption>(i), nullptr);
    }
}

// The options that hold a text, by name.
std::map<std::string, std::string> GivenOptions() {
    std::map<std::string, std::string> given;
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        const InstallerOption option = static_cast<InstallerOption>(i);
        if (IsCommandLineOptionSet(option)) given[GetCommandLineOptionName(option)] = GetCommandLineOption(option);
    }
    return given;
}

TEST(CommandLine, ArgumentVectorsFillTheOptionStore) {
    const struct {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> options;
        std::string stoppedAt;
    } cases[] = {
        {{"updater"}, {}, ""},
        {{"updater", "--destination", "/g/Qel"}, {{"destination", "/g/Qel"}}, ""},
        {{"updater", "--destination=/a", "--destination", "/b"}, {{"destination", "/b"}}, ""},
        {{"updater", "--bogus", "--path", "X"}, {}, "--bogus"},
        {{"updater", "--path", "X", "--bogus", "--errors", "e.log"}, {{"path", "X"}}, "--bogus"},
        {{"updater", "--conditions", "a,b", "--errors"}, {{"conditions", "a,b"}}, "--errors"},
        {{"updater", "-path", "X"}, {}, "-path"},
        {{"updater", "--pa", "X"}, {}, "--pa"},
        {{"updater", "loose", "--nondestructive", "1"}, {{"nondestructive", "1"}}, ""},
        {{"updater", "--", "--path", "X"}, {}, ""},
        {{"updater", "--path", "-x"}, {{"path", "-x"}}, ""},
        {{"updater", "--path", "A \"quoted\"\nname"}, {{"path", "A \"quoted\"\nname"}}, ""},
        {{"updater", "--skippostlaunch", ""}, {}, ""},  // an empty text leaves a flag unset
        {{"updater", "--path=a", "--conditions=b", "--errors=c", "--nondestructive=d", "--forceincremental=e",
          "--externalpatchcmd=f", "--externallocalizationxml=g", "--externalproductdataxml=h",
          "--weaksignaturecheck=i", "--destination=j", "--skippostlaunch=k", "--nopatchnotes=l"},
         {{"path", "a"},
          {"conditions", "b"},
          {"errors", "c"},
          {"nondestructive", "d"},
          {"forceincremental", "e"},
          {"externalpatchcmd", "f"},
          {"externallocalizationxml", "g"},
          {"externalproductdataxml", "h"},
          {"weaksignaturecheck", "i"},
          {"destination", "j"},
          {"skippostlaunch", "k"},
          {"nopatchnotes", "l"}},
         ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) shown += argument + " ";
        ClearOptions();
        EXPECT_EQ(c.stoppedAt, ParseCommandLineArguments(c.arguments)) << shown;
        EXPECT_EQ(c.options, GivenOptions()) << shown;
    }
    ClearOptions();
}

TEST(CommandLine, APathOpenedBeforeParsingStaysUnlessTheCommandLineNamesOne) {
    ClearOptions();
    SetPathOption("/home/u/Opened.app");
    ParseCommandLineArguments({"updater", "--destination", "/g"});
    EXPECT_EQ("/home/u/Opened.app", GetCommandLineOption(InstallerOption::Path));
    ParseCommandLineArguments({"updater", "--path", "/given.app"});
    EXPECT_EQ("/given.app", GetCommandLineOption(InstallerOption::Path));
    ClearOptions();
}

}  // namespace
