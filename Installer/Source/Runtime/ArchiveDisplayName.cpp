/*
 * Turns an archive handle into displayable text, with placeholders when no name is available.
 */
#include "Installer/Source/Runtime/InstallerStrings.h"

std::string GetArchiveDisplayName(KFileArchiveHandle archive)
{
    if (archive == nullptr) return "<any>";
    char name[1024];
    if (!KFileGetArchiveName(archive, name, sizeof name) || name[0] == '\0') return "<unknown>";
    return name;
}
