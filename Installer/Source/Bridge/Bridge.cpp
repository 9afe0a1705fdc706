/*
 * Passes the installer's calls for an interface on to the front end in use, replacing most null
 * strings with empty ones on the way. The runtime reaches the same functions through a hooks
 * object, which is connected whenever a front end is set or first needed. Page and progress calls
 * must come on the main thread and go straight through, with answers arriving by callback or
 * event. The error sheet and the disc request instead post themselves to the main thread and hold
 * the caller until there is an answer. The system services at the end give fixed or simple
 * answers.
 */
#include "Installer/Source/Bridge/Bridge.h"

#include <atomic>

#include "Installer/Source/Bridge/Accelerator.h"
#include "Installer/Source/Bridge/FrontEnd.h"
#include "Installer/Source/Bridge/TerminalFrontEnd.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/DetachedThread.h"
#include "Platform/MainThread.h"
#include "Source/System/Debug/Debug.h"
#include "Source/System/Thread/Thread.h"

namespace {

// Atomic because the main thread and the threads that ask for error sheets or discs both read it.
// The object is not owned: replacing the pointer deletes nothing.
std::atomic<InstallerFrontEnd*> gFrontEnd{nullptr};

// A null path is treated as an empty one before the conversion.
std::string NativeForm(const char* path) { return ToNativePath(path != nullptr ? path : ""); }

// Checks the caller's thread but does not move the call: a worker has to go through
// InstallerCallOnMainThread first.
void AssertMainThread() { TARNWICK_ASSERT_TEXT(Platform::MainThread::IsCurrent(), "called off the main thread"); }

// The runtime's calls to the interface, answered by the functions below.
class BridgeInterfaceHooks final : public InstallerInterfaceHooks {
public:
    void CallOnMainThread(InstallerThreadFunction fn, void* arg, bool wait) override
    {
        InstallerCallOnMainThread(fn, arg, wait);
    }
    void CallOnMainThreadLatest(const void* key, InstallerThreadFunction fn, void* arg,
                                int intervalMilliseconds) override
    {
        InstallerCallOnMainThreadLatest(key, fn, arg, intervalMilliseconds);
    }
    void ProgressSheetShow(const char* htmlPath) override { InstallerProgressSheetShow(htmlPath); }
    void ProgressSheetUpdateBar(float fraction) override { InstallerProgressSheetUpdateBar(fraction); }
    void ProgressSheetSetMessage(const char* text) override { InstallerProgressSheetSetMessage(text); }
    void ProgressSheetWaitForOK(Tarnwick::REvent* event) override { InstallerProgressSheetWaitForOK(event); }
    void ProgressSheetDisableStop() override { InstallerProgressSheetDisableStop(); }
    void ProgressSheetHide() override { InstallerProgressSheetHide(); }
    int DoErrorSheet(const MessageList* list, const char* heading, const char* button1, const char* button2) override
    {
        return InstallerDoErrorSheet(list, heading, button1, button2);
    }
    std::string FindCD(const char* volumeName, const char* requiredFile) override
    {
        return InstallerFindCD(volumeName, requiredFile);
    }
    std::string RequestCD(const char* volumeName, const char* requiredFile, const char* displayTitle) override
    {
        return InstallerRequestCD(volumeName, requiredFile, displayTitle);
    }
};

// It keeps nothing, so one object for the life of the process serves every connection.
void ConnectRuntime()
{
    // A function's static object is made once, even when several threads arrive here together, so
    // connecting repeatedly hands over the same address.
    static BridgeInterfaceHooks hooks;
    InstallerSetInterfaceHooks(&hooks);
}

}  // namespace

void InstallerSetFrontEnd(InstallerFrontEnd* frontEnd)
{
    // The hooks are connected before the front end is published, so whoever sees the new pointer
    // also finds the runtime connected.
    ConnectRuntime();
    gFrontEnd = frontEnd;
}

// Gives the front end in use and never null: when none has been set, the terminal one is made and
// installed at the first request.
InstallerFrontEnd* InstallerGetFrontEnd()
{
    InstallerFrontEnd* frontEnd = gFrontEnd.load();
    if (frontEnd == nullptr) {
        // Kept for the life of the process, like the interface it stands in for.
        static TerminalFrontEnd* standard = new TerminalFrontEnd();
        ConnectRuntime();
        InstallerFrontEnd* expected = nullptr;
        // Installs the terminal front end only if the pointer is still null. If another thread has
        // set one since the first load, that one stays, and the load below returns it.
        gFrontEnd.compare_exchange_strong(expected, standard);
        frontEnd = gFrontEnd.load();
    }
    return frontEnd;
}

void InstallerCallOnMainThread(InstallerThreadFunction fn, void* arg, bool wait)
{
    // Only the two pointers are captured, so with wait false whatever arg points to must live
    // until fn has run. The result of fn is dropped.
    Platform::MainThread::Post([fn, arg] { (void)fn(arg); }, wait);
}

void InstallerCallOnMainThreadLatest(const void* key, InstallerThreadFunction fn, void* arg, int intervalMilliseconds)
{
    Platform::MainThread::PostLatest(
        key, [fn, arg] { (void)fn(arg); }, intervalMilliseconds);
}

void InstallerBeginThread(InstallerThreadFunction fn, void* arg)
{
    // The caller gets no handle to wait on and no result, so fn has to report its own end, and arg
    // must stay valid for as long as fn uses it. The pool is opened on the new thread and spans
    // the whole of fn.
    Platform::DetachNewThread([fn, arg] {
        Tarnwick::AutoreleasePoolScope pool;
        (void)fn(arg);
    });
}

