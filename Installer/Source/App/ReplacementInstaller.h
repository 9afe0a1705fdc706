// A newer updater stored on this machine, and its download.
//
// At start-up the updater hands over to the newest stored updater of its product type when that one
// is newer than itself; otherwise a background thread asks the product's replacement address for the
// location of the newest updater, downloads its archive, unpacks it by the archive's prepatch.lst and
// stores it by version for the next start. Nothing of this is shown to the user: a failure leaves
// the running copy to do the work.
//
// Downloaded code is never run unchecked: the archive's strong signature is checked before anything
// is unpacked from it, the archive is kept beside the stored updater, and before a stored updater is
// launched its archive's signature is checked again and every file of the stored bundle must be the
// archive's own bytes.
#pragma once

#include <cstdint>
#include <string>

#include "Shared/Version/Version.h"
#include "Source/System/Process/Process.h"

// The outcome of running an archive's prepatch.lst.
struct PrepatchResult {
    enum Code : int32_t {
        kRunning = 0,    // never returned
        kDone = 1,       // every line done
        kNotOpened = 3,  // the archive does not open
        kNotSigned = 4,  // the archive has no valid strong signature
        kNoList = 5,     // the archive holds no prepatch.lst
        kExecuteFailed = 7,
        kExtractFailed = 8,
        kDeleteFailed = 9,
    };
    int32_t code = kRunning;
    std::string archivePath;
    std::string folder;  // the archive's folder, ending in "/"
    std::string detail;  // the archive or file the failure concerns
    uint32_t flags = 0;
};

// Lines of prepatch.lst that RunPrepatchList skips.
enum PrepatchFlags : uint32_t {
    kPrepatchSkipExtract = 1,
    kPrepatchSkipDelete = 2,
    kPrepatchSkipExecute = 4,
};

// The name of the list inside a replacement archive, and of the archive kept beside the updater it
// unpacked.
extern const char kPrepatchListName[];
extern const char kReplacementArchiveName[];
// The stored updater's bundle name inside its version folder.
extern const char kReplacementBundleName[];

// The running updater's version: its bundle's; the invalid version when it was not started from a
// bundle that names one.
Version GetRunningUpdaterVersion();

// True when a stored newer updater was launched with this process's arguments; start-up then ends.
bool LaunchReplacementInstaller();

// Starts DownloadReplacementInstaller on a detached thread and returns at once.
void StartReplacementDownload();

// The thread's body: fetch the address, download, unpack, store. True when a new updater was stored.
// One download runs at a time; none starts once StopReplacementDownload was called.
bool DownloadReplacementInstaller();

// For the quit: stops a download that runs (its transfer ends, what it made is removed) and waits a
// few seconds at most for it to end; no download starts after this.
void StopReplacementDownload();

// The product's replacement text (the address of the newest updater's archive), fetched once per
// process; later calls give the stored text. Empty when the product names no address or the fetch
// failed.
std::string FetchReplacementText();

// Runs the lines of the archive's prepatch.lst ("extract <name>", "delete <name>", "execute <name>",
// each ended by CR LF; names relative to the archive's folder) unless the flags skip their kind.
PrepatchResult RunPrepatchList(const std::string& archivePath, uint32_t flags);

// "<shared user data>/Tarnwick/InstallerReplacements/<product type>"; empty when the type is not a
// plain name or the folder is not known.
std::string GetReplacementsFolder(const std::string& productType);

// The Installer.app of the greatest version folder under the product type's replacements folder,
// or empty.
std::string FindNewestReplacement(const std::string& productType);

// Whether the stored updater in that version folder is still what its signed archive unpacked.
bool VerifyStoredReplacement(const std::string& versionFolder);

// This process's arguments for the launched copy, without the program, each as it was given.
Tarnwick::System::ArgumentVector BuildRelaunchArguments();
