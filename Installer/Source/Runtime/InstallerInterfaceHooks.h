// What the runtime services ask of the user interface: the progress sheet, the modal message sheet
// and the disc request.
//
// The bridge (Installer/Source/Bridge/Bridge.h) is the installer's way to the interface, and it is
// built on the runtime, so the runtime cannot call it: it calls these hooks, which the bridge
// connects to its own functions as soon as a front end is set or first needed. The connection is one
// process-wide pointer; a call before it is made is a fault of the program and stops it.
#pragma once

#include <string>

#include "Installer/Source/Runtime/OpResult.h"

namespace Tarnwick {
struct REvent;
}

// A function run on another thread or on the main thread; its int result is dropped.
typedef int (*InstallerThreadFunction)(void* argument);

// Each call does what the bridge's function of the same name with "Installer" before it does.
class InstallerInterfaceHooks {
public:
    virtual ~InstallerInterfaceHooks();

    virtual void CallOnMainThread(InstallerThreadFunction fn, void* arg, bool wait) = 0;
    virtual void CallOnMainThreadLatest(const void* key, InstallerThreadFunction fn, void* arg,
                                        int intervalMilliseconds) = 0;
    virtual void ProgressSheetShow(const char* htmlPath) = 0;
    virtual void ProgressSheetUpdateBar(float fraction) = 0;
    virtual void ProgressSheetSetMessage(const char* text) = 0;
    virtual void ProgressSheetWaitForOK(Tarnwick::REvent* event) = 0;
    virtual void ProgressSheetDisableStop() = 0;
    virtual void ProgressSheetHide() = 0;
    virtual int DoErrorSheet(const MessageList* list, const char* heading, const char* button1,
                             const char* button2) = 0;
    virtual std::string FindCD(const char* volumeName, const char* requiredFile) = 0;
    virtual std::string RequestCD(const char* volumeName, const char* requiredFile, const char* displayTitle) = 0;
};

// Connects the hooks every runtime call to the interface goes to; they must live as long as the
// process. Any thread.
void InstallerSetInterfaceHooks(InstallerInterfaceHooks* hooks);

// The connected hooks.
InstallerInterfaceHooks& InstallerInterface();
