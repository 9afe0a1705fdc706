// Heap memory, and the small value types every map of the system is built from.
//
// No allocation function returns null: when the system cannot satisfy a request the process ends
// through Debug::FatalError with "Out of memory". Source file, line and tag arguments document the
// caller and are otherwise ignored. The one exception is TryReallocate (and the TrySetSize of the
// buffers below), for buffers whose size comes from data read from outside: a request that cannot
// be met there fails that read, not the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Tarnwick {

namespace Memory {

// Flag bit 0 of Allocate and Reallocate: zero-filled memory.
enum : uint32_t { kZeroFill = 1 };

void* Allocate(size_t size, uint32_t flags, const char* file, int line, const char* tag);
void* AllocateSimple(size_t size);
// Keeps the first min(old, new) bytes. With kZeroFill the block is zero-filled only when it is new
// (a null block).
void* Reallocate(void* block, size_t size, uint32_t flags, const char* file, int line, const char* tag);
// Like Reallocate, but null when the request cannot be met; the block then stays as it was.
void* TryReallocate(void* block, size_t size);
// A null block is ignored.
void Free(void* block, uint32_t flags, const char* file, int line, const char* tag);
void FreeSimple(void* block);
// Gives the pages that freed blocks hold back to the system, in every arena of the allocator. Each
// thread allocates from an arena of its own, and a structure freed in small blocks leaves holes
// that only its own arena can fill: what one phase of a run freed on one thread would otherwise
// stay in the process while the next phase grows on another. Costs a walk over the free blocks.
void ReturnFreeMemory();

// Pieces in which FillGrowing reads.
constexpr uint32_t kGrowingPiece = 4u << 20;

// Reads size bytes into a buffer that grows as the bytes arrive, so that a size some data merely
// declares never becomes memory before bytes back it: the bytes are read in pieces of at most
// kGrowingPiece, and before a piece that needs more room the buffer is made larger, at most
// doubling. grow(bytes) makes room for bytes bytes keeping those read so far (false when the
// memory is refused); read(offset, count) reads count bytes at offset into that room. False at
// the first refusal or failed read; the buffer then holds at least the bytes read.
template <class Grow, class Read>
bool FillGrowing(uint64_t size, Grow&& grow, Read&& read)
{
    uint64_t room = 0;
    for (uint64_t done = 0; done < size;) {
        const uint32_t count = uint32_t(size - done < kGrowingPiece ? size - done : kGrowingPiece);
        if (done + count > room) {
            room = done + count > 2 * room ? done + count : 2 * room;
            if (room > size) room = size;
            if (!grow(room)) return false;
        }
        if (!read(done, count)) return false;
        done += count;
    }
    return true;
}

// The largest piece ForEachPiece hands over: 1 GiB, a count every 32-bit interface can take.
constexpr uint32_t kLargestPiece = 1u << 30;

// Hands the count bytes at data to take(bytes, pieceCount) in order, in pieces of at most largest
// (kLargestPiece by default, for interfaces whose counts are 32-bit). Stops at the first piece take
// refuses (false); true when every piece was taken.
template <class Take>
bool ForEachPiece(const void* data, size_t count, Take&& take, uint32_t largest = kLargestPiece)
{
    const char* at = static_cast<const char*>(data);
    while (count > 0) {
        const uint32_t piece = count > largest ? largest : static_cast<uint32_t>(count);
        if (!take(at, piece)) return false;
        at += piece;
        count -= piece;
    }
    return true;
}

// The thin wrappers the file layer and the thread module use for their few small records.
void* RawAllocate(size_t size);
void RawFree(void* block);

// Registers "Tarnwick::Memory" with the module registry (once; the registration is released at exit).
// Other modules name it as a dependency so that it shuts down last.
void RegisterModule();

}  // namespace Memory

namespace System {
// Size of the machine's memory in bytes; 0 when it cannot be found.
uint64_t GetPhysicalMemory();
}  // namespace System

// A text used as a map key: either an owned, reference-counted copy or a reference to characters owned
// by someone else (for look-ups, so that a key need not be copied). Used by one thread at a time.
class SharedString {
public:
    // The empty text, as a reference.
    SharedString();
    SharedString(const SharedString& other);
    SharedString(SharedString&& other) noexcept;
    SharedString& operator=(const SharedString& other);
    SharedString& operator=(SharedString&& other) noexcept;
    ~SharedString();

    // An owned copy (a new buffer with count 1).
    static SharedString CreateCopy(const char* text);
    static SharedString CreateCopyOf(const SharedString& other);
    // Refers to the characters without a buffer; they must outlive the shared string.
    static SharedString CreateReference(const char* text);
    static SharedString CreateReferenceTo(const SharedString& other);

    // Gives up this string's share of its buffer (freed when the last share goes); the string becomes
    // the empty reference.
    void Release();

    const char* GetString() const { return text_; }
    // Number of shares of the buffer, 0 for a reference.
    uint32_t GetShareCount() const;

private:
    const char* text_;
    uint32_t* buffer_;  // the count, followed by the characters; null for a reference
};

// Exact equality of the texts.
bool operator==(const SharedString& a, const SharedString& b);
bool operator!=(const SharedString& a, const SharedString& b);
// The 32-bit FNV-1a hash of the text's bytes.
uint32_t SharedStringHash(const SharedString& s);

