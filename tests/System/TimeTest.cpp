#include "Source/System/Time/Time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Tarnwick {
namespace {

const Time::Value kSecond = 1000000000ull;

TEST(TimeTest, UnixTimeConversionsAndLimits)
{
    EXPECT_EQ(946684800u, Time::ToUnixTime(0));
    EXPECT_EQ(0u, Time::FromUnixTime(946684800u));
    // Moments before 2000 round-trip and order as expected once read back.
    EXPECT_EQ(0u, Time::ToUnixTime(Time::FromUnixTime(0)));
    EXPECT_EQ(788918400u, Time::ToUnixTime(Time::FromUnixTime(788918400u)));
    EXPECT_EQ(4294967295u, Time::ToUnixTime(Time::FromUnixTime(4294967295u)));
    // Before 1970 gives 0; from 4294967295 seconds on gives 4294967295.
    EXPECT_EQ(0u, Time::ToUnixTime(Time::FromUnixTime(0) - 1));
    EXPECT_EQ(4294967295u, Time::ToUnixTime(Time::FromUnixTime(4294967295u) + 5 * kSecond));
    // Fractions of a second are cut, not rounded.
    EXPECT_EQ(946684800u, Time::ToUnixTime(kSecond - 1));
}

// Every field, "year/month/day hour:minute:second.nanoseconds weekday dayOfYear".
std::string CalendarOf(Time::Value value)
{
    Time::Calendar calendar;
    memset(&calendar, 0xFF, sizeof calendar);
    Time::ToCalendar(value, &calendar);
    char text[96];
    snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d.%09d w%d d%d", calendar.year, calendar.month, calendar.day,
             calendar.hour, calendar.minute, calendar.second, calendar.nanoseconds, calendar.weekday,
             calendar.dayOfYear);
    return text;
}

TEST(TimeTest, CalendarFields)
{
    EXPECT_EQ("2000/1/1 0:0:0.000000000 w6 d0", CalendarOf(0));
    EXPECT_EQ("2024/2/29 0:0:0.999999999 w4 d59", CalendarOf(Time::FromUnixTime(1709164800u) + 999999999));
    // Half a second before 2000.
    EXPECT_EQ("1999/12/31 23:59:59.500000000 w5 d364", CalendarOf(Time::FromUnixTime(946684799u) + 500000000));
}

TEST(TimeTest, CalendarRoundTrips)
{
    const Time::Value values[] = {
        0,
        123456789,                                    // nanoseconds kept
        Time::FromUnixTime(1709164800u) + 999999999,  // 2024-02-29, leap day
        Time::FromUnixTime(946684799u),               // 1999-12-31 23:59:59, before the epoch
        Time::FromUnixTime(946684799u) + 500000000,   // half a second before the epoch
        Time::FromUnixTime(4000000000u),              // 2096
    };
    for (Time::Value value : values) {
        Time::Calendar calendar;
        Time::ToCalendar(value, &calendar);
        EXPECT_EQ(value, Time::FromCalendar(calendar)) << "value " << value;
    }
}

TEST(TimeTest, ClocksAgreeWithTheSystem)
{
    uint32_t before = Time::ToUnixTime(Time::GetCurrentTime());
    uint32_t system = static_cast<uint32_t>(time(nullptr));
    EXPECT_LE(before > system ? before - system : system - before, 2u);

    // The millisecond clock is the nanosecond clock: read between two readings of it, it lies between
    // them however long the machine keeps us waiting in between.
    uint32_t first = static_cast<uint32_t>(Time::GetNanoseconds() / 1000000);
    uint32_t milliseconds = Time::GetMilliseconds();
    uint32_t last = static_cast<uint32_t>(Time::GetNanoseconds() / 1000000);
    EXPECT_LE(uint32_t(milliseconds - first), uint32_t(last - first));
    EXPECT_LE(Time::GetMicroseconds() / 1000000, static_cast<uint64_t>(Time::GetSeconds()) + 1);
}

TEST(TimeTest, SleepWaitsTheTimeGiven)
{
    uint64_t start = Time::GetNanoseconds();
    EXPECT_TRUE(System::Sleep(0));
    // Only "not a real sleep": a loaded machine may take a while to run us again.
    EXPECT_LT(Time::GetNanoseconds() - start, 500000000u);

    start = Time::GetNanoseconds();
    EXPECT_TRUE(System::Sleep(60));
    uint64_t slept = Time::GetNanoseconds() - start;
    EXPECT_GE(slept, 60000000u);
    EXPECT_LT(slept, 2000000000u);
}

