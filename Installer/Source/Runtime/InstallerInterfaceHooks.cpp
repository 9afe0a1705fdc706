#include "Installer/Source/Runtime/InstallerInterfaceHooks.h"

#include <atomic>

#include "Source/System/Debug/Debug.h"

namespace {

// Set from whichever thread first needs the front end, read from the install thread.
std::atomic<InstallerInterfaceHooks*> gInterfaceHooks{nullptr};

}  // namespace

InstallerInterfaceHooks::~InstallerInterfaceHooks() {}

void InstallerSetInterfaceHooks(InstallerInterfaceHooks* hooks) { gInterfaceHooks = hooks; }

InstallerInterfaceHooks& InstallerInterface()
{
    InstallerInterfaceHooks* hooks = gInterfaceHooks.load();
    TARNWICK_ASSERT_TEXT(hooks != nullptr, "the runtime called the user interface before the bridge was connected");
    return *hooks;
}
