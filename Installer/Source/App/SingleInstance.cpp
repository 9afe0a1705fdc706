#include "Installer/Source/App/SingleInstance.h"

#include <chrono>
#include <string>
#include <thread>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/FrontEnd.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/InstanceConnection.h"
#include "Platform/MainThread.h"

namespace Connection = Platform::InstanceConnection;

namespace {

// How long a copy that finds the name held, but nobody answering yet, keeps asking: the holder has
// just started and opens its connection in a moment.
const int kAnswerTries = 20;
const int kAnswerPauseMilliseconds = 50;

std::string ConnectionName() { return GetProductSymbolTable().Substitute("(Tarnwick) {ProductName} Installer"); }

}  // namespace

bool IsAnotherInstanceRunning(std::string* problem)
{
    std::string ignored;
    if (problem == nullptr) problem = &ignored;
    problem->clear();
    const std::string name = ConnectionName();
    if (Connection::SendWakeUp(name)) {
        return true;
    }
    std::string why;
    const Connection::ServeResult served = Connection::Serve(
        name, [] { Platform::MainThread::Post([] { InstallerWakeUp(); }, false); }, &why);
    if (served == Connection::ServeResult::Serving) {
        return false;
    }
    // Two copies must never patch one game: when this copy cannot tell whether another runs, it does
    // not go on as if it were alone.
    if (served == Connection::ServeResult::Unavailable) {
        *problem = "The updater cannot tell whether another copy of it is running, so it stops: " + why + ".";
        return true;
    }
    for (int i = 0; i < kAnswerTries; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerPauseMilliseconds));
        if (Connection::SendWakeUp(name)) {
            return true;
        }
    }
    *problem = "Another copy of the updater is running but does not answer, so this one stops.";
    return true;
}

void InstallerWakeUp() { InstallerGetFrontEnd()->Activate(); }

void ReleaseSingleInstanceConnection() { Connection::Close(); }
