// Clocks, calendar conversion and sleeping; the pseudo-random generator; CRC-32 and FNV-1a
// checksums; processor queries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarnwick {
namespace Time {

// Nanoseconds since 2000-01-01 00:00:00 UTC. Earlier moments wrap below zero (two's complement),
// so ToUnixTime can tell them apart from far-future ones.
typedef uint64_t Value;

struct Calendar {
    int year;   // e.g. 2000
    int month;  // 1 to 12
    int day;    // day of the month, from 1
    int hour;
    int minute;
    int second;
    int nanoseconds;  // within the second
    int weekday;      // 0 = Sunday
    int dayOfYear;    // 0 = 1 January
};

// The wall clock now, advanced with the monotonic clock from the moment of the first clock call,
// so it does not jump when the system clock is set.
Value GetCurrentTime();

// The monotonic clock since boot.
uint64_t GetNanoseconds();
uint64_t GetMicroseconds();
uint32_t GetMilliseconds();  // wraps after about 49.7 days: compare with unsigned differences
uint32_t GetSeconds();

// Unix seconds of a value; moments before 1970 give 0, moments from 4294967295 s on give 4294967295.
uint32_t ToUnixTime(Value value);
Value FromUnixTime(uint32_t seconds);

// Coordinated universal time.
void ToCalendar(Value value, Calendar* out);
Value FromCalendar(const Calendar& calendar);

}  // namespace Time

namespace System {

// Sleeps for the milliseconds given (0 returns at once); always true.
bool Sleep(uint32_t milliseconds);

// The process-wide pseudo-random generator, seeded from the millisecond clock on first use; safe to
// call from any thread.
uint32_t Random();

// One draw of the same generator from a state the caller keeps: two linear congruential steps, the
// high halves of both new states make the result; the second becomes the state.
uint32_t AdvanceRandom(uint32_t* state);

// The processor's top frequency in Hz; 0 when it cannot be found.
uint64_t GetCpuFrequency();

// Physical processor cores (logical processors when the cores cannot be counted); at least 1.
uint32_t GetCpuCount();

}  // namespace System

// The standard CRC-32 of the bytes, continued from start (0 for a new checksum).
uint32_t CalculateCrc32(const void* data, size_t length, uint32_t start);

// The 32-bit FNV-1a hash of the text's bytes; null hashes like "".
uint32_t HashStringFNV1a(const char* text);

}  // namespace Tarnwick
