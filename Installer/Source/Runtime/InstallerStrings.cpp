/*
 * Turns text into the escaped, encoded and localized forms the installer writes, and answers
 * questions about paths and disk space. The path checks build on one another: text is brought to
 * native form, made absolute or walked up to a folder that exists, and only then compared or
 * measured. Nothing here keeps state between calls, but results for paths depend on the disk and
 * its links at that moment.
 */
#include "Installer/Source/Runtime/InstallerStrings.h"

#include <cctype>
#include <climits>
#include <vector>

#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

using Tarnwick::String::IsSeparator;
using Tarnwick::String::LowerASCII;

// The first components of the folders an install must never write into, matched ignoring case (the
// file layer finds "/USR" as "/usr"). "lib" stands for every top-level folder whose name begins so.
const char* const kSystemComponents[] = {"System", "bin", "boot", "dev", "etc", "proc", "run", "sbin", "sys", "usr"};

// Whether an absolute path with "/" separators starts in one of the system's own folders.
bool StartsInSystemComponent(const std::string& path)
{
    if (path.empty() || path[0] != '/') return false;
    std::size_t end = path.find('/', 1);
    // For "/usr/share" the second separator is at 4, so three characters from 1 give "usr". For
    // "/" the component is empty and matches nothing.
    const std::string first = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (Tarnwick::String::EqualNI(first.c_str(), "lib", 3)) return true;
    for (const char* component : kSystemComponents) {
        if (Tarnwick::String::EqualI(first.c_str(), component)) return true;
    }
    return false;
}

}  // namespace

std::string AbsoluteNativePath(const std::string& nativePath, bool resolveLinks)
{
    // The result can be longer than the input, since a relative path gains its leading folders and
    // a resolved link may expand, hence the room beyond the text's own size.
    std::vector<char> buffer(nativePath.size() + 2 * PATH_MAX + 2);
    if (!Tarnwick::File::MakeAbsolutePath(nativePath.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                          resolveLinks ? 1 : 0))
        return std::string();
    return buffer.data();
}

void AppendXMLEscaped(std::string& out, const std::string& text)
{
    // Names and paths seldom hold a byte to escape: the runs between such bytes go in whole.
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char* entity = nullptr;
        switch (data[i]) {
        case '"': entity = "&quot;"; break;
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        // This continues the for loop, so an ordinary byte skips the flush below and stays in the
        // current run.
        default: continue;
        }
        // For "a&b" the flush at index 1 writes "a", then "&amp;", and the run restarts at 2; the
        // append after the loop writes "b".
        out.append(data + run, i - run);
        out += entity;
        run = i + 1;
    }
    out.append(data + run, size - run);
}

std::string XMLEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    AppendXMLEscaped(out, text);
    return out;
}

// Encoding is not idempotent: "%" is itself encoded, so "a b" gives "a%20b" and a second pass
// gives "a%2520b". Pass only text that is not yet encoded.
std::string URLEncode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and index before the digit
        // table; as unsigned, 0xC3 gives "c3".
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool reserved = c == '%' || c == '<' || c == '>' || c == '{' || c == '}' || c == '"';
        if (byte < 0x21 || byte > 0x7F || reserved) {
            out += '%';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string HexEncode(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
    }
    return out;
}

