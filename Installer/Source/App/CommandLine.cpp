/*
 * Turns the argument vector into settings in the option store and answers the requests that end
 * the run early. ParseCommandLineArguments builds a popt table from the store's option names,
 * writes each value to the store as it is read and reports where and why it stopped.
 * AnswerCommandLine runs that parse and turns the reason into printed text and an exit status,
 * with CommandLineProblem wording the errors. ParseCommandLine does the same parse on the
 * process's own arguments and drops the result.
 */
#include "Installer/Source/App/CommandLine.h"

#include <popt.h>

#include <cstdlib>

#include "Installer/Source/App/ReplacementInstaller.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Shared/Version/Version.h"
#include "Source/System/Process/Process.h"

namespace {

// popt's answers for the two requests beyond the options.
constexpr int kHelpValue = 1000;
// Both values must stay above kInstallerOptionCount, because option i is answered as i + 1.
constexpr int kVersionValue = 1001;

// Decides two things in the parse: whether popt may find the option without a value, and whether a
// missing value then becomes "1". An option not listed here needs a value.
bool IsFlag(InstallerOption option)
{
    switch (option) {
    case InstallerOption::Nondestructive:
    case InstallerOption::ForceIncremental:
    case InstallerOption::WeakSignatureCheck:
    case InstallerOption::SkipPostLaunch:
    case InstallerOption::NoPatchNotes: return true;
    default: return false;
    }
}

// What each option takes and does, for the help.
const struct {
    // Printed straight after the option's name, hence the leading space; empty for flags. The
    // entries are looked up by option number, so their order must be that of InstallerOption.
    const char* value;
    const char* meaning;
} kOptionHelp[kInstallerOptionCount] = {
    {" <bundle>", "the updater bundle whose folder holds the patch archives"},
    {" <a,b,...>", "condition names to set before the installation script runs"},
    {" <file>", "write every message to the file and take the default answers"},
    {"", "run the whole install, then undo it"},
    {"", "force the incremental patch"},
    {" <file>", "read patch.cmd from the file instead of the patch archive"},
    {" <file>", "read Localization.xml from the file instead of the patch archive"},
    {" <file>", "read ProductData.xml from the file instead of the patch archive"},
    {"", "a failed archive signature check becomes a warning"},
    {" <folder>", "the game folder to update"},
    {"", "do not start the program the install names for the quit"},
    {"", "show no release notes during the install"},
};

}  // namespace

