#include "Source/System/Time/Time.h"

#include "Source/System/Memory/Memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Tarnwick {

namespace {

const int64_t kNanosecondsPerSecond = 1000000000;
// Seconds from 1970-01-01 to 2000-01-01.
const int64_t kUnixSecondsAt2000 = 946684800;

uint64_t ReadClock(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

// The wall clock and the monotonic clock read together once; later wall-clock readings are the
// calibrated wall clock advanced by the monotonic clock.
struct Calibration {
    uint64_t monotonicAtCalibration;
    Time::Value wallClockAtCalibration;
};

const Calibration& GetCalibration()
{
    static const Calibration calibration = [] {
        Calibration made;
        made.monotonicAtCalibration = ReadClock(CLOCK_MONOTONIC);
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        made.wallClockAtCalibration = static_cast<Time::Value>(
            (static_cast<int64_t>(wall.tv_sec) - kUnixSecondsAt2000) * kNanosecondsPerSecond + wall.tv_nsec);
        return made;
    }();
    return calibration;
}

// Floor division and its non-negative remainder, for moments before 2000.
int64_t FloorDivide(int64_t value, int64_t divisor, int64_t* remainder)
{
    int64_t quotient = value / divisor;
    int64_t rest = value % divisor;
    if (rest < 0) {
        rest += divisor;
        --quotient;
    }
    *remainder = rest;
    return quotient;
}

}  // namespace

namespace Time {

Value GetCurrentTime()
{
    const Calibration& calibration = GetCalibration();
    return ReadClock(CLOCK_MONOTONIC) - calibration.monotonicAtCalibration + calibration.wallClockAtCalibration;
}

uint64_t GetNanoseconds() { return ReadClock(CLOCK_MONOTONIC); }

uint64_t GetMicroseconds() { return GetNanoseconds() / 1000; }

uint32_t GetMilliseconds() { return static_cast<uint32_t>(GetNanoseconds() / 1000000); }

uint32_t GetSeconds() { return static_cast<uint32_t>(GetNanoseconds() / kNanosecondsPerSecond); }

uint32_t ToUnixTime(Value value)
{
    int64_t nanoseconds;
    int64_t seconds = FloorDivide(static_cast<int64_t>(value), kNanosecondsPerSecond, &nanoseconds);
    seconds += kUnixSecondsAt2000;
    if (seconds < 0) return 0;
    if (seconds > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(seconds);
}

Value FromUnixTime(uint32_t seconds)
{
    return static_cast<Value>((static_cast<int64_t>(seconds) - kUnixSecondsAt2000) * kNanosecondsPerSecond);
}

void ToCalendar(Value value, Calendar* out)
{
    int64_t nanoseconds;
    FloorDivide(static_cast<int64_t>(value), kNanosecondsPerSecond, &nanoseconds);
    time_t seconds = static_cast<time_t>(ToUnixTime(value));
    tm date;
    memset(&date, 0, sizeof date);
    gmtime_r(&seconds, &date);
    out->year = date.tm_year + 1900;
    out->month = date.tm_mon + 1;
    out->day = date.tm_mday;
    out->hour = date.tm_hour;
    out->minute = date.tm_min;
    out->second = date.tm_sec;
    out->nanoseconds = static_cast<int>(nanoseconds);
    out->weekday = date.tm_wday;
    out->dayOfYear = date.tm_yday;
}

Value FromCalendar(const Calendar& calendar)
{
    tm date;
    memset(&date, 0, sizeof date);
    date.tm_year = calendar.year - 1900;
    date.tm_mon = calendar.month - 1;
    date.tm_mday = calendar.day;
    date.tm_hour = calendar.hour;
    date.tm_min = calendar.minute;
    date.tm_sec = calendar.second;
    int64_t seconds = static_cast<int64_t>(timegm(&date));
    return static_cast<Value>((seconds - kUnixSecondsAt2000) * kNanosecondsPerSecond + calendar.nanoseconds);
}

}  // namespace Time

namespace System {

namespace {

// First line of a small text file, or "" when it cannot be read.
std::string ReadFirstLine(const char* path)
{
    std::string line;
    if (FILE* file = fopen(path, "r")) {
        char buffer[256];
        if (fgets(buffer, sizeof buffer, file)) line = buffer;
        fclose(file);
    }
    return line;
}

uint32_t CountPhysicalCores()
{
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    std::set<std::pair<long, long>> cores;
    for (long cpu = 0; cpu < configured; ++cpu) {
        char path[128];
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%ld/topology/physical_package_id", cpu);
        std::string package = ReadFirstLine(path);
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%ld/topology/core_id", cpu);
        std::string core = ReadFirstLine(path);
        if (!package.empty() && !core.empty()) cores.insert(std::make_pair(atol(package.c_str()), atol(core.c_str())));
    }
    return static_cast<uint32_t>(cores.size());
}

}  // namespace

bool Sleep(uint32_t milliseconds)
{
    timespec rest;
    rest.tv_sec = milliseconds / 1000;
    rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {}
    return true;
}

uint32_t AdvanceRandom(uint32_t* state)
{
    uint32_t first = *state * 1103515245u + 12345u;
    uint32_t second = first * 1103515245u + 12345u;
    *state = second;
    return (first & 0xFFFF0000u) | (second >> 16);
}

uint32_t Random()
{
    static std::atomic<uint32_t> state{Time::GetMilliseconds()};
    uint32_t current = state.load(std::memory_order_relaxed);
    uint32_t next;
    uint32_t result;
    do {
        next = current;
        result = AdvanceRandom(&next);
    } while (!state.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return result;
}

uint64_t GetCpuFrequency()
{
    std::string kilohertz = ReadFirstLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (!kilohertz.empty()) {
        uint64_t value = strtoull(kilohertz.c_str(), nullptr, 10);
        if (value) return value * 1000;
    }
    uint64_t hertz = 0;
    if (FILE* file = fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (fgets(line, sizeof line, file)) {
            if (strncmp(line, "cpu MHz", 7) != 0) continue;
            const char* colon = strchr(line, ':');
            if (colon) hertz = static_cast<uint64_t>(strtod(colon + 1, nullptr) * 1e6 + 0.5);
            break;
        }
        fclose(file);
    }
    return hertz;
}

uint32_t GetCpuCount()
{
    static std::atomic<uint32_t> cached{0};
    uint32_t count = cached.load(std::memory_order_relaxed);
    if (count) return count;
    count = CountPhysicalCores();
    if (!count) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<uint32_t>(online) : 1;
    }
    cached.store(count, std::memory_order_relaxed);
    return count;
}

}  // namespace System

namespace {

// The checksum by the byte table, continued from start.
uint32_t TableCrc32(const void* data, size_t length, uint32_t start)
{
    uLong crc = start;
    Memory::ForEachPiece(data, length, [&crc](const char* piece, uint32_t count) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece), count);
        return true;
    });
    return static_cast<uint32_t>(crc);
}

