// The updater: the application on the terminal front end, with the process's own arguments.
#include "Installer/Source/App/StartUp.h"
#include "Source/System/Process/Process.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    // The process library drops the arguments a desktop launcher adds.
    Tarnwick::System::ArgumentVector arguments;
    Tarnwick::System::GetCommandLine(&arguments);
    return InstallerApplicationMain(arguments.Texts(), nullptr);
}
