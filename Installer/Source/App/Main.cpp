// The updater: the application in its window when a display can be opened, else on the terminal,
// with the process's own arguments.
#include "Installer/Source/App/Window/Updater.h"
#include "Source/System/Process/Process.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    // The process library drops the arguments a desktop launcher adds.
    Tarnwick::System::ArgumentVector arguments;
    Tarnwick::System::GetCommandLine(&arguments);
    return UpdaterMain(arguments.Texts());
}