// Key functions for the standard containers. Maps keyed by names use the hash and the exact equality;
// sorted maps keyed by paths use the case-insensitive ordering.
struct SharedStringHasher {
    size_t operator()(const SharedString& s) const { return SharedStringHash(s); }
};
struct SharedStringEqual {
    bool operator()(const SharedString& a, const SharedString& b) const { return a == b; }
};
struct SharedStringLessI {
    bool operator()(const SharedString& a, const SharedString& b) const;
};

// An owned byte buffer. Not copyable.
struct ByteArray {
    uint32_t size = 0;
    uint8_t* data = nullptr;  // null when empty

    ByteArray() = default;
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;
    ByteArray(ByteArray&& other) noexcept;
    ByteArray& operator=(ByteArray&& other) noexcept;
    ~ByteArray();

    // 0 frees the data; another size makes a new array holding the first min(old, new) bytes. New bytes
    // are not cleared.
    void SetSize(uint32_t n);
    // As SetSize, but false, the array unchanged, when the memory is refused.
    bool TrySetSize(uint32_t n);

    char* Text() { return reinterpret_cast<char*>(data); }
    const char* Text() const { return reinterpret_cast<const char*>(data); }
};

// A scratch buffer that keeps up to N bytes in place and goes to the heap only beyond. Not copyable.
//
// A buffer told to keep its heap block (KeepHeapBlock) holds on to it when it goes back in place or
// is made smaller, and uses it again for any later size it can hold, so that work of about the same
// size again and again asks the system for no new memory: fresh pages of a block of tens of MiB
// are faulted in and cleared one by one, and given back when it is freed. Release() frees it.
template <uint32_t N>
class StackBuffer {
public:
    uint32_t size = 0;
    uint8_t* data;

    StackBuffer() : data(inPlace_) {}
    explicit StackBuffer(uint32_t n) : data(inPlace_) { Allocate(n); }
    StackBuffer(const StackBuffer&) = delete;
    StackBuffer& operator=(const StackBuffer&) = delete;
    ~StackBuffer() { FreeBlock(); }

    // Sets the size without keeping the contents.
    void Allocate(uint32_t n)
    {
        if (n <= N) {
            UsePlace();
        } else if (!Fits(n)) {
            FreeBlock();
            Adopt(static_cast<uint8_t*>(Memory::Allocate(n, 0, __FILE__, __LINE__, "StackBuffer")), n);
        } else {
            data = heap_;
        }
        size = n;
    }

    // Sets the size keeping the first min(old, new) bytes.
    void SetSize(uint32_t n)
    {
        if (n <= N) {
            if (data != inPlace_) {
                MoveBytes(inPlace_, data, n);
                UsePlace();
            }
        } else if (data != inPlace_) {
            if (keep_ ? n > capacity_ : n != size)
                Adopt(static_cast<uint8_t*>(Memory::Reallocate(data, n, 0, __FILE__, __LINE__, "StackBuffer")), n);
        } else {
            if (!Fits(n)) {
                FreeBlock();
                heap_ = static_cast<uint8_t*>(Memory::Allocate(n, 0, __FILE__, __LINE__, "StackBuffer"));
                capacity_ = n;
            }
            MoveBytes(heap_, inPlace_, size);
            data = heap_;
        }
        size = n;
    }

    // As SetSize, but false, the buffer unchanged, when the memory is refused.
    bool TrySetSize(uint32_t n)
    {
        // Within the buffer's own bytes, or no change, or within the kept block: nothing to ask for.
        if (n <= N || n == size || Fits(n)) {
            SetSize(n);
            return true;
        }
        // A kept block too small for n holds nothing of the contents while they are in place.
        if (data == inPlace_) FreeBlock();
        uint8_t* grown = static_cast<uint8_t*>(Memory::TryReallocate(data != inPlace_ ? data : nullptr, n));
        if (grown == nullptr) return false;
        if (data == inPlace_) MoveBytes(grown, data, size);
        Adopt(grown, n);
        size = n;
        return true;
    }

    // Whether the heap block is kept between uses; not keeping it any more frees it unless in use.
    void KeepHeapBlock(bool keep)
    {
        keep_ = keep;
        if (!keep && data == inPlace_) FreeBlock();
    }
    // Empty and in place, the heap block freed.
    void Release()
    {
        data = inPlace_;
        size = 0;
        FreeBlock();
    }

    bool IsInPlace() const { return data == inPlace_; }
    char* Text() { return reinterpret_cast<char*>(data); }
    const char* Text() const { return reinterpret_cast<const char*>(data); }

private:
    bool Fits(uint32_t n) const { return keep_ && heap_ != nullptr && n <= capacity_; }
    void Adopt(uint8_t* block, uint32_t capacity)
    {
        heap_ = data = block;
        capacity_ = capacity;
    }
    // Back in place; the heap block is freed unless it is kept.
    void UsePlace()
    {
        data = inPlace_;
        if (!keep_) FreeBlock();
    }
    void FreeBlock()
    {
        if (heap_ != nullptr) {
            Memory::Free(heap_, 0, __FILE__, __LINE__, "StackBuffer");
            heap_ = nullptr;
            capacity_ = 0;
            if (data != inPlace_) data = inPlace_;
        }
    }
    static void MoveBytes(uint8_t* to, const uint8_t* from, uint32_t count)
    {
        if (count) std::memcpy(to, from, count);
    }

    uint8_t* heap_ = nullptr;
    uint32_t capacity_ = 0;
    bool keep_ = false;
    uint8_t inPlace_[N];
};

}  // namespace Tarnwick
