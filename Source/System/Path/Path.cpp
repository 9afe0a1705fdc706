/*
 * Splits, joins and rewrites paths in which "/" and "\" may be mixed. The look-ups return pointers
 * into the caller's own text, whereas the buffer functions write a result and report a cut. The
 * buffer conversions and Normalize share one loop, CopyMapped, and differ in the character map
 * they hand it. Combine builds on the others: it copies the base, closes it with
 * AddTrailingSeparator, appends, then runs Normalize in place. No state is kept between calls.
 */
#include "Source/System/Path/Path.h"

#include "Source/System/String/String.h"

#include <cstdint>
#include <cstring>

namespace Tarnwick {
namespace Path {

namespace {

using String::IsSeparator;

inline char Other(char separator) { return separator == '/' ? '\\' : '/'; }

inline char ForwardSlash(char c) { return c == '\\' ? '/' : c; }
inline char Backslash(char c) { return c == '/' ? '\\' : c; }

char FirstSeparator(const char* path)
{
    for (; *path; ++path) {
        if (IsSeparator(*path)) return *path;
    }
    return 0;
}

// Copies at most size - 1 bytes of source, passing each through map; the source may be the
// destination. False when the source was cut.
template <typename Map>
bool CopyMapped(const char* source, char* destination, size_t size, Map map)
{
    // With no room even for the terminator nothing is written, and only an empty source counts as
    // whole.
    if (size == 0) return source[0] == '\0';
    size_t i = 0;
    for (; i + 1 < size && source[i] != '\0'; ++i) destination[i] = map(source[i]);
    // Must be read before the terminator is written: when source and destination are the same
    // buffer, that write would make a cut text look complete.
    const bool whole = source[i] == '\0';
    destination[i] = '\0';
    return whole;
}

}  // namespace

const char* FindFileName(const char* path)
{
    const char* separator = String::ScanLastSeparator(path, SIZE_MAX);
    return separator ? separator + 1 : path;
}

// The cast to const char* selects the const overload; without it this function would call itself
// without end.
char* FindFileName(char* path) { return const_cast<char*>(FindFileName(static_cast<const char*>(path))); }

const char* FindLastComponent(const char* path) { return FindFileName(path); }

const char* FindExtension(const char* path)
{
    // The search starts at the last component, so a dot in a folder name does not count: "a.b/c"
    // yields the terminating NUL.
    const char* name = FindFileName(path);
    const char* dot = String::ScanLastChar(name, '.', SIZE_MAX);
    return dot ? dot + 1 : name + std::strlen(name);
}

char* FindExtensionNonConst(char* path) { return const_cast<char*>(FindExtension(path)); }

bool Split(const char* path, char* folder, size_t folderSize, char* file, size_t fileSize)
{
    const char* name = FindFileName(path);
    const size_t folderLength = static_cast<size_t>(name - path);
    bool whole = true;
    // The file part first: a caller may split a path in place into its folder buffer.
    if (file) whole = String::Copy(file, name, fileSize) == std::strlen(name) && fileSize > 0;
    if (folder) {
        // Limits the copy to the folder part: for "a/b.txt" folderLength is 2 and the bound 3,
        // giving "a/" and its NUL. When splitting in place that NUL lands on the "b", so the file
        // part has to be out by then.
        const size_t bounded = folderLength + 1 < folderSize ? folderLength + 1 : folderSize;
        whole = String::Copy(folder, path, bounded) == folderLength && folderSize > 0 && whole;
    }
    return whole;
}

std::string FolderOf(const std::string& path)
{
    size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

bool AddTrailingSeparator(char* path, size_t size, char separator)
{
    if (size < 2) return false;
    size_t length = strnlen(path, size);
    bool whole = true;
    if (length == size) {  // not terminated within its buffer
        length = size - 1;
        path[length] = '\0';
        whole = false;
    }
    // Chosen once the path is known to end inside its buffer.
    if (separator == 0) {
        separator = FirstSeparator(path);
        if (separator == 0) separator = '/';
    }
    if (length > 0 && path[length - 1] == separator) return whole;
    if (length > 0 && path[length - 1] == Other(separator)) {
        path[length - 1] = separator;
        return whole;
    }
    // A full buffer gives up its last character: with size 5 and "abcd", at is 3 and the result is
    // "abc/", reported as cut.
    const size_t at = length < size - 2 ? length : size - 2;
    path[at] = separator;
    path[at + 1] = '\0';
    return whole && at == length;
}

bool Combine(char* destination, size_t size, const char* base, const char* relative)
{
    if (size == 0) return false;
    const size_t baseLength = std::strlen(base);
    bool whole = String::Copy(destination, base, size) == baseLength;
    // The call stands before "&& whole" so that an earlier cut cannot skip it. An empty base gets
    // no separator, which keeps a relative result relative.
    if (baseLength > 0) whole = AddTrailingSeparator(destination, size, 0) && whole;
    if (relative == nullptr) relative = "";
    while (IsSeparator(*relative)) ++relative;
    const size_t before = std::strlen(destination);
    whole = String::Append(destination, relative, size) == before + std::strlen(relative) && whole;
    // The separators of the appended part take the kind of the first one: "C:\Games" and "/Data/x"
    // give "C:\Games\Data\x".
    return Normalize(destination, destination, size) && whole;
}

bool ToForwardSlashes(const char* source, char* destination, size_t size)
{
    return CopyMapped(source, destination, size, ForwardSlash);
}

bool ToPosixPath(const char* source, char* destination, size_t size)
{
    return ToForwardSlashes(source, destination, size);
}

bool ToBackslashes(const char* source, char* destination, size_t size)
{
    return CopyMapped(source, destination, size, Backslash);
}

std::string ToForwardSlashes(std::string path)
{
    for (char& c : path) c = ForwardSlash(c);
    return path;
}

std::string ToBackslashes(std::string path)
{
    for (char& c : path) c = Backslash(c);
    return path;
}

bool Normalize(const char* source, char* destination, size_t size)
{
    // Taken before the copy starts; it is 0 when there is no separator, and then the map never
    // uses it.
    const char kind = FirstSeparator(source);
    return CopyMapped(source, destination, size, [kind](char c) { return IsSeparator(c) ? kind : c; });
}

}  // namespace Path
}  // namespace Tarnwick
