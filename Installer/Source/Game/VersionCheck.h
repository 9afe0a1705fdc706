// The version checks of patch.cmd: FileVersionLessThan, FileVersionEqualTo, ...
//
// The argument of a version keyword names an application bundle of the installed game, the
// expected version and a mask:
//
//     "$(InstallPath)\Emberfall.app" 1.12.0.0 255.255.0.0
//     Emberfall.app 1.12.0.0 255.255.0.0
//
// The path is relative to the install folder (a leading "$(InstallPath)\" is dropped) and may be
// quoted to hold blanks. Each part of the two versions is a number in C notation (0x10 is 16,
// 010 is 8). The bundle's version is masked part by part and then compared with the expected one.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"

// Reads the version of the bundle at the path (Version::GetFileVersion, Version::GetProductVersion).
typedef bool (*VersionReader)(const char* path, int32_t values[4]);
// Judges the actual (masked) version against the expected one; the path is the bundle's path
// relative to the install folder, for the message.
typedef OpResult (*VersionComparator)(const std::string& relativePath, const uint32_t actual[4],
                                      const uint32_t expected[4]);

// The path without a leading "$(InstallPath)\", as patch.cmd writes a path inside the game folder
// (the prefix is matched as written, case and all).
std::string WithoutInstallPathPrefix(const std::string& path);

// Reads, masks and compares. On the way it sets InstalledVersionText to the masked version, even
// when the comparison then fails; a failed read leaves it as it was.
OpResult CompareVersion(const std::string& installFolder, const std::string& argument, VersionReader reader,
                        VersionComparator comparator);

// The comparators: success (code 0, no message) when actual is below, equal to, or different from
// expected, the parts compared as unsigned numbers from the most significant; otherwise code 3
// with a message naming the bundle and both versions.
OpResult VersionLessThan(const std::string& relativePath, const uint32_t actual[4], const uint32_t expected[4]);
OpResult VersionEqualTo(const std::string& relativePath, const uint32_t actual[4], const uint32_t expected[4]);
OpResult VersionNotEqualTo(const std::string& relativePath, const uint32_t actual[4], const uint32_t expected[4]);