TEST(TimeTest, RandomGeneratorStep)
{
    uint32_t state = 1;
    EXPECT_EQ(0x41C6967Eu, System::AdvanceRandom(&state));
    EXPECT_EQ(0x967EB0E7u, state);
}

// Recovers the shared generator's state from two draws: the low half of a draw is the high half
// of the state after it, so only 65536 states are possible.
bool RecoverRandomState(uint32_t first, uint32_t second, uint32_t* state)
{
    int found = 0;
    for (uint32_t low = 0; low < 0x10000; ++low) {
        uint32_t candidate = ((first & 0xFFFFu) << 16) | low;
        uint32_t next = candidate;
        if (System::AdvanceRandom(&next) == second) {
            *state = next;
            ++found;
        }
    }
    return found == 1;
}

TEST(TimeTest, RandomDrawsFromManyThreadsFollowOneSequence)
{
    uint32_t first = System::Random();
    uint32_t second = System::Random();
    uint32_t state;
    ASSERT_TRUE(RecoverRandomState(first, second, &state));

    const int kThreads = 6;
    const int kDraws = 20000;
    std::vector<std::vector<uint32_t>> draws(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&draws, t] {
            for (int i = 0; i < kDraws; ++i) draws[t].push_back(System::Random());
        });
    }
    for (std::thread& thread : threads) thread.join();

    // No draw lost or repeated: together they are exactly the next draws of the sequence.
    std::vector<uint32_t> all;
    for (const std::vector<uint32_t>& some : draws) all.insert(all.end(), some.begin(), some.end());
    std::vector<uint32_t> expected;
    for (int i = 0; i < kThreads * kDraws; ++i) expected.push_back(System::AdvanceRandom(&state));
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(all == expected);
}

// Every length, start and alignment gives the checksum of the bit-by-bit definition; long inputs
// are reckoned in large steps, so lengths around each step's edges matter.
TEST(TimeTest, ChecksumsOfEveryLengthAndAlignment)
{
    std::vector<uint8_t> bytes(70000 + 16);
    uint32_t x = 12345;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    auto bitwise = [&](const uint8_t* p, size_t n, uint32_t start) {
        uint32_t crc = ~start;
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (size_t n : {1023u, 1024u, 1025u, 4096u + 15u, 65536u + 63u, 70000u}) lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t offset : {size_t(0), size_t(1), size_t(7), size_t(15)}) {
            for (uint32_t start : {0u, 0xCBF43926u, 0xFFFFFFFFu}) {
                ASSERT_EQ(CalculateCrc32(bytes.data() + offset, n, start), bitwise(bytes.data() + offset, n, start))
                    << "length " << n << " offset " << offset << " start " << start;
            }
        }
    }
    // In two parts, split anywhere, the same as whole.
    const uint32_t whole = CalculateCrc32(bytes.data(), 70000, 0);
    for (size_t split : {size_t(1), size_t(63), size_t(64), size_t(300), size_t(69999)})
        EXPECT_EQ(CalculateCrc32(bytes.data() + split, 70000 - split, CalculateCrc32(bytes.data(), split, 0)), whole);
}

TEST(TimeTest, ChecksumsMatchTheStandardValues)
{
    const char* digits = "123456789";
    EXPECT_EQ(0xCBF43926u, CalculateCrc32(digits, 9, 0));
    EXPECT_EQ(0xCBF43926u, CalculateCrc32(digits + 4, 5, CalculateCrc32(digits, 4, 0)));
    EXPECT_EQ(0u, CalculateCrc32(digits, 0, 0));

    EXPECT_EQ(2166136261u, HashStringFNV1a(""));
    EXPECT_EQ(2166136261u, HashStringFNV1a(nullptr));
    EXPECT_EQ(0xE40C292Cu, HashStringFNV1a("a"));
    EXPECT_EQ(0xBF9CF968u, HashStringFNV1a("foobar"));
}

TEST(TimeTest, ProcessorCountIsWithinTheLogicalProcessors)
{
    uint32_t count = System::GetCpuCount();
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(count, System::GetCpuCount());
}

}  // namespace
}  // namespace Tarnwick
