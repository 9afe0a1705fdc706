// The updater: the application in its window when a display can be opened, else on the terminal,
// with the process's own arguments.
#include <memory>

#include "Installer/Source/App/CommandLine.h"
#include "Installer/Source/App/Controller.h"
#include "Installer/Source/App/StartUp.h"
#include "Installer/Source/App/Window/WindowFrontEnd.h"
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
    // Before the toolkit starts threads of its own, so that they too leave the interrupts to the
    // listening thread.
    InstallerCatchInterrupts();
    std::unique_ptr<WindowFrontEnd> window;
    if (!InstallerWantsTerminal(arguments.Texts()) && WindowFrontEnd::OpenDisplay()) window.reset(new WindowFrontEnd);
    return InstallerApplicationMain(arguments.Texts(), window.get());
}
