// Paths as NUL-terminated byte strings in caller-supplied buffers, and as texts of any length.
//
// Two separators live side by side: "\" in the installer's internal paths and archive names, "/" in
// native file-system paths. Every function here treats both as separators (String::IsSeparator); the
// conversions write one or the other. Functions that write to a buffer take the destination's size in
// bytes, never write beyond it and always terminate; a result that does not fit is cut. Those that
// return a bool return false exactly when they had to cut. The forms on std::string never cut.
#pragma once

#include <cstddef>
#include <string>

namespace Tarnwick {
namespace Path {

// The character after the last separator, or the start of the text when it has none.
const char* FindFileName(const char* path);
char* FindFileName(char* path);
const char* FindLastComponent(const char* path);

// The character after the last "." of the last component, or the terminating NUL when the last
// component has none.
const char* FindExtension(const char* path);
char* FindExtensionNonConst(char* path);

// Folder part: everything up to and including the last separator; file part: everything after it.
// Either buffer may be null.
bool Split(const char* path, char* folder, size_t folderSize, char* file, size_t fileSize);
// The folder part of a text, its separators as they stand; "" for a bare name.
std::string FolderOf(const std::string& path);

// Makes the path end in the separator ('/' or '\\'); 0 means the first separator in the path, or "/"
// when it has none. A path that ends in the other separator has that byte replaced. When the buffer
// is full the separator overwrites the path's last byte (and false is returned). A size below 2 does
// nothing (false).
bool AddTrailingSeparator(char* path, size_t size, char separator = 0);

// Base, a separator when the base is not empty, then relative without its leading separators; the
// result is normalised in place (see Normalize). The base may be the destination; relative may not.
bool Combine(char* destination, size_t size, const char* base, const char* relative);

// Copies that rewrite separators. The source may be the destination. At most size - 1 bytes are
// copied; size must be at least 1.
bool ToForwardSlashes(const char* source, char* destination, size_t size);
bool ToPosixPath(const char* source, char* destination, size_t size);
bool ToBackslashes(const char* source, char* destination, size_t size);
// The same for texts: every "\" written as "/" (the native form), every "/" as "\" (the internal form).
std::string ToForwardSlashes(std::string path);
std::string ToBackslashes(std::string path);
// The bytes before the first separator as they are; from the first separator on, every separator is
// written as the kind of that first one.
bool Normalize(const char* source, char* destination, size_t size);

}  // namespace Path
}  // namespace Tarnwick
