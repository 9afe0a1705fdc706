#include "Installer/Source/App/CommandLine.h"

#include <popt.h>

#include <cstdlib>

#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Source/System/Process/Process.h"

std::string ParseCommandLineArguments(const std::vector<std::string>& arguments) {
    // One slot per option, in the option store's order. popt puts a copy of each value it reads into
    // the slot and answers the option's number; the value goes to the store at once, so an option
    // given twice keeps its last value and no copy is left behind.
    char* slots[kInstallerOptionCount] = {};
    poptOption table[kInstallerOptionCount + 1] = {};
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        table[i].longName = GetCommandLineOptionName(static_cast<InstallerOption>(i));
        table[i].shortName = '\0';
        table[i].argInfo = POPT_ARG_STRING;
        table[i].arg = &slots[i];
        table[i].val = static_cast<int>(i) + 1;
    }

    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    pointers.push_back(nullptr);

    poptContext context =
        poptGetContext(nullptr, static_cast<int>(arguments.size()), pointers.data(), table, 0);
    if (context == nullptr) {
        return arguments.size() > 1 ? arguments[1] : std::string();
    }
    int outcome;
    while ((outcome = poptGetNextOpt(context)) > 0) {
        const uint32_t index = static_cast<uint32_t>(outcome - 1);
        if (index < kInstallerOptionCount && slots[index] != nullptr) {
            SetCommandLineOption(static_cast<InstallerOption>(index), slots[index]);
            std::free(slots[index]);
            slots[index] = nullptr;
        }
    }
    // Parsing ends at the first argument popt does not take; everything after it is left unread.
    std::string stoppedAt;
    if (outcome < -1) {
        const char* bad = poptBadOption(context, 0);
        stoppedAt = bad != nullptr ? bad : "";
    }
    poptFreeContext(context);
    return stoppedAt;
}

void ParseCommandLine() {
    Tarnwick::System::ArgumentVector arguments;
    Tarnwick::System::GetCommandLine(&arguments);
    ParseCommandLineArguments(arguments.Texts());
}
