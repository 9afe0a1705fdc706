// The command line: long options that all carry a text, read once at start-up into the option store
// (Installer/Source/Runtime/InstallerOptions.h).
//
// An option is written "--name value" or "--name=value". Parsing stops silently at the first
// argument it does not understand (an option the table lacks, or one without its value); the options
// before it keep their values, those after it are not read. An option given twice keeps its last
// value. An option that is not given leaves the store as it was, so a path the desktop opened before
// parsing stays unless the command line names one.
#pragma once

#include <string>
#include <vector>

// Parses the process's arguments (System::GetCommandLine).
void ParseCommandLine();

// Parses an argument vector whose first text is the program. Returns the argument at which parsing
// stopped, or the empty text when every option was read.
std::string ParseCommandLineArguments(const std::vector<std::string>& arguments);
