// The updater program's whole run, shared by the program and by builds that trust another
// maker key (the sample run made from the test fixtures).
#pragma once

#include <string>
#include <vector>

// Answers --help, --version and a command line the updater cannot take; otherwise runs the
// application in its window when a display can be opened and the run asks somebody, else on the
// terminal. Returns the process's exit status. Main thread, before any other thread starts.
int UpdaterMain(const std::vector<std::string>& arguments);
