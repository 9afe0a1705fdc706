#include "Installer/Source/App/Window/Updater.h"

#include <cstdio>
#include <memory>

#include "Installer/Source/App/CommandLine.h"
#include "Installer/Source/App/Controller.h"
#include "Installer/Source/App/StartUp.h"
#include "Installer/Source/App/Window/WindowFrontEnd.h"

int UpdaterMain(const std::vector<std::string>& arguments)
{
    // Help, the version and a command line the updater cannot take end the program before anything
    // is done.
    const int answered = AnswerCommandLine(arguments, stdout, stderr);
    if (answered >= 0) return answered;
    // Before the toolkit starts threads of its own, so that they too leave the interrupts to the
    // listening thread.
    InstallerCatchInterrupts();
    std::unique_ptr<WindowFrontEnd> window;
    if (!InstallerWantsTerminal(arguments) && WindowFrontEnd::OpenDisplay()) window.reset(new WindowFrontEnd);
    return InstallerApplicationMain(arguments, window.get());
}