std::string ParseCommandLineArguments(const std::vector<std::string>& arguments, CommandLineStop* why)
{
    // Gives why a target when the caller passes none, so the code below can write to it unchecked.
    CommandLineStop ignored;
    if (why == nullptr) why = &ignored;
    *why = CommandLineStop::None;

    // One slot per option, in the option store's order, then --help and --version. popt puts a copy
    // of each value it reads into the slot and answers the option's number; the value goes to the
    // store at once, so an option given twice keeps its last value and no copy is left behind. A
    // flag's value is optional: given bare, its slot stays empty and the flag is set.
    char* slots[kInstallerOptionCount] = {};
    // Three more than the options: --help, --version and a zeroed entry that marks the end of the
    // table for popt.
    poptOption table[kInstallerOptionCount + 3] = {};
    for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
        const InstallerOption option = static_cast<InstallerOption>(i);
        table[i].longName = GetCommandLineOptionName(option);
        table[i].argInfo = POPT_ARG_STRING | (IsFlag(option) ? POPT_ARGFLAG_OPTIONAL : 0);
        table[i].arg = &slots[i];
        // Counted from 1, because popt does not hand back an option whose value is 0 and the loop
        // below runs only on positive answers.
        table[i].val = static_cast<int>(i) + 1;
    }
    table[kInstallerOptionCount].longName = "help";
    table[kInstallerOptionCount].argInfo = POPT_ARG_NONE;
    table[kInstallerOptionCount].val = kHelpValue;
    table[kInstallerOptionCount + 1].longName = "version";
    table[kInstallerOptionCount + 1].argInfo = POPT_ARG_NONE;
    table[kInstallerOptionCount + 1].val = kVersionValue;

    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) {
        // The pointers borrow the caller's texts, which stay in place until the context is freed.
        // The closing null follows the argv convention and is not part of the count passed to
        // popt.
        pointers.push_back(argument.c_str());
    }
    pointers.push_back(nullptr);

    poptContext context = poptGetContext(nullptr, static_cast<int>(arguments.size()), pointers.data(), table, 0);
    if (context == nullptr) {
        *why = CommandLineStop::UnknownOption;
        return arguments.size() > 1 ? arguments[1] : std::string();
    }
    std::string stoppedAt;
    int outcome;
    // Positive answers are options, -1 is the end of the arguments and anything lower is an error.
    // After a break the answer is still positive, so the error branch below is skipped.
    while ((outcome = poptGetNextOpt(context)) > 0) {
        if (outcome == kHelpValue || outcome == kVersionValue) {
            *why = outcome == kHelpValue ? CommandLineStop::Help : CommandLineStop::Version;
            stoppedAt = outcome == kHelpValue ? "--help" : "--version";
            break;
        }
        const uint32_t index = static_cast<uint32_t>(outcome - 1);
        if (index >= kInstallerOptionCount) continue;
        const InstallerOption option = static_cast<InstallerOption>(index);
        // "--nopatchnotes" alone gives "1", "--nopatchnotes=0" gives "0", and an option that needs
        // a value but has none gives null.
        const char* value = slots[index] != nullptr ? slots[index] : (IsFlag(option) ? "1" : nullptr);
        // popt takes whatever follows as the value; an option there means the value was left out.
        const bool valueIsOption = !IsFlag(option) && value != nullptr && value[0] == '-' && value[1] == '-';
        // For "--destination --path" popt delivers "--path" as the folder; the two dashes give it
        // away and the stop names "--destination". A value with a single dash is accepted.
        if (value == nullptr || valueIsOption) {
            *why = CommandLineStop::MissingValue;
            stoppedAt = std::string("--") + GetCommandLineOptionName(option);
        } else {
            SetCommandLineOption(option, value);
        }
        // The slot holds popt's own allocated copy, or null for a bare flag, which free accepts.
        // Clearing it lets a later bare use of the same flag find it empty instead of a freed
        // pointer.
        std::free(slots[index]);
        slots[index] = nullptr;
        if (*why != CommandLineStop::None) break;
    }
    // popt itself notices a value missing at the very end of the arguments and answers
    // POPT_ERROR_NOARG; other errors count as an unknown option. The text is copied before the
    // context that may own it is freed.
    if (outcome < -1) {
        const char* bad = poptBadOption(context, 0);
        stoppedAt = bad != nullptr ? bad : "";
        *why = outcome == POPT_ERROR_NOARG ? CommandLineStop::MissingValue : CommandLineStop::UnknownOption;
    }
    poptFreeContext(context);
    return stoppedAt;
}

void ParseCommandLine()
{
    Tarnwick::System::ArgumentVector arguments;
    Tarnwick::System::GetCommandLine(&arguments);
    ParseCommandLineArguments(arguments.Texts());
}

std::string CommandLineProblem(const std::string& stoppedAt, CommandLineStop why)
{
    if (why == CommandLineStop::UnknownOption) return "The option \"" + stoppedAt + "\" is not one the updater takes.";
    if (why == CommandLineStop::MissingValue) return "The option \"" + stoppedAt + "\" needs a value.";
    return std::string();
}

// Parsing fills the option store on the way, so after -1 the options are already set. Options read
// before a stop are stored too, even when the status is 0 or 2.
int AnswerCommandLine(const std::vector<std::string>& arguments, FILE* out, FILE* err)
{
    CommandLineStop why = CommandLineStop::None;
    const std::string stoppedAt = ParseCommandLineArguments(arguments, &why);
    switch (why) {
    case CommandLineStop::None: return -1;
    case CommandLineStop::Help:
        std::fprintf(out,
                     "Usage: updater [options]\nUpdates the installed game from the patch beside the updater.\n\n");
        for (uint32_t i = 0; i < kInstallerOptionCount; ++i) {
            const std::string option =
                std::string("--") + GetCommandLineOptionName(static_cast<InstallerOption>(i)) + kOptionHelp[i].value;
            // Names are padded to 34 characters to line up the meanings; a longer one pushes its
            // own meaning to the right.
            std::fprintf(out, "  %-34s %s\n", option.c_str(), kOptionHelp[i].meaning);
        }
        std::fprintf(out, "  %-34s %s\n  %-34s %s\n", "--help", "print this list", "--version",
                     "print the updater's version");
        return 0;
    case CommandLineStop::Version: {
        const Version version = GetRunningUpdaterVersion();
        std::fprintf(out, "Tarnwick Updater %s\n",
                     version.IsValid() ? version.ToString().c_str() : "(no version: not started from its bundle)");
        return 0;
    }
    // Takes the unknown option and the missing value, the two reasons CommandLineProblem has a
    // sentence for. A new reason needs its own case or a sentence there, or the message would lack
    // its explanation.
    default:
        std::fprintf(err, "updater: %s Nothing was done; --help lists the options.\n",
                     CommandLineProblem(stoppedAt, why).c_str());
        return 2;
    }
}
