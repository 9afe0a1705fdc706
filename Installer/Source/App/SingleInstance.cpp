#include "Installer/Source/App/SingleInstance.h"

#include <chrono>
#include <string>
#include <thread>

#include "Installer/Source/App/Bridge/Bridge.h"
#include "Installer/Source/App/Bridge/FrontEnd.h"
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

bool IsAnotherInstanceRunning() {
    const std::string name = ConnectionName();
    if (Connection::SendWakeUp(name)) {
        return true;
    }
    const Connection::ServeResult served =
        Connection::Serve(name, [] { Platform::MainThread::Post([] { InstallerWakeUp(); }, false); });
    if (served != Connection::ServeResult::TakenByAnother) {
        return false;
    }
    for (int i = 0; i < kAnswerTries; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerPauseMilliseconds));
        if (Connection::SendWakeUp(name)) {
            return true;
        }
    }
    return false;
}

void InstallerWakeUp() { InstallerGetFrontEnd()->Activate(); }

void ReleaseSingleInstanceConnection() { Connection::Close(); }