// Shows an error and returns the user's answer, blocking the calling thread until it is there.
int InstallerDoErrorSheet(const MessageList* list, const char* heading, const char* button1, const char* button2)
{
    static const MessageList kNoMessages;
    InstallerFrontEnd* frontEnd = InstallerGetFrontEnd();
    // A null button2 is passed on as null, unlike the other texts, so the front end can tell a
    // missing button from an empty title.
    const InstallerFrontEnd::MessageSheet sheet{list != nullptr ? list : &kNoMessages,
                                                heading != nullptr ? heading : "", button1 != nullptr ? button1 : "",
                                                button2};
    // The sheet lives on this stack and is captured by reference, which works because the post
    // waits for the call to finish and this function stays until the answer has come.
    Platform::MainThread::Post([frontEnd, &sheet] { frontEnd->DoErrorSheet(sheet); }, true);
    // A second wait, because DoErrorSheet may return as soon as the sheet is up. The result is
    // read only after it.
    frontEnd->BlockUntilErrorSheetCompletes();
    return frontEnd->GetErrorResult();
}

std::string InstallerRequestCD(const char* volumeName, const char* requiredFile, const char* displayTitle)
{
    InstallerFrontEnd* frontEnd = InstallerGetFrontEnd();
    const InstallerFrontEnd::DiscRequest request{volumeName != nullptr ? volumeName : "",
                                                 requiredFile != nullptr ? requiredFile : "",
                                                 displayTitle != nullptr ? displayTitle : ""};
    // The same two steps as for the error sheet: the dialog is started on the main thread with the
    // request held on this stack, then this thread waits for the response.
    Platform::MainThread::Post([frontEnd, &request] { frontEnd->DoCDRequestDialog(request); }, true);
    return frontEnd->BlockUntilCDRequestCompletesAndGetResponse();
}

void InstallerDoPathSheet(const char* baseLocation, const char* productName, const char* appendPath,
                          uint64_t installationSize, bool canCreateDesktopShortcut, bool mustInstallInExistingFolder,
                          InstallerPathCallback callback)
{
    (void)canCreateDesktopShortcut;
    (void)mustInstallInExistingFolder;
    AssertMainThread();
    // The converted strings are temporaries that end with this call, so a front end must copy what
    // it keeps, as the window does with both paths.
    InstallerGetFrontEnd()->DoPathSheet(NativeForm(baseLocation).c_str(), productName != nullptr ? productName : "",
                                        NativeForm(appendPath).c_str(), installationSize, callback);
}

void InstallerDoRtfSheet(const char* htmlPath, const char* title, const char* button1, const char* button2,
                         InstallerButtonCallback callback, bool scrollToEnd)
{
    (void)title;
    AssertMainThread();
    // The button titles lose their "&" mark here, and a null title becomes empty, so the front end
    // gets plain text.
    InstallerGetFrontEnd()->DoRtfSheet(NativeForm(htmlPath).c_str(), StripAccelerator(button1).c_str(),
                                       StripAccelerator(button2).c_str(), callback, scrollToEnd);
}

void InstallerProgressSheetShow(const char* htmlPath)
{
    AssertMainThread();
    // Passed on without NativeForm, unlike the licence path; the window's front end converts it
    // itself. An empty path stands for no release notes.
    InstallerGetFrontEnd()->ProgressSheetShow(htmlPath != nullptr ? htmlPath : "");
}

void InstallerProgressSheetUpdateBar(float fraction)
{
    AssertMainThread();
    InstallerGetFrontEnd()->ProgressSheetUpdateBar(fraction);
}

void InstallerProgressSheetSetMessage(const char* text)
{
    AssertMainThread();
    InstallerGetFrontEnd()->ProgressSheetSetMessage(text != nullptr ? text : "");
}

void InstallerProgressSheetWaitForOK(Tarnwick::REvent* event)
{
    AssertMainThread();
    // Returns as soon as the front end has taken the event; waiting on it is the caller's part, on
    // another thread, since the main thread has to handle the button.
    InstallerGetFrontEnd()->ProgressSheetWaitForOK(event);
}

void InstallerProgressSheetDisableStop()
{
    AssertMainThread();
    InstallerGetFrontEnd()->ProgressSheetDisableStop();
}

void InstallerProgressSheetHide()
{
    AssertMainThread();
    InstallerGetFrontEnd()->ProgressSheetHide();
}

void InstallerQuit()
{
    AssertMainThread();
    InstallerGetFrontEnd()->Terminate();
}

bool InstallerIsAdmin() { return true; }

void InstallerPromptForRestart(const char* message) { (void)message; }

OpResult InstallerInstallDirectX(uint32_t minimumVersionHigh, uint32_t minimumVersionLow, const char* versionString,
                                 bool* restartRequired)
{
    (void)minimumVersionHigh;
    (void)minimumVersionLow;
    (void)versionString;
    (void)restartRequired;
    // Nothing is installed, and restartRequired keeps the value the caller gave it.
    return OpResult();
}

OpResult InstallerCreateAddRemoveProgramsEntry(const char* productName, const char* iconPath,
                                               const char* uninstallerPath)
{
    (void)productName;
    (void)iconPath;
    (void)uninstallerPath;
    return OpResult();
}

// Both start menu folders are the install folder itself, so whatever is meant for the menu lands
// beside the product.
std::string InstallerGetStartMenuFolder() { return GetInstallerState().installFolder; }

std::string InstallerGetUserStartMenuFolder() { return GetInstallerState().installFolder; }

std::string InstallerGetShortcutFileName(const char* shortcutName)
{
    // The name comes back unchanged, with no extension added; null gives an empty name.
    return std::string(shortcutName != nullptr ? shortcutName : "");
}

bool IsDesktopSearchRunning() { return false; }

void PlaySoundFile(const char* path) { (void)path; }

void PlatformShutdownHook() {}
