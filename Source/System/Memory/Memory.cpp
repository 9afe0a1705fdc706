/*
 * Allocates heap blocks for the program, measures the machine's memory, and implements the shared
 * strings and byte arrays built on those blocks. Allocate and Reallocate end the program through
 * OutOfMemory instead of returning null, so their callers go without a test; TryReallocate is the
 * way to survive a failed request. A SharedString either holds a share of a counted buffer or
 * merely points at text owned elsewhere, and a null buffer_ marks the second kind. A ByteArray is
 * the sole owner of its block, which moves hand over.
 */
#include "Source/System/Memory/Memory.h"

#include "Source/System/Debug/Debug.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/Time.h"
#include "Source/System/Using/Using.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace Tarnwick {

namespace Memory {

namespace {

[[noreturn]] void OutOfMemory() { Debug::FatalError("Out of memory"); }

// A request for 0 bytes still gets a block of its own: the C library may answer it with null (and
// realloc to 0 frees the block), which would read as running out of memory.
inline size_t AtLeastOne(size_t size) { return size ? size : 1; }

// Using::GlobalUse is given a function to call; this module has nothing to undo.
void NothingToShutDown() {}

}  // namespace

void* Allocate(size_t size, uint32_t flags, const char*, int, const char*)
{
    void* block = (flags & kZeroFill) ? std::calloc(1, AtLeastOne(size)) : std::malloc(AtLeastOne(size));
    if (block == nullptr) OutOfMemory();
    return block;
}

void* AllocateSimple(size_t size) { return Allocate(size, 0, __FILE__, __LINE__, "Memory::AllocateSimple"); }

void* Reallocate(void* block, size_t size, uint32_t flags, const char* file, int line, const char* tag)
{
    // A null block makes this a first allocation, which is how an empty ByteArray gets its
    // storage.
    if (block == nullptr) return Allocate(size, flags, file, line, tag);
    void* moved = std::realloc(block, AtLeastOne(size));
    if (moved == nullptr) OutOfMemory();
    return moved;
}

// On null the old block is still allocated and unchanged, so the caller must keep its pointer
// until the result is tested.
void* TryReallocate(void* block, size_t size) { return std::realloc(block, AtLeastOne(size)); }

void Free(void* block, uint32_t, const char*, int, const char*) { std::free(block); }

void FreeSimple(void* block) { std::free(block); }

void ReturnFreeMemory()
{
#ifdef __GLIBC__
    // Asks glibc to hand free heap pages back to the system; with other C libraries the function
    // does nothing.
    malloc_trim(0);
#endif
}

void* RawAllocate(size_t size)
{
    // The callers use the block without testing it.
    void* block = std::malloc(AtLeastOne(size));
    if (block == nullptr) OutOfMemory();
    return block;
}

void RawFree(void* block) { std::free(block); }

// The function-local static makes repeated calls register the module only once.
void RegisterModule() { static Using::GlobalUse registration("Tarnwick::Memory", NothingToShutDown); }

namespace {

// Registers at start, so that the module is known before any other module names it.
[[maybe_unused]] const bool registered = (RegisterModule(), true);

}  // namespace

}  // namespace Memory

namespace System {

uint64_t GetPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // Both factors are widened before the multiplication, so the product does not overflow where
    // long has 32 bits.
    if (pages > 0 && pageSize > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);

    // Fallback when sysconf gives no usable answer. A line "MemTotal: 2048 kB" yields 2097152
    // bytes; with no such line the result is 0, meaning unknown.
    FILE* info = std::fopen("/proc/meminfo", "r");
    if (info == nullptr) return 0;
    uint64_t bytes = 0;
    char line[256];
    while (std::fgets(line, sizeof line, info)) {
        uint64_t kib = 0;
        if (std::sscanf(line, "MemTotal: %" SCNu64 " kB", &kib) == 1) {
            bytes = kib * 1024;
            break;
        }
    }
    std::fclose(info);
    return bytes;
}

}  // namespace System

// SharedString: a buffer is one heap block, a 32-bit share count followed by the characters.

namespace {

// Returns a buffer whose count is already 1, the caller's share. For "abc" the block has 4 + 3 + 1
// = 8 bytes, and the text with its terminator starts at buffer + 1.
uint32_t* NewBuffer(const char* text)
{
    const size_t length = std::strlen(text);
    uint32_t* buffer =
        static_cast<uint32_t*>(Memory::Allocate(sizeof(uint32_t) + length + 1, 0, __FILE__, __LINE__, "SharedString"));
    *buffer = 1;
    std::memcpy(buffer + 1, text, length + 1);
    return buffer;
}

}  // namespace

