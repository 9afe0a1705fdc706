// Throughput of compressed archived files: a large file written to and read from an archive in
// zlib-compressed sectors, with the worker pool and with the calling thread alone, against zip and
// unzip over the same bytes, measured in the same run. Also the peak memory of each phase above
// what the process held when it began.
//
// Run on demand: build with -DTARNWICK_BENCH=ON (without the sanitizers), then
//     SectorBench [size in MiB, default 1024] [folder for the files, default $TMPDIR or /tmp]
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/Packages/Kegfile/SectorUnits.h"
#include "Source/System/Time/Time.h"
#include "bench/Measure.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

extern char** environ;

namespace {

using Bench::StatusKilobytes;

constexpr uint32_t kChunk = 4u << 20;
// How much one read of the archived file asks for (the third argument, in KiB).
uint32_t gReadChunk = kChunk;

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Measures the peak of resident memory from now on, above what is resident now.
struct PeakMemory {
    long start;
    PeakMemory()
    {
        if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", clear);  // resets the peak to the current size
            std::fclose(clear);
        }
        start = StatusKilobytes("VmRSS");
    }
    double AboveStartMiB() const { return (StatusKilobytes("VmHWM") - start) / 1024.0; }
};

// Game data as it comes: text, tables of small numbers, bytes that are compressed already, and
// runs of zeros, in pieces of a few hundred bytes to a few kilobytes.
class Contents {
public:
    void Fill(uint8_t* out, size_t size)
    {
        size_t at = 0;
        while (at < size) {
            const size_t piece = std::min<size_t>(size - at, 256 + Next() % 4096);
            uint8_t* p = out + at;
            switch (Next() % 10) {
            case 0: std::memset(p, 0, piece); break;
            case 1:
            case 2:
            case 3:
                for (size_t i = 0; i < piece; i += 8) {
                    const uint64_t r = Next();
                    std::memcpy(p + i, &r, std::min<size_t>(8, piece - i));
                }
                break;
            case 4:
            case 5:
            case 6: {
                static const char* const words[] = {
                    "<item id=\"", "\" name=\"", "sword", "shield", "\"/>\n", "quest ", "level ", "Emberfall ",
                    "= ",          "texture/",   "npc_",  ".blp",   "\r\n",   "local ", "end\n",  "if "};
                size_t i = 0;
                while (i < piece) {
                    const char* word = words[Next() % 16];
                    const size_t n = std::min(std::strlen(word), piece - i);
                    std::memcpy(p + i, word, n);
                    i += n;
                    if (i < piece && Next() % 3 == 0) p[i++] = uint8_t('0' + Next() % 10);
                }
                break;
            }
            default:
                for (size_t i = 0; i + 4 <= piece; i += 4) {
                    const uint32_t value = uint32_t(Next() % 300);
                    Kegfile::StoreLE32(p + i, value);
                }
                for (size_t i = piece & ~size_t(3); i < piece; ++i) p[i] = 0;
            }
            at += piece;
        }
    }

private:
    uint64_t Next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    uint64_t state = 0x9E3779B97F4A7C15ull;
};

// Runs a tool with its standard output thrown away; its wall time in seconds, or -1.
double RunTool(const std::vector<std::string>& arguments, const char* folder)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "SectorBench: %s failed\n", argv[0]);
        return -1;
    }
    return Seconds(start);
}

struct Phase {
    double seconds = -1;
    double peakMiB = 0;
};

// Writes the plain file into a new archive as one compressed file.
Phase WriteArchive(const std::string& plain, const std::string& archivePath, uint64_t size)
{
    Phase phase;
    std::vector<uint8_t> chunk(kChunk);
    const int source = open(plain.c_str(), O_RDONLY);
    if (source < 0) return phase;
    PeakMemory memory;
    const auto start = std::chrono::steady_clock::now();
    IOUnit* unit = IOFileUnit::Create(archivePath.c_str(), 0x407);
    KFileArchiveHandle archive = nullptr;
    KFileFileHandle file = nullptr;
    bool ok = unit && KFileCreateArchiveUnit(unit, archivePath.c_str(), 0, 0, &archive);
    IOUnit::Release(unit);
    ok = ok && KFileCreateFile(archive, "Data\\world.bin", size, Kegfile::KEG_BLOCK_COMPRESS, &file);
    for (uint64_t at = 0; ok && at < size; at += kChunk) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kChunk, size - at));
        ok = pread(source, chunk.data(), n, off_t(at)) == ssize_t(n) && KFileWriteFile(file, chunk.data(), n);
    }
    ok = file && KFileCloseFile(file) && ok;
    ok = archive && KFileCloseArchive(archive) && ok;
    if (ok) {
        phase.seconds = Seconds(start);
        phase.peakMiB = memory.AboveStartMiB();
    }
    close(source);
    return phase;
}

