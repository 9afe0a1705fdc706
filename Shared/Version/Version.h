// Four-part versions (1.2.3.4) of application bundles: read from a bundle's Contents/Info.plist,
// parsed from text, printed and compared.
//
// A version holds four signed 32-bit parts, most significant first. A part of -1 marks the invalid
// version; a version is valid when all four parts are 0 or more. Failed readings give the invalid
// version (all four parts -1).
#pragma once

#include <cstdint>
#include <string>

class Version {
public:
    static constexpr int32_t k_invalidValue = -1;

    // The invalid version.
    Version();

    // The number of parts: 4.
    static constexpr int32_t Size() { return 4; }

    // Sets every part to clearTo, which must be 0 or more, or k_invalidValue.
    void Clear(int32_t clearTo);
    // Takes the four parts; each must be at most INT_MAX.
    void SetValues(uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3);
    // The part at index (0 is the most significant); index must lie in 0..Size()-1.
    int32_t Get(int32_t index) const;
    bool IsValid() const;

    // -1, 0 or 1: the first part, from the most significant, in which a and b differ decides,
    // compared as signed numbers.
    static int32_t Compare(const Version& a, const Version& b);
    bool operator>(const Version& other) const { return Compare(*this, other) == 1; }
    bool operator<(const Version& other) const { return Compare(*this, other) == -1; }

    void CopyFrom(const Version& other);

    // The four parts printed with "%d", joined with "." ("-1.-1.-1.-1" for the invalid version).
    std::string ToString() const;

    // The version read as "%d.%d.%d.%d". A null or empty text, fewer than four numbers, or a
    // negative part gives the invalid version. Whatever follows the fourth number is ignored.
    static Version Parse(const char* text);

    // Reads the version of the application bundle at path ("\" or "/" separators): the
    // "TarnwickFileVersion" string of its Info.plist when it holds four dotted numbers, else its
    // "CFBundleVersion" when that starts with a number (parts that are not there read as 0, so
    // "1.2" gives 1.2.0.0). The four values are set to 0 first. False when neither reads.
    static bool ReadBundleVersion(const char* path, int32_t values[4]);
    // Both read the bundle version as ReadBundleVersion does; path must not be null.
    static bool GetFileVersion(const char* path, int32_t values[4]);
    static bool GetProductVersion(const char* path, int32_t values[4]);
    // The bundle's version, or the invalid version and false when it cannot be read or one of its
    // parts is negative.
    static bool LoadFromBundle(const char* path, Version* out);

    // The one invalid version that failed readings hand out.
    static const Version& Invalid();

private:
    int32_t values[4];
};
