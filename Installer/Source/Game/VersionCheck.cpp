/*
 * Checks an installed bundle's version against a script argument. CompareVersion splits the
 * argument into a path, an expected version and a mask, confines the path to the install folder,
 * and only then calls the reader. The masked result goes to the comparator passed in, which
 * decides between success and an error message. The comparators share CompareParts, so they agree
 * on ordering.
 */
#include "Installer/Source/Game/VersionCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Installer/Source/Engine/ScriptPaths.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Runtime/InstallerStrings.h"

namespace {

// -1, 0 or 1: the first differing part, from the most significant, decides.
int CompareParts(const uint32_t a[4], const uint32_t b[4])
{
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Base 0 lets the text's own prefix choose the base; text without a leading number gives 0.
uint32_t ReadPart(const char* text) { return uint32_t(std::strtoul(text, nullptr, 0)); }

}  // namespace

std::string WithoutInstallPathPrefix(const std::string& path)
{
    static const char kPrefix[] = "$(InstallPath)\\";
    // sizeof counts the terminating NUL, hence the - 1. A path shorter than the prefix compares
    // unequal and comes back unchanged.
    if (path.compare(0, sizeof kPrefix - 1, kPrefix) == 0) return path.substr(sizeof kPrefix - 1);
    return path;
}

OpResult CompareVersion(const std::string& installFolder, const std::string& argument, VersionReader reader,
                        VersionComparator comparator)
{
    // The scan widths below, 255 and 31, leave one byte in these buffers for the terminator.
    char path[256];
    char parts[8][32];
    const char* text = argument.c_str();
    int fields;
    // A quoted path runs to the closing quote, an unquoted one to the first blank. An empty quoted
    // path matches nothing, so the scan stops with too few fields.
    if (text[0] == '"') {
        fields = std::sscanf(text + 1, "%255[^\"]\" %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", path,
                             parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]);
    } else {
        fields = std::sscanf(text, "%255s %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", path, parts[0],
                             parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]);
    }
    // One path, four expected parts and four mask parts must all be present.
    if (fields != 9)
        return OpResult(kResultError,
                        LocalizedFormat("Unrecognized version parameters: \"%s\". {ContactTechSupport}", argument));

    const std::string relative = WithoutInstallPathPrefix(path);
    // The bundle read is one of the installed game's: the path may not lead out of its folder.
    const std::string folder = EnsureTrailingChar(installFolder, '\\');
    const OpResult checked = CheckScriptPath(folder, relative, false, "CompareVersion");
    if (checked.code >= kResultError) return checked;
    const std::string fullPath = folder + relative;

    int32_t read[4];
    if (!reader(fullPath.c_str(), read))
        return OpResult(kResultError, LocalizedFormat("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                                      ToNativePath(fullPath)));

    uint32_t actual[4];
    uint32_t expected[4];
    for (int i = 0; i < 4; ++i) {
        actual[i] = uint32_t(read[i]) & ReadPart(parts[4 + i]);
        expected[i] = ReadPart(parts[i]);
    }
    InstalledVersionText = PlainFormat("%d.%d.%d.%d", actual[0], actual[1], actual[2], actual[3]);
    return comparator(relative, actual, expected);
}

OpResult VersionLessThan(const std::string& relativePath, const uint32_t actual[4], const uint32_t expected[4])
{
    if (CompareParts(actual, expected) < 0) return OpResult();
    return OpResult(kResultError, LocalizedFormat("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}",
                                                  relativePath, expected[0], expected[1], expected[2], expected[3],
                                                  actual[0], actual[1], actual[2], actual[3]));
}

OpResult VersionEqualTo(const std::string& relativePath, const uint32_t actual[4], const uint32_t expected[4])
{
    const int order = CompareParts(actual, expected);
    if (order == 0) return OpResult();
    // The sign of the order picks the wording: negative means the installed version is older.
    const char* format = order < 0 ? "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}"
                                   : "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}";
    return OpResult(kResultError, LocalizedFormat(format, relativePath, expected[0], expected[1], expected[2],
                                                  expected[3], actual[0], actual[1], actual[2], actual[3]));
}

OpResult VersionNotEqualTo(const std::string& relativePath, const uint32_t actual[4], const uint32_t expected[4])
{
    if (CompareParts(actual, expected) != 0) return OpResult();
    // Both versions are equal here, so the message needs just one.
    return OpResult(kResultError, LocalizedFormat("{%sNotExpectingVersion%d.%d.%d.%d}", relativePath, actual[0],
                                                  actual[1], actual[2], actual[3]));
}