// An empty field and a missing one look the same to the caller: index 1 of "a//b" and index 5 both
// give an empty text.
std::string GetField(const std::string& text, char separator, uint32_t index)
{
    std::size_t start = 0;
    for (uint32_t i = 0; i < index; ++i) {
        const std::size_t next = text.find(separator, start);
        if (next == std::string::npos) return std::string();
        start = next + 1;
    }
    const std::size_t end = text.find(separator, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string EnsureTrailingChar(const std::string& text, char c)
{
    if (!text.empty() && text.back() == c) return text;
    return text + c;
}

std::string ToUpper(const std::string& text)
{
    std::string out(text);
    // toupper is defined only for unsigned char values and EOF, so a negative char must be
    // converted first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string ReplaceChar(const std::string& text, char from, char to)
{
    std::string out(text);
    for (char& c : out) {
        if (c == from) c = to;
    }
    return out;
}

std::string ToInternalPath(const std::string& path) { return Tarnwick::Path::ToBackslashes(path); }

std::string ToNativePath(const std::string& path) { return Tarnwick::Path::ToForwardSlashes(path); }

// A path made only of separators comes back empty, so "/" loses its meaning as the root here.
std::string StripTrailingSeparators(const std::string& path)
{
    std::size_t end = path.size();
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

std::string FolderOfPath(const std::string& path) { return ToInternalPath(Tarnwick::Path::FolderOf(path)); }

// With only "/opt" existing, "/opt/games/new" tries "/opt/games/", then returns "/opt/". Parents
// keep their separator, while a path that exists itself is returned exactly as given.
std::string NearestExistingFolder(const std::string& nativePath)
{
    if (Tarnwick::File::DirectoryExists(nativePath.c_str())) return nativePath;
    const std::size_t root = Tarnwick::File::GetRootLength(nativePath.c_str());
    std::size_t end = nativePath.size();
    for (;;) {
        // Each parent is the text before the last separator that the previous candidate did not end in.
        while (end > 0 && IsSeparator(nativePath[end - 1])) --end;
        const std::size_t separator = nativePath.find_last_of("/\\", end == 0 ? 0 : end - 1);
        // Stops the climb at the root, which is returned without being tested for existence. A
        // path with a root length of 0 can therefore give an empty text.
        if (end == 0 || separator == std::string::npos || separator + 1 <= root) return nativePath.substr(0, root);
        const std::string parent = nativePath.substr(0, separator + 1);
        if (Tarnwick::File::DirectoryExists(parent.c_str())) return parent;
        end = separator;
    }
}

bool IsPathUnder(const std::string& path, const std::string& folder, bool strict)
{
    if (folder.empty()) return false;
    std::string prefix = folder;
    // The closing separator keeps "\Games2" from counting as under "\Games". It also means that
    // "\Games" without a separator is not under itself, while "\Games\" is unless strict is set.
    if (!IsSeparator(prefix.back())) prefix += '\\';
    if (path.size() < prefix.size() || (strict && path.size() <= prefix.size())) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = path[i];
        const char b = prefix[i];
        if (IsSeparator(a) && IsSeparator(b)) continue;
        if (LowerASCII(a) != LowerASCII(b)) return false;
    }
    return true;
}

bool IsInSystemFolder(const std::string& path)
{
    // This text comparison misses a bare "\System", which is shorter than the prefix; the
    // component checks below catch it.
    if (IsPathUnder(path, InstallerGetSystemFolder(), false)) return true;
    if (path.empty()) return false;
    const std::string native = ToNativePath(path);
    // Both forms are needed: "/opt/../usr/x" shows itself once collapsed, while a link in "/opt"
    // that leads to "/usr" shows only when resolved.
    return StartsInSystemComponent(AbsoluteNativePath(native, false)) ||
           StartsInSystemComponent(AbsoluteNativePath(native, true));
}

std::string GetVolumeRoot(const std::string& nativePath)
{
    if (!Tarnwick::File::IsAbsolutePath(nativePath.c_str())) return "<unknown>";
    // A volume name that ends the path has its root counted through the end.
    const uint32_t root = Tarnwick::File::GetRootLength(nativePath.c_str());
    if (root == 0) return "<unknown>";
    return EnsureTrailingChar(ToNativePath(nativePath.substr(0, root)), '/');
}

std::string FormatSize(uint64_t bytes, bool dashForZero)
{
    if (dashForZero && bytes == 0) return "--";
    constexpr uint64_t kMiB = 1048576;
    constexpr uint64_t kGiB = 1073741824;
    // 1572864 bytes are formatted as 1.5 in MiB and 1610612736 as 1.5 in GiB. One byte below 1 GiB
    // still takes the MiB branch and rounds to 1024.0.
    if (bytes < kGiB) return LocalizedFormat("{%.1fMB}", static_cast<double>(bytes) / kMiB);
    return LocalizedFormat("{%.1fGB}", static_cast<double>(bytes) / kGiB);
}

OpResult CheckFreeSpace(const std::string& path, const std::string& textArgument, const char* messageFormat,
                        uint64_t neededBytes)
{
    // The install folder may not have been created yet, so the space is asked of the nearest
    // folder that exists.
    const std::string folder = NearestExistingFolder(ToNativePath(path));
    const uint64_t freeBytes = Tarnwick::File::GetFreeSpace(folder.c_str());
    if (freeBytes >= neededBytes) return OpResult();
    // messageFormat must take three texts in this order: the caller's argument, the free size and
    // the needed size. Because both sizes are rounded to one decimal, a narrow shortfall can show
    // the same figure twice.
    return OpResult(kResultError, LocalizedFormat(messageFormat, textArgument, FormatSize(freeBytes, false),
                                                  FormatSize(neededBytes, false)));
}
