/*
 * Copies, compares, searches and formats C strings on a few shared cores. Append finishes through
 * Copy, the comparisons that ignore case go through CompareNI, and the Find functions only adjust
 * constness around the Scan functions. The Format functions hand their arguments to VFormat, which
 * rewrites the format with ReplaceAll before vsnprintf sees it. No state is kept between calls.
 */
#include "Source/System/String/String.h"

#include "Source/System/Memory/Memory.h"

#include <cstdio>
#include <cstring>

namespace Tarnwick {
namespace String {

namespace {

// Unsigned bytes keep the order of CompareNI right: byte 0xE9 counts as 233 and sorts after 'z'
// (122), where a signed char would make it -23.
inline unsigned char Lower(unsigned char c) { return static_cast<unsigned char>(LowerASCII(static_cast<char>(c))); }

}  // namespace

size_t Length(const char* text) { return std::strlen(text); }

size_t Copy(char* destination, const char* source, size_t size)
{
    if (size == 0) return 0;
    size_t n = 0;
    // Testing n + 1 keeps a byte for the NUL: with size 4, "hello" becomes "hel" and 3 is
    // returned; with size 1 only the NUL is written.
    while (n + 1 < size && source[n] != '\0') {
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
    return n;
}

size_t Append(char* destination, const char* source, size_t size)
{
    // The search is bounded by size, so an unterminated destination is not read past its end. A
    // NUL found here leaves size - length at least 1, enough for Copy to terminate. With "ab" in 5
    // bytes and "cdef" to append, Copy gets 3 bytes, adds "cd", and the result is 4.
    const char* end = static_cast<const char*>(std::memchr(destination, '\0', size));
    if (end == nullptr) return size;
    size_t length = static_cast<size_t>(end - destination);
    return length + Copy(destination + length, source, size - length);
}

void MemCopy(void* destination, const void* source, size_t count)
{
    // memmove wants valid pointers even for zero bytes; the test lets a null pointer come with a
    // count of 0.
    if (count) std::memmove(destination, source, count);
}

void MemFill(void* destination, size_t count, int byte)
{
    if (count) std::memset(destination, byte, count);
}

char* Duplicate(const char* text, const char* file, int line)
{
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(Memory::Allocate(size, 0, file, line, "String::Duplicate"));
    std::memcpy(copy, text, size);
    return copy;
}

// The file and line expand here, so they name this place and not the caller; call Duplicate
// directly to pass the caller's own.
char* DuplicateDefault(const char* text) { return Duplicate(text, __FILE__, __LINE__); }

bool Equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool EqualN(const char* a, const char* b, size_t count) { return std::strncmp(a, b, count) == 0; }

namespace {

// Like strncasecmp, but ASCII only whatever the locale.
int CompareNI(const char* a, const char* b, size_t count)
{
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < count; ++i) {
        const int difference = Lower(x[i]) - Lower(y[i]);
        // When the bytes match and x has ended, y has ended too; when just one has ended, the
        // difference is not 0. Either way neither text is read past its NUL: "ab" against "ABc"
        // gives 0 - 99 = -99 at the third byte.
        if (difference != 0 || x[i] == '\0') return difference;
    }
    return 0;
}

}  // namespace

bool EqualI(const char* a, const char* b) { return CompareNI(a, b, SIZE_MAX) == 0; }

bool EqualNI(const char* a, const char* b, size_t count) { return CompareNI(a, b, count) == 0; }

int CompareI(const char* a, const char* b) { return CompareNI(a, b, SIZE_MAX); }

const char* ScanChar(const char* text, char byte, size_t count)
{
    for (size_t i = 0; i < count && text[i] != '\0'; ++i) {
        if (text[i] == byte) return text + i;
    }
    return nullptr;
}

const char* ScanLastChar(const char* text, char byte, size_t count)
{
    const char* found = nullptr;
    // Runs forwards and keeps the latest hit, because the NUL may come before count and the bytes
    // behind it must not be read.
    for (size_t i = 0; i < count && text[i] != '\0'; ++i) {
        if (text[i] == byte) found = text + i;
    }
    return found;
}

const char* ScanLastSeparator(const char* text, size_t count)
{
    const char* found = nullptr;
    for (size_t i = 0; i < count && text[i] != '\0'; ++i) {
        if (IsSeparator(text[i])) found = text + i;
    }
    return found;
}

char* FindChar(char* text, char byte, size_t count) { return const_cast<char*>(ScanChar(text, byte, count)); }

const char* FindCharConst(const char* text, char byte, size_t count) { return ScanChar(text, byte, count); }

char* FindLastChar(char* text, char byte, size_t count) { return const_cast<char*>(ScanLastChar(text, byte, count)); }

const char* FindLastCharConst(const char* text, char byte, size_t count) { return ScanLastChar(text, byte, count); }

char* FindLastSeparator(char* text, size_t count) { return const_cast<char*>(ScanLastSeparator(text, count)); }

const char* FindLastSeparator(const char* text, size_t count) { return ScanLastSeparator(text, count); }

// Callers must use the returned pointer, since destination stays untouched when nothing is
// replaced. The two buffers must not overlap: source is still being searched while destination is
// written.
const char* ReplaceAll(const char* source, char* destination, size_t size, const char* needle, const char* replacement)
{
    // An empty needle would occur everywhere; it counts as absent.
    if (needle == nullptr || needle[0] == '\0') return source;
    const char* hit = std::strstr(source, needle);
    if (hit == nullptr) return source;
    if (size == 0) return "";

    const size_t needleLength = std::strlen(needle);
    const size_t replacementLength = std::strlen(replacement);
    size_t used = 0;
    // Copies count bytes of piece, or as many as still fit; false once the destination is full.
    auto put = [&](const char* piece, size_t count) {
        // used never exceeds size - 1, so this cannot wrap and the closing NUL has room.
        const size_t room = size - 1 - used;
        const size_t n = count < room ? count : room;
        std::memcpy(destination + used, piece, n);
        used += n;
        return n == count;
    };
    const char* rest = source;
    bool fits = true;
    while (hit != nullptr && fits) {
        // A piece that is cut ends the loop. Replacing "-" by "+++" in "a-b" with size 4 writes
        // "a", then only "++", and the result is "a++".
        fits = put(rest, static_cast<size_t>(hit - rest)) && put(replacement, replacementLength);
        // The search goes on behind the needle in source, so a needle inside the replacement is
        // not replaced again.
        rest = hit + needleLength;
        hit = std::strstr(rest, needle);
    }
    if (fits) put(rest, std::strlen(rest));
    destination[used] = '\0';
    return destination;
}

int VFormat(char* destination, size_t size, const char* format, va_list arguments)
{
    // The rewrite only shortens the format, so a buffer of the format's own size always holds it.
    const size_t formatSize = std::strlen(format) + 1;
    StackBuffer<2048> scratch(static_cast<uint32_t>(formatSize));
    // The result is either format itself or text inside scratch, so it must be used while scratch
    // lives.
    const char* rewritten = ReplaceAll(format, scratch.Text(), formatSize, "%I64", "%ll");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int result = std::vsnprintf(destination, size, rewritten, arguments);
#pragma GCC diagnostic pop
    // With size 0 destination is not touched, so a call may pass null just to measure the length.
    if (size > 0) {
        if (result < 0) destination[0] = '\0';
        destination[size - 1] = '\0';
    }
    return result;
}

int Format(char* destination, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = VFormat(destination, size, format, arguments);
    va_end(arguments);
    return result;
}

int Format1K(char* destination, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The size is assumed, not checked: the caller's buffer must really hold 1024 bytes.
    const int result = VFormat(destination, 1024, format, arguments);
    va_end(arguments);
    return result;
}

int Format8K(char* destination, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = VFormat(destination, 8192, format, arguments);
    va_end(arguments);
    return result;
}

}  // namespace String
}  // namespace Tarnwick