SharedString::SharedString() : text_(""), buffer_(nullptr) {}

SharedString::SharedString(const SharedString& other) : text_(other.text_), buffer_(other.buffer_)
{
    if (buffer_) ++*buffer_;
}

SharedString::SharedString(SharedString&& other) noexcept : text_(other.text_), buffer_(other.buffer_)
{
    // The source becomes an empty reference, so its destructor leaves the count alone; the share
    // moved without being counted again.
    other.text_ = "";
    other.buffer_ = nullptr;
}

SharedString& SharedString::operator=(const SharedString& other)
{
    if (this != &other) {
        // Take the new share first: other may share this very buffer.
        if (other.buffer_) ++*other.buffer_;
        // With both strings on one buffer of count 2, the count goes to 3 and back to 2, so the
        // text survives.
        Release();
        text_ = other.text_;
        buffer_ = other.buffer_;
    }
    return *this;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept
{
    if (this != &other) {
        Release();
        text_ = other.text_;
        buffer_ = other.buffer_;
        other.text_ = "";
        other.buffer_ = nullptr;
    }
    return *this;
}

SharedString::~SharedString() { Release(); }

SharedString SharedString::CreateCopy(const char* text)
{
    SharedString s;
    s.buffer_ = NewBuffer(text);
    s.text_ = reinterpret_cast<const char*>(s.buffer_ + 1);
    return s;
}

// Makes a separate buffer with its own count, where the copy constructor would only add a share.
SharedString SharedString::CreateCopyOf(const SharedString& other) { return CreateCopy(other.text_); }

// Copies nothing and counts nothing: text must outlive this string and every string copied from
// it.
SharedString SharedString::CreateReference(const char* text)
{
    SharedString s;
    s.text_ = text;
    return s;
}

// Takes no share, so the result is valid only while other's text stays alive.
SharedString SharedString::CreateReferenceTo(const SharedString& other) { return CreateReference(other.text_); }

// Gives up this string's share and frees the block with the last one. Ending as an empty reference
// makes a second call harmless.
void SharedString::Release()
{
    if (buffer_ && --*buffer_ == 0) Memory::Free(buffer_, 0, __FILE__, __LINE__, "SharedString");
    buffer_ = nullptr;
    text_ = "";
}

// 0 means the string owns no buffer, as with a reference or an empty default.
uint32_t SharedString::GetShareCount() const { return buffer_ ? *buffer_ : 0; }

bool operator==(const SharedString& a, const SharedString& b) { return String::Equal(a.GetString(), b.GetString()); }

bool operator!=(const SharedString& a, const SharedString& b) { return !(a == b); }

// Hashes the characters, not the buffer address, so a copy and a reference of the same text get
// the same hash.
uint32_t SharedStringHash(const SharedString& s) { return HashStringFNV1a(s.GetString()); }

bool SharedStringLessI::operator()(const SharedString& a, const SharedString& b) const
{
    return String::CompareI(a.GetString(), b.GetString()) < 0;
}

// ByteArray

ByteArray::ByteArray(ByteArray&& other) noexcept : size(other.size), data(other.data)
{
    other.size = 0;
    other.data = nullptr;
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept
{
    if (this != &other) {
        Memory::Free(data, 0, __FILE__, __LINE__, "ByteArray");
        size = other.size;
        data = other.data;
        other.size = 0;
        other.data = nullptr;
    }
    return *this;
}

ByteArray::~ByteArray() { Memory::Free(data, 0, __FILE__, __LINE__, "ByteArray"); }

void ByteArray::SetSize(uint32_t n)
{
    if (n == 0) {
        Memory::Free(data, 0, __FILE__, __LINE__, "ByteArray");
        data = nullptr;
    } else if (n != size || data == nullptr) {
        // The bytes up to the smaller of the two sizes are kept; those added by growing are not
        // initialised.
        data = static_cast<uint8_t*>(Memory::Reallocate(data, n, 0, __FILE__, __LINE__, "ByteArray"));
    }
    size = n;
}

bool ByteArray::TrySetSize(uint32_t n)
{
    // Neither case needs a larger block, so SetSize can be used without risking its fatal error.
    if (n == 0 || n == size) {
        SetSize(n);
        return true;
    }
    void* moved = Memory::TryReallocate(data, n);
    // data and size are still untouched here, so after a failure the array keeps its old contents.
    if (moved == nullptr) return false;
    data = static_cast<uint8_t*>(moved);
    size = n;
    return true;
}

}  // namespace Tarnwick
