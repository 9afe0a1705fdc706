/*
 * Checks how the updater turns an argument vector into installer options and what it answers
 * before it starts. The parser returns the argument it stopped at, or an empty text, gives the
 * reason through a second parameter and leaves the values in an option store that all the tests
 * share. Each test therefore empties that store before it parses and again when it ends. The
 * answering step is run against in-memory streams, so that its exit status and both outputs can be
 * compared.
 */
#include "Installer/Source/App/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/InstallerOptions.h"

namespace {

// A null value unsets an option. The cast relies on the enumerators running from 0 to
// kInstallerOptionCount - 1 without gaps.
void ClearOptions()
{
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        SetCommandLineOption(static_cast<InstallerOption>(i), nullptr);
    }
}

// The options that hold a text, by name.
std::map<std::string, std::string> GivenOptions()
{
    std::map<std::string, std::string> given;
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        const InstallerOption option = static_cast<InstallerOption>(i);
        // Unset options stay out of the map, so comparing it whole also catches an option that was
        // set but should not have been.
        if (IsCommandLineOptionSet(option)) given[GetCommandLineOptionName(option)] = GetCommandLineOption(option);
    }
    return given;
}

TEST(CommandLine, ArgumentVectorsFillTheOptionStore)
{
    using Stop = CommandLineStop;
    // The first argument is the program's name and is never taken as an option. An option followed
    // by one that starts with two dashes lacks its value, yet "-x" with a single dash is accepted
    // as a value.
    const struct {
        std::vector<std::string> arguments;
        // Everything left in the store, including what was set before a stop: "--path X --bogus
        // --errors e.log" keeps path and never reaches errors.
        std::map<std::string, std::string> options;
        // Empty when nothing was refused or asked for; a bare "--" ends the options and leaves
        // this empty too.
        std::string stoppedAt;
        Stop why;
    } cases[] = {
        {{"updater"}, {}, "", Stop::None},
        {{"updater", "--destination", "/g/Qel"}, {{"destination", "/g/Qel"}}, "", Stop::None},
        {{"updater", "--destination=/a", "--destination", "/b"}, {{"destination", "/b"}}, "", Stop::None},
        {{"updater", "--bogus", "--path", "X"}, {}, "--bogus", Stop::UnknownOption},
        {{"updater", "--path", "X", "--bogus", "--errors", "e.log"}, {{"path", "X"}}, "--bogus", Stop::UnknownOption},
        {{"updater", "--conditions", "a,b", "--errors"}, {{"conditions", "a,b"}}, "--errors", Stop::MissingValue},
        // An option's value is never the next option.
        {{"updater", "--destination", "--nondestructive"}, {}, "--destination", Stop::MissingValue},
        {{"updater", "-path", "X"}, {}, "-path", Stop::UnknownOption},
        {{"updater", "--pa", "X"}, {}, "--pa", Stop::UnknownOption},
        {{"updater", "loose", "--nondestructive", "1"}, {{"nondestructive", "1"}}, "", Stop::None},
        {{"updater", "--", "--path", "X"}, {}, "", Stop::None},
        {{"updater", "--path", "-x"}, {{"path", "-x"}}, "", Stop::None},
        {{"updater", "--path", "A \"quoted\"\nname"}, {{"path", "A \"quoted\"\nname"}}, "", Stop::None},
        {{"updater", "--skippostlaunch", ""}, {}, "", Stop::None},  // an empty text leaves a flag unset
        // The flags work bare, as the README writes them.
        {{"updater", "--nondestructive"}, {{"nondestructive", "1"}}, "", Stop::None},
        {{"updater", "--weaksignaturecheck", "--nopatchnotes", "--forceincremental", "--skippostlaunch",
          "--destination", "/g"},
         {{"weaksignaturecheck", "1"},
          {"nopatchnotes", "1"},
          {"forceincremental", "1"},
          {"skippostlaunch", "1"},
          {"destination", "/g"}},
         "",
         Stop::None},
        {{"updater", "--nondestructive", "--path", "X", "--nopatchnotes=yes"},
         {{"nondestructive", "1"}, {"path", "X"}, {"nopatchnotes", "yes"}},
         "",
         Stop::None},
        {{"updater", "--path", "X", "--help", "--bogus"}, {{"path", "X"}}, "--help", Stop::Help},
        {{"updater", "--version"}, {}, "--version", Stop::Version},
        {{"updater", "--path=a", "--conditions=b", "--errors=c", "--nondestructive=d", "--forceincremental=e",
          "--externalpatchcmd=f", "--externallocalizationxml=g", "--externalproductdataxml=h", "--weaksignaturecheck=i",
          "--destination=j", "--skippostlaunch=k", "--nopatchnotes=l"},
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
         "",
         Stop::None},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) shown += argument + " ";
        // Without this, the "/b" stored by the third case would still be there in the fourth,
        // which expects no options.
        ClearOptions();
        Stop why = Stop::None;
        // The parse has to come first: the two checks after it look at the reason and the options
        // it left behind.
        EXPECT_EQ(c.stoppedAt, ParseCommandLineArguments(c.arguments, &why)) << shown;
        EXPECT_EQ(c.why, why) << shown;
        EXPECT_EQ(c.options, GivenOptions()) << shown;
    }
    ClearOptions();
}

