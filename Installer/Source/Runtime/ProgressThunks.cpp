// The install thread's way to the progress sheet: each thunk posts one call of the interface to the
// main thread. Calls that do not wait hand the main thread a heap copy of their argument, which the
// called function frees.
#include "Installer/Source/Runtime/InstallerInterfaceHooks.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Source/System/Thread/Thread.h"

namespace {

int UpdateBar(void* argument)
{
    const float* position = static_cast<const float*>(argument);
    InstallerInterface().ProgressSheetUpdateBar(*position);
    delete position;
    return 0;
}

int SetMessage(void* argument)
{
    const std::string* text = static_cast<const std::string*>(argument);
    InstallerInterface().ProgressSheetSetMessage(text->c_str());
    delete text;
    return 0;
}

int DisableStop(void*)
{
    InstallerInterface().ProgressSheetDisableStop();
    return 0;
}

int Hide(void*)
{
    InstallerInterface().ProgressSheetHide();
    return 0;
}

// Posted with waiting: the caller's text outlives the call.
int Show(void* argument)
{
    InstallerInterface().ProgressSheetShow(static_cast<const std::string*>(argument)->c_str());
    return 0;
}

int WaitForOK(void* argument)
{
    InstallerInterface().ProgressSheetWaitForOK(static_cast<Tarnwick::REvent*>(argument));
    return 0;
}

}  // namespace

void ProgressUpdateBar(float position)
{
    InstallerInterface().CallOnMainThread(&UpdateBar, new float(position), false);
}

void ProgressSetMessage(const std::string& text)
{
    InstallerInterface().CallOnMainThread(&SetMessage, new std::string(text), false);
}

void ProgressDisableStop() { InstallerInterface().CallOnMainThread(&DisableStop, nullptr, false); }

void ProgressHide() { InstallerInterface().CallOnMainThread(&Hide, nullptr, true); }

void ProgressShow(const std::string& htmlPath)
{
    std::string path = htmlPath;
    InstallerInterface().CallOnMainThread(&Show, &path, true);
}

// The sheet signals the event when the user presses OK; without an event there is nothing to wait
// for, and the sheet is left as it is.
void ProgressWaitForOK()
{
    Tarnwick::REvent event;
    if (!Tarnwick::REvent::Create(&event)) return;
    InstallerInterface().CallOnMainThread(&WaitForOK, &event, false);
    Tarnwick::REvent::Wait(&event);
    Tarnwick::REvent::Destroy(&event);
}
