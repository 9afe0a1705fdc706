#include "Installer/Source/App/Bridge/Bridge.h"

// Disc detection is not built yet: no mounted disc is ever reported, so every caller that needs a
// disc goes on to the disc request, where the user can only cancel. This function is the one place
// the detection will answer from.
std::string InstallerFindCD(const char* volumeName, const char* requiredFile) {
    (void)volumeName;
    (void)requiredFile;
    return std::string();
}