// What the program does with its command line before anything else: help and version are printed
// and end it well; an option it does not take, or one without its value, is refused with a message
// and a failing status; anything else lets the updater run.
TEST(CommandLine, HelpVersionAndRefusalsEndTheProgramBeforeItStarts)
{
    const struct {
        std::vector<std::string> arguments;
        // 0 after help or version, 2 after a refusal, -1 when the updater should go on and run.
        int status;
        std::string out;  // a part of what goes to the standard output
        std::string err;  // what goes to the standard error
    } cases[] = {
        {{"updater", "--help"}, 0, "  --nondestructive ", ""},
        {{"updater", "--version"}, 0, "Tarnwick Updater ", ""},
        {{"updater", "--bogus", "--path", "X"},
         2,
         "",
         "updater: The option \"--bogus\" is not one the updater takes. Nothing was done; --help lists the "
         "options.\n"},
        {{"updater", "--destination"},
         2,
         "",
         "updater: The option \"--destination\" needs a value. Nothing was done; --help lists the options.\n"},
        {{"updater", "--nondestructive", "--destination", "/g"}, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        ClearOptions();
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0, errSize = 0;
        // The stream allocates the buffer and sets the pointer and size; both are dependable only
        // after a flush or close, so the streams are closed before the texts are copied, and the
        // buffers are freed here afterwards.
        FILE* out = open_memstream(&outText, &outSize);
        FILE* err = open_memstream(&errText, &errSize);
        EXPECT_EQ(c.status, AnswerCommandLine(c.arguments, out, err));
        fclose(out);
        fclose(err);
        const std::string printed(outText, outSize), complained(errText, errSize);
        free(outText);
        free(errText);
        // Searching for an empty text succeeds in any output, so silence needs a check for
        // equality.
        if (c.out.empty()) {
            EXPECT_EQ("", printed);
        } else {
            EXPECT_NE(std::string::npos, printed.find(c.out)) << printed;
        }
        EXPECT_EQ(c.err, complained);
    }
    // The help names every option.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    AnswerCommandLine({"updater", "--help"}, out, stderr);
    fclose(out);
    const std::string help(text, size);
    free(text);
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        // The spaces on both sides make the whole name match: "  --path " is not found in a longer
        // option that merely begins with "--path".
        const std::string name = std::string("  --") + GetCommandLineOptionName(static_cast<InstallerOption>(i)) + " ";
        EXPECT_NE(std::string::npos, help.find(name)) << name;
    }
    ClearOptions();
}

TEST(CommandLine, APathOpenedBeforeParsingStaysUnlessTheCommandLineNamesOne)
{
    ClearOptions();
    SetPathOption("/home/u/Opened.app");
    // No --path here, so the parse must leave the path stored beforehand alone instead of
    // resetting the store.
    ParseCommandLineArguments({"updater", "--destination", "/g"});
    EXPECT_EQ("/home/u/Opened.app", GetCommandLineOption(InstallerOption::Path));
    // The store is deliberately not cleared in between: the given path has to replace the opened
    // one.
    ParseCommandLineArguments({"updater", "--path", "/given.app"});
    EXPECT_EQ("/given.app", GetCommandLineOption(InstallerOption::Path));
    ClearOptions();
}

}  // namespace
