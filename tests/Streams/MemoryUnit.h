// Helpers of the stream unit tests: a lowest unit over a byte vector that behaves as a file does
// (a write beyond the end fills the gap with zeros) and keeps a log of the calls that reached it,
// so that tests can see what the units above asked of their parent; and a table check of reads.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace StreamsTest {

struct Call {
    char kind;  // 'r' read, 'w' write, 'f' flush, 's' set size
    uint64_t offset;
    uint64_t size;
    bool operator==(const Call& other) const
    {
        return kind == other.kind && offset == other.offset && size == other.size;
    }
};

inline void PrintTo(const Call& call, std::ostream* out)
{
    *out << call.kind << "(" << call.offset << ", " << call.size << ")";
}

class MemoryUnit : public IOUnitOfType<IOUnitTag("mem ")> {
public:
    explicit MemoryUnit(uint8_t owns, std::vector<uint8_t> initial = {})
        : IOUnitOfType(owns, nullptr), data(std::move(initial))
    {}

    static MemoryUnit* Create(std::vector<uint8_t> initial = {})
    {
        return IOUnitContainer::New<MemoryUnit>(nullptr, std::move(initial));
    }

    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        calls.push_back({'r', offset, size});
        if (failReads) {
            return false;
        }
        const uint64_t available = offset < data.size() ? data.size() - offset : 0;
        const uint64_t n = available < size ? available : size;
        if (bytesRead == nullptr && n < size) {
            return false;
        }
        if (n != 0) std::memcpy(buffer, data.data() + offset, size_t(n));
        if (bytesRead != nullptr) {
            *bytesRead = uint32_t(n);
            return n > 0 || size == 0;
        }
        return true;
    }
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override
    {
        calls.push_back({'w', offset, size});
        if (failWrites) {
            return false;
        }
        if (offset + size > data.size()) {
            data.resize(size_t(offset + size), 0);
        }
        std::memcpy(data.data() + offset, buffer, size);
        return true;
    }
    bool Flush() override
    {
        calls.push_back({'f', 0, 0});
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        if (failGetSize) {
            return false;
        }
        *size = data.size();
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        calls.push_back({'s', size, 0});
        data.resize(size_t(size), 0);
        return true;
    }
    bool Finish() override
    {
        finished = true;
        return true;
    }

    // The calls of one kind, in order.
    std::vector<Call> CallsOf(char kind) const
    {
        std::vector<Call> out;
        for (const Call& call : calls) {
            if (call.kind == kind) {
                out.push_back(call);
            }
        }
        return out;
    }

    std::vector<uint8_t> data;
    std::vector<Call> calls;
    bool failReads = false;
    bool failWrites = false;
    bool failGetSize = false;
    bool finished = false;
};

// Bytes that look random, the same for the same seed.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) {
        b = uint8_t(random());
    }
    return bytes;
}

// One read and what it should give: with withCount a count is asked for (it starts at 0 and must
// end at count), without it the read must deliver everything or fail.
struct ReadCase {
    uint64_t offset;
    uint32_t size;
    bool withCount;
    bool ok;
    uint32_t count;
};

inline void ExpectReads(IOUnit* unit, std::initializer_list<ReadCase> cases)
{
    for (const ReadCase& c : cases) {
        std::vector<uint8_t> buffer(c.size + 1);
        uint32_t count = 0;
        const bool ok = unit->Read(buffer.data(), c.offset, c.size, c.withCount ? &count : nullptr);
        EXPECT_EQ(c.ok, ok) << "read " << c.size << " at " << c.offset;
        if (c.withCount) {
            EXPECT_EQ(c.count, count) << "read " << c.size << " at " << c.offset;
        }
    }
}

// A memory parent that the test keeps a reference to, so that it can look at the parent after the
// unit above it has gone; the test puts the unit on top.
struct MemoryStack {
    explicit MemoryStack(std::vector<uint8_t> initial = {}) : parent(MemoryUnit::Create(std::move(initial)))
    {
        IOUnit::AddRef(parent);
    }
    ~MemoryStack()
    {
        IOUnit::Release(unit);
        IOUnit::Release(parent);
    }
    MemoryStack(const MemoryStack&) = delete;
    MemoryStack& operator=(const MemoryStack&) = delete;

    MemoryUnit* parent;
    IOUnit* unit = nullptr;
};

}  // namespace StreamsTest
