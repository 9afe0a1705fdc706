// The command line: long options read once at start-up into the option store
// (Installer/Source/Runtime/InstallerOptions.h).
//
// An option is written "--name value" or "--name=value". The flags (nondestructive,
// forceincremental, weaksignaturecheck, skippostlaunch, nopatchnotes) may also stand bare, which
// sets them; they take the next argument as their value only when it does not begin with "-". The
// other options need their value, and a value is never the next option ("--destination --path" lacks
// one). An option given twice keeps its last value. An option that is not given leaves the store as
// it was, so a path the desktop opened before parsing stays unless the command line names one.
// Arguments that are no options are ignored; after "--" nothing is read. Parsing stops at the first
// option the updater does not take, at one without its value, and at --help and --version.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Why parsing stopped.
enum class CommandLineStop {
    None,           // every argument was read
    UnknownOption,  // an option the updater does not take
    MissingValue,   // an option without its value
    Help,           // --help
    Version,        // --version
};

// Parses the process's arguments (System::GetCommandLine).
void ParseCommandLine();

// Parses an argument vector whose first text is the program. Returns the argument at which parsing
// stopped (for a missing value, the option that lacks it), or the empty text when every argument was
// read; *why, when given, says why. The options before the stop keep their values.
std::string ParseCommandLineArguments(const std::vector<std::string>& arguments, CommandLineStop* why = nullptr);

// The sentence that tells the user why parsing stopped at that argument; empty unless the stop is
// an unknown option or a missing value.
std::string CommandLineProblem(const std::string& stoppedAt, CommandLineStop why);

// What the program does with its command line before anything else: --help prints the options and
// --version the updater's version to out (status 0); an unknown option or a missing value prints why
// to err (status 2). Returns that status, or -1 when the updater is to run.
int AnswerCommandLine(const std::vector<std::string>& arguments, FILE* out, FILE* err);