// Reads the archived file; with a plain file given, compares every chunk with it (not timed).
Phase ReadArchive(const std::string& archivePath, uint64_t size, const std::string& compareWith = "")
{
    Phase phase;
    std::vector<uint8_t> chunk(gReadChunk), expected(compareWith.empty() ? 0 : gReadChunk);
    const int plain = compareWith.empty() ? -1 : open(compareWith.c_str(), O_RDONLY);
    PeakMemory memory;
    const auto start = std::chrono::steady_clock::now();
    KFileArchiveHandle archive = nullptr;
    KFileFileHandle file = nullptr;
    bool ok = KFileOpenArchive(archivePath.c_str(), 0, 0, &archive) &&
              KFileOpenFileEx(archive, "Data\\world.bin", 0, &file) == 1 && KFileGetFileSize(file) == size;
    for (uint64_t at = 0; ok && at < size; at += gReadChunk) {
        const uint32_t n = uint32_t(std::min<uint64_t>(gReadChunk, size - at));
        uint32_t got = 0;
        ok = KFileReadFile(file, chunk.data(), n, &got) && got == n;
        if (ok && plain >= 0)
            ok = pread(plain, expected.data(), n, off_t(at)) == ssize_t(n) &&
                 std::memcmp(chunk.data(), expected.data(), n) == 0;
    }
    ok = file && KFileCloseFile(file) && ok;
    ok = archive && KFileCloseArchive(archive) && ok;
    if (ok) {
        phase.seconds = Seconds(start);
        phase.peakMiB = memory.AboveStartMiB();
    }
    if (plain >= 0) close(plain);
    return phase;
}

// How far the machine itself lets zlib scale right now: the same 4096-byte pieces of the first
// chunks of the file deflated by one thread and by `threads` threads, none of the library involved.
// On a machine that others are busy on, this falls short of the thread count as well.
double MachineScaling(const std::string& plain, uint64_t size, uint32_t threads)
{
    std::vector<uint8_t> data(size_t(std::min<uint64_t>(size, 64u << 20)));
    const int source = open(plain.c_str(), O_RDONLY);
    const bool read = source >= 0 && pread(source, data.data(), data.size(), 0) == ssize_t(data.size());
    if (source >= 0) close(source);
    if (!read) return 0;
    auto run = [&](uint32_t count) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (uint32_t t = 0; t < count; ++t)
            workers.emplace_back([&, t] {
                uint8_t out[8192];
                for (size_t at = size_t(t) * 4096; at + 4096 <= data.size(); at += size_t(4096) * count) {
                    uLongf length = sizeof out;
                    compress2(out, &length, &data[at], 4096, Z_DEFAULT_COMPRESSION);
                }
            });
        for (std::thread& worker : workers) worker.join();
        return Seconds(start);
    };
    const double alone = run(1);
    return alone / run(threads);
}

void Line(const char* what, const Phase& phase, uint64_t size, bool withMemory)
{
    if (phase.seconds < 0) {
        std::printf("%-28s failed\n", what);
        return;
    }
    std::printf("%-28s %8.2f s %9.1f MB/s", what, phase.seconds, size / phase.seconds / 1e6);
    if (withMemory) std::printf("   peak memory +%.1f MiB", phase.peakMiB);
    std::printf("\n");
}

