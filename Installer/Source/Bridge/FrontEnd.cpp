/*
 * Supplies the defaults a front end may override and the locking by which a calling thread waits
 * for a dialog's answer. Opening a dialog takes its lock, and closing it stores the answer and
 * releases the lock. The blocking calls wait by taking the same lock.
 */
#include "Installer/Source/Bridge/FrontEnd.h"

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/MainThread.h"
#include "Source/System/Debug/Debug.h"

InstallerFrontEnd::InstallerFrontEnd() {}

InstallerFrontEnd::~InstallerFrontEnd() {}

void InstallerFrontEnd::RunMainLoop() { Platform::MainThread::Run(); }

void InstallerFrontEnd::Terminate() { Platform::MainThread::Stop(); }

void InstallerFrontEnd::Activate() {}

void InstallerFrontEnd::EndQuestion(bool installing) { (void)installing; }

void InstallerFrontEnd::OpenErrorSheet()
{
    // The lock is recursive and would let the main thread in a second time, so it is this flag
    // that exposes a sheet opened twice.
    TARNWICK_ASSERT(!errorSheetOpen_);
    errorSheetLock_.lock();
    errorSheetOpen_ = true;
}

void InstallerFrontEnd::CloseErrorSheet(int button)
{
    TARNWICK_ASSERT(errorSheetOpen_);
    TARNWICK_ASSERT(button == 1 || button == 2);
    // The answer is stored before the unlock, so a thread released by it reads the new button. The
    // unlock must come from the thread that opened the sheet, as the mutex requires.
    errorResult_ = button;
    errorSheetOpen_ = false;
    errorSheetLock_.unlock();
}

void InstallerFrontEnd::OpenCDRequest()
{
    TARNWICK_ASSERT(!cdRequestOpen_);
    discAnswer_.clear();
    cdRequestDialogLock_.lock();
    cdRequestOpen_ = true;
}

void InstallerFrontEnd::CloseCDRequest(const std::string& discRoot)
{
    TARNWICK_ASSERT(cdRequestOpen_);
    discAnswer_ = discRoot;
    cdRequestOpen_ = false;
    cdRequestDialogLock_.unlock();
}

void InstallerFrontEnd::BlockUntilErrorSheetCompletes() { std::lock_guard<std::recursive_mutex> held(errorSheetLock_); }

int InstallerFrontEnd::GetErrorResult() const { return errorResult_; }

std::string InstallerFrontEnd::BlockUntilCDRequestCompletesAndGetResponse()
{
    std::lock_guard<std::recursive_mutex> held(cdRequestDialogLock_);
    // The returned copy is made before the guard releases the lock.
    return discAnswer_;
}

InstallerFrontEnd::MessageKind InstallerFrontEnd::KindOfCode(int32_t code)
{
    // Warning is tested first, so its place relative to kResultError does not matter. A cancel is
    // shown as a plain message even if its code lies in the error range.
    if (code == kResultWarning) {
        return MessageKind::Warning;
    }
    if (code >= kResultError && code != kResultCanceled) {
        return MessageKind::Error;
    }
    return MessageKind::Message;
}

std::string InstallerFrontEnd::InstallPath(const std::string& chosenFolder, const std::string& appendedPath)
{
    const std::string folder = EnsureTrailingChar(ToInternalPath(chosenFolder), '\\');
    return EnsureTrailingChar(folder + ToInternalPath(appendedPath), '\\');
}
