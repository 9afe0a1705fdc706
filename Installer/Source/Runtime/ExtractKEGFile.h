// Copying a folder of an archive onto the disk, and opening the archive of the installer's own data.
//
// The installer unpacks what it shows or reads from disk (localized texts, sounds, the licence, the
// release notes) into the temporary data folder, turning Ogg sounds into WAV files on the way
// ("Click.OGG" becomes "Click.wav"). Names stored in an archive are outside input: one that would
// leave the folder it is unpacked into (an empty, "." or ".." component, a leading separator, a drive
// or colon form, a control byte) is refused, and no symbolic link in that folder is ever followed.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/OpResult.h"

// Where ExtractKEGFile takes the files from.
enum ExtractSourceMode : uint32_t {
    kExtractFromArchive = 0,        // the archive the caller names (start-up: the internal archive)
    kExtractFromInstallerData = 1,  // the installer data archive (OpenInstallerDataArchive)
};

// Opens the archive of the installer's data at priority 2000: the internal archive, unless the
// product data's "MacOS_InstallerData" (display title:volume name:file) names a file beside the
// bootstrap bundle or on a disc, which is asked for when it is not mounted. A cancelled disc request
// gives code 4 without a message.
OpResult OpenInstallerDataArchive(KEGArchive& out);

// Extracts every file below the archive folder prefix (such as "InstallCD\Unpack\") into the
// temporary data folder. From the installer data archive each prefix is extracted once per run: a
// request for a prefix extracted already is success at once. archive is the source in
// kExtractFromArchive and is not used otherwise. The extraction stops at the first file that fails;
// files written before it stay.
OpResult ExtractKEGFile(const std::string& prefix, uint32_t sourceMode, KFileArchiveHandle archive = nullptr);

// The extraction itself: every file below prefix in archive into destinationFolder (either form).
OpResult ExtractKEGFolder(KFileArchiveHandle archive, const std::string& prefix, const std::string& destinationFolder);