#if defined(__x86_64__)
// The table goes a byte at a time (about 4 GB/s here); patching checks the checksum of every source
// file, so that is a good part of an install's time. Carry-less multiplication folds 64 bytes at a
// time instead (about 14 GB/s): four 128-bit lanes are each carried 512 bits forward (a multiply by
// x^n modulo the polynomial, for two n, one per 64-bit half), then folded into one lane, reduced to
// 64 and 32 bits, and the remainder taken by Barrett reduction; all in the reflected bit order of
// the standard checksum. remainder is the running remainder (the complement of the checksum so
// far); count is a multiple of 16, at least 64.
#define TARNWICK_FOLDING __attribute__((target("pclmul,sse4.1")))

TARNWICK_FOLDING inline __m128i Load(const uint8_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The lane carried forward by the distance whose two factors by holds, plus the next bytes.
TARNWICK_FOLDING inline __m128i Fold(__m128i lane, __m128i by, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, by, 0x00), _mm_clmulepi64_si128(lane, by, 0x11)),
                         next);
}

TARNWICK_FOLDING uint32_t FoldCrc32(const uint8_t* p, size_t count, uint32_t remainder)
{
    const __m128i by512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);    // 512 bits forward
    const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);    // 128 bits forward
    const __m128i by64 = _mm_set_epi64x(0, 0x163cd6124);               // 64 bits forward
    const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);  // floor(x^64 / P) and P
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(remainder)));
    __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
    p += 64;
    count -= 64;
    for (; count >= 64; p += 64, count -= 64) {
        x1 = Fold(x1, by512, Load(p));
        x2 = Fold(x2, by512, Load(p + 16));
        x3 = Fold(x3, by512, Load(p + 32));
        x4 = Fold(x4, by512, Load(p + 48));
    }
    x1 = Fold(x1, by128, x2);
    x1 = Fold(x1, by128, x3);
    x1 = Fold(x1, by128, x4);
    for (; count >= 16; p += 16, count -= 16) x1 = Fold(x1, by128, Load(p));

    // 128 to 64 bits (appending 32 zero bits), then to 32.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(by128, x1, 0x01));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), by64, 0x00));
    // Barrett reduction to the 32-bit remainder.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}
#undef TARNWICK_FOLDING

bool CanFoldCrc32()
{
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}
#endif

}  // namespace

uint32_t CalculateCrc32(const void* data, size_t length, uint32_t start)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (length >= 256 && CanFoldCrc32()) {
        const size_t folded = length & ~size_t(15);
        const uint32_t remainder = FoldCrc32(bytes, folded, ~start);
        return TableCrc32(bytes + folded, length - folded, ~remainder);
    }
#endif
    return TableCrc32(bytes, length, start);
}

uint32_t HashStringFNV1a(const char* text)
{
    uint32_t hash = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p)
        hash = (hash ^ *p) * 16777619u;
    return hash;
}

}  // namespace Tarnwick
