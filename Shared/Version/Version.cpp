#include "Shared/Version/Version.h"

#include "Source/System/Debug/Debug.h"
#include "Source/System/Process/Process.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Reads up to four numbers separated by "." the way "%d.%d.%d.%d" does: blanks before each number
// are skipped, a sign is allowed, a literal "." must stand between two numbers, and reading stops
// at the first thing that does not fit. A number outside the range of int stops the reading as
// well, where the C library would hand back some other number. Returns how many were read.
int ScanDottedNumbers(const char* text, int32_t values[4])
{
    const char* p = text;
    for (int count = 0; count < 4; ++count) {
        if (count > 0) {
            if (*p != '.') return count;
            ++p;
        }
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        if (!std::isdigit(static_cast<unsigned char>(*p))) return count;
        int64_t value = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            value = value * 10 + (*p - '0');
            if (value > int64_t(INT_MAX) + 1) return count;
            ++p;
        }
        if (negative) value = -value;
        if (value > INT_MAX) return count;
        values[count] = int32_t(value);
    }
    return 4;
}

}  // namespace

Version::Version() { Clear(k_invalidValue); }

void Version::Clear(int32_t clearTo)
{
    TARNWICK_ASSERT(clearTo >= 0 || clearTo == k_invalidValue);
    for (int32_t& value : values) value = clearTo;
}

void Version::SetValues(uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3)
{
    // Named as the member is, so that a failed check reads "values[i] <= INT_MAX".
    const uint32_t values[4] = {v0, v1, v2, v3};
    for (int i = 0; i < 4; ++i) {
        TARNWICK_ASSERT(values[i] <= INT_MAX);
        this->values[i] = int32_t(values[i]);
    }
}

int32_t Version::Get(int32_t index) const
{
    TARNWICK_ASSERT(index >= 0);
    TARNWICK_ASSERT(index < Size());
    return values[index];
}

bool Version::IsValid() const
{
    for (int32_t value : values) {
        if (value < 0) return false;
    }
    return true;
}

int32_t Version::Compare(const Version& a, const Version& b)
{
    for (int i = 0; i < Size(); ++i) {
        if (a.values[i] != b.values[i]) return a.values[i] > b.values[i] ? 1 : -1;
    }
    return 0;
}

void Version::CopyFrom(const Version& other)
{
    for (int i = 0; i < Size(); ++i) values[i] = other.values[i];
}

std::string Version::ToString() const
{
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", values[0], values[1], values[2], values[3]);
    return text;
}

Version Version::Parse(const char* text)
{
    Version version;
    int32_t parts[4];
    if (text == nullptr || text[0] == 0 || ScanDottedNumbers(text, parts) != 4) return version;
    for (int32_t part : parts) {
        if (part < 0) return version;
    }
    for (int i = 0; i < 4; ++i) version.values[i] = parts[i];
    return version;
}

bool Version::ReadBundleVersion(const char* path, int32_t values[4])
{
    for (int i = 0; i < 4; ++i) values[i] = 0;
    if (path == nullptr || path[0] == 0) return false;
    std::string bundle(path);
    for (char& c : bundle) {
        if (c == '\\') c = '/';
    }
    char text[256];
    if (Tarnwick::System::LoadBundleInfoString(bundle.c_str(), "TarnwickFileVersion", text, sizeof text)) {
        int32_t parts[4];
        if (ScanDottedNumbers(text, parts) == 4) {
            for (int i = 0; i < 4; ++i) values[i] = parts[i];
            return true;
        }
    }
    if (Tarnwick::System::LoadBundleInfoString(bundle.c_str(), "CFBundleVersion", text, sizeof text)) {
        int32_t parts[4] = {0, 0, 0, 0};
        if (ScanDottedNumbers(text, parts) >= 1) {
            for (int i = 0; i < 4; ++i) values[i] = parts[i];
            return true;
        }
    }
    return false;
}

bool Version::GetFileVersion(const char* path, int32_t values[4])
{
    TARNWICK_ASSERT(path != NULL);
    return ReadBundleVersion(path, values);
}

bool Version::GetProductVersion(const char* path, int32_t values[4])
{
    TARNWICK_ASSERT(path != NULL);
    return ReadBundleVersion(path, values);
}

bool Version::LoadFromBundle(const char* path, Version* out)
{
    int32_t parts[4];
    bool read = GetFileVersion(path, parts);
    for (int32_t part : parts) {
        if (part < 0) read = false;
    }
    if (!read) {
        out->CopyFrom(Invalid());
        return false;
    }
    for (int i = 0; i < 4; ++i) out->values[i] = parts[i];
    return true;
}

const Version& Version::Invalid()
{
    // Made on first use, so that readings during the static initialisation of other files find it.
    static const Version invalidVersion;
    return invalidVersion;
}