void Ratios(const char* what, const Phase& pool, const Phase& alone, const Phase& tool, const char* toolName)
{
    if (pool.seconds <= 0 || alone.seconds <= 0) return;
    std::printf("  %s: pool %.2fx faster than one worker", what, alone.seconds / pool.seconds);
    if (tool.seconds > 0) std::printf(", %.2fx faster than %s", tool.seconds / pool.seconds, toolName);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // Large blocks always come from the system and go back to it when freed, so that each phase's
    // peak counts what it allocated rather than what an earlier phase left behind.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    const uint64_t size = uint64_t(argc > 1 ? std::atol(argv[1]) : 1024) << 20;
    const char* base = argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    if (argc > 3 && std::atol(argv[3]) > 0) gReadChunk = uint32_t(std::atol(argv[3])) << 10;
    if (size == 0 || size > 0xFFFFFFFFull - 0x10000000) {
        std::fprintf(stderr, "SectorBench: the size must be 1 to 3839 MiB\n");
        return 2;
    }
    std::string folder = std::string(base) + "/sector-bench-XXXXXX";
    if (!mkdtemp(&folder[0])) {
        std::perror("SectorBench: mkdtemp");
        return 2;
    }
    const std::string plain = folder + "/world.bin", archivePath = folder + "/world.keg",
                      zipPath = folder + "/world.zip";

    {
        std::vector<uint8_t> chunk(kChunk);
        Contents contents;
        FILE* out = std::fopen(plain.c_str(), "wb");
        for (uint64_t at = 0; out && at < size; at += kChunk) {
            const size_t n = size_t(std::min<uint64_t>(kChunk, size - at));
            contents.Fill(chunk.data(), n);
            std::fwrite(chunk.data(), 1, n, out);
        }
        if (!out || std::fclose(out) != 0) {
            std::fprintf(stderr, "SectorBench: cannot write %s\n", plain.c_str());
            return 2;
        }
    }

    const uint32_t shares = PlanSectorShares(0xFFFF).count;
    const double machine = MachineScaling(plain, size, shares);
    Phase writePool = WriteArchive(plain, archivePath, size);
    // The stored size, and a check that every byte comes back.
    const Phase verified = ReadArchive(archivePath, size, plain);
    struct stat archiveStat = {};
    stat(archivePath.c_str(), &archiveStat);
    Phase readPool = ReadArchive(archivePath, size);
    LimitSectorShares(1);
    Phase readAlone = ReadArchive(archivePath, size);
    Phase writeAlone = WriteArchive(plain, archivePath, size);
    LimitSectorShares(0);
    Phase zipWrite, unzipRead;
    zipWrite.seconds = RunTool({"zip", "-q", zipPath, "world.bin"}, folder.c_str());
    unzipRead.seconds = RunTool({"unzip", "-p", zipPath}, folder.c_str());
    struct stat zipStat = {};
    stat(zipPath.c_str(), &zipStat);

    std::printf("%.0f MiB of contents in 4096-byte sectors, zlib at its default level; %u processors, %u shares\n",
                size / 1048576.0, Tarnwick::System::GetCpuCount(), shares);
    std::printf("archive %.1f MiB, zip %.1f MiB; every byte read back %s\n", archiveStat.st_size / 1048576.0,
                zipStat.st_size / 1048576.0, verified.seconds >= 0 ? "matched" : "DID NOT MATCH");
    std::printf("staging: writer up to 4 MiB, reader 128 KiB; each read of the benchmark asks for %u KiB\n",
                gReadChunk >> 10);
    std::printf("the machine now: plain zlib on %u threads runs %.2fx as fast as on one\n\n", shares, machine);
    Line("write, pool", writePool, size, true);
    Line("write, one worker", writeAlone, size, true);
    Line("zip", zipWrite, size, false);
    Ratios("write", writePool, writeAlone, zipWrite, "zip");
    Line("read, pool", readPool, size, true);
    Line("read, one worker", readAlone, size, true);
    Line("unzip -p", unzipRead, size, false);
    Ratios("read", readPool, readAlone, unzipRead, "unzip -p");

    unlink(plain.c_str());
    unlink(archivePath.c_str());
    unlink(zipPath.c_str());
    rmdir(folder.c_str());
    return verified.seconds >= 0 && writePool.seconds >= 0 && readPool.seconds >= 0 ? 0 : 1;
}
