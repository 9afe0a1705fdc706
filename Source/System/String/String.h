// Bounded operations on NUL-terminated byte strings.
//
// Sizes are buffer sizes in bytes, the terminator included. Every function that writes takes the
// destination's size, never writes beyond it, always terminates it (when the size is not 0) and cuts
// what does not fit. Bytes are bytes: there is no notion of character encoding, and "ignoring case"
// means ASCII letters only.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Tarnwick {
namespace String {

// Number of bytes before the NUL.
size_t Length(const char* text);

// Copies at most size - 1 bytes of source, stopping at its NUL, then terminates. Returns the number
// of bytes copied. A size of 0 writes nothing and returns 0.
size_t Copy(char* destination, const char* source, size_t size);

// Appends source to the text in destination. When destination holds no NUL within size bytes nothing
// is appended and size is returned; otherwise bytes are appended while the text is shorter than
// size - 1, then it is terminated, and the resulting length is returned.
size_t Append(char* destination, const char* source, size_t size);

// A memory copy that is also correct when the two ranges overlap.
void MemCopy(void* destination, const void* source, size_t count);
void MemFill(void* destination, size_t count, int byte);

// A heap copy of the text (Memory::Allocate, freed with Memory::Free), or null for a null text.
char* Duplicate(const char* text, const char* file, int line);
char* DuplicateDefault(const char* text);

// The lower-case form of an ASCII letter; every other byte as it is.
inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Truth-valued comparisons; the I forms ignore ASCII letter case.
bool Equal(const char* a, const char* b);
bool EqualN(const char* a, const char* b, size_t count);
bool EqualI(const char* a, const char* b);
bool EqualNI(const char* a, const char* b, size_t count);
// Negative, zero or positive, ordering by the lower-case forms of the bytes taken as unsigned.
int CompareI(const char* a, const char* b);

// Both "/" (native paths) and "\" (the installer's internal paths and archive names) separate the
// components of a path; every path function of the system counts both.
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Searches stop at the text's NUL or after count bytes, whichever comes first; the NUL itself is never
// found. The result points into the text, or is null.
const char* ScanChar(const char* text, char byte, size_t count);
const char* ScanLastChar(const char* text, char byte, size_t count);
// "/" and "\" count as the same byte.
const char* ScanLastSeparator(const char* text, size_t count);

char* FindChar(char* text, char byte, size_t count);
const char* FindCharConst(const char* text, char byte, size_t count);
char* FindLastChar(char* text, char byte, size_t count);
const char* FindLastCharConst(const char* text, char byte, size_t count);
char* FindLastSeparator(char* text, size_t count);
const char* FindLastSeparator(const char* text, size_t count);

// Replaces every occurrence of needle in source by replacement, left to right, building the result in
// destination (cut to size, always terminated) and returning destination. When the needle does not
// occur (or is empty) nothing is copied and source itself is returned.
const char* ReplaceAll(const char* source, char* destination, size_t size, const char* needle, const char* replacement);

// printf-style formatting into destination. Every "%I64" in the format is first rewritten to "%ll", so
// a 64-bit length can be written either way. The last byte of destination is always a NUL; the result
// is what vsnprintf reports: the length the whole text would have had (negative on a format error, in
// which case destination holds an empty text).
int VFormat(char* destination, size_t size, const char* format, va_list arguments);
int Format(char* destination, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Destinations of 1024 and 8192 bytes.
int Format1K(char* destination, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Format8K(char* destination, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace String
}  // namespace Tarnwick
