// The updater: the application on the terminal front end, with the process's own arguments.
#include "Installer/Source/App/CommandLine.h"
#include "Installer/Source/App/StartUp.h"
#include "Source/System/Process/Process.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    // The process library drops the arguments a desktop launcher adds.
    Tarnwick::System::ArgumentVector arguments;
    Tarnwick::System::GetCommandLine(&arguments);
    // Help, the version and a command line the updater cannot take end the program before anything
    // is done.
    const int answered = AnswerCommandLine(arguments.Texts(), stdout, stderr);
    if (answered >= 0) return answered;
    return InstallerApplicationMain(arguments.Texts(), nullptr);
}
