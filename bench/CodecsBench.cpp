// Throughput of the digests and of unit expansion, against outside tools and plain library calls
// measured in the same run. Run on demand: build with -DTARNWICK_BENCH=ON, then ./CodecsBench.
#include "Source/Packages/Kegfile/Compression.h"
#include "Source/System/Digest/Digest.h"
#include "Source/System/Digest/DigestDetail.h"

#include <bzlib.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of a command of the system, read from a file so that pipes do not count.
double ToolSeconds(const std::string& command)
{
    auto start = std::chrono::steady_clock::now();
    // A command that fails gives -1 in place of a time, and Report then prints a negative time and
    // ratio for it.
    if (std::system(command.c_str()) != 0) return -1;
    return Seconds(start);
}

// The generator has a fixed seed, so each run measures the same bytes. Runs of 3 to 202 zeros and
// repeated phrases pack well, while the 32-byte random stretches hardly pack at all. The last
// piece may overshoot the size and is cut off.
std::string Sample(size_t size)
{
    std::mt19937 generator(1);
    std::string data;
    while (data.size() < size) {
        switch (generator() % 4) {
        case 0: data += std::string(3 + generator() % 200, '\0'); break;
        case 1: data += "texture mip level " + std::to_string(generator() % 5000) + " "; break;
        case 2:
            for (int i = 0; i < 32; ++i) data += char(generator());
            break;
        default: data += "Emberfall world data "; break;
        }
    }
    data.resize(size);
    return data;
}

// Seconds to digest the data in updates of 1 MiB.
template <typename Context, size_t DigestSize>
double TimeDigest(void (*init)(Context*), void (*update)(Context*, const void*, uint32_t),
                  void (*final)(Context*, uint8_t*), const std::string& data)
{
    auto start = std::chrono::steady_clock::now();
    Context context;
    init(&context);
    // Each update takes a full 1 MiB, so the size of the data must be a multiple of that, or the
    // last update would read past the end. The 512 MiB sample makes 512 updates.
    for (size_t at = 0; at < data.size(); at += 1 << 20) update(&context, data.data() + at, 1 << 20);
    uint8_t digest[DigestSize];
    final(&context, digest);
    return Seconds(start);
}

// The ratio is ours divided by theirs, so below 1 means ours was faster: 0.5 s against 1.0 s
// prints 0.50.
void Report(const char* what, double ours, double theirs, const char* against)
{
    std::printf("%-34s %8.3f s   %-28s %8.3f s   ratio %.2f\n", what, ours, against, theirs, ours / theirs);
}

}  // namespace

int main()
{
    const size_t digestSize = size_t(512) << 20;
    std::string data = Sample(digestSize);
    // Both SHA-1 timings call the same three functions. Only this switch tells them apart, so it
    // has to be set before each.
    Tarnwick::DigestDetail::UseSHA1Instructions(false);
    const double sha1Portable =
        TimeDigest<Tarnwick::SHA1Context, 20>(Tarnwick::SHA1Init, Tarnwick::SHA1Update, Tarnwick::SHA1Final, data);
    Tarnwick::DigestDetail::UseSHA1Instructions(true);
    const double sha1Ours =
        TimeDigest<Tarnwick::SHA1Context, 20>(Tarnwick::SHA1Init, Tarnwick::SHA1Update, Tarnwick::SHA1Final, data);
    const double md5Ours =
        TimeDigest<Tarnwick::MD5Context, 16>(Tarnwick::MD5Init, Tarnwick::MD5Update, Tarnwick::MD5Final, data);

    // The tools read a file that is written only now, so its writing does not slow our timings.
    const char* path = "/tmp/tarnwick-codecs-bench.bin";
    if (FILE* file = std::fopen(path, "wb")) {
        std::fwrite(data.data(), 1, data.size(), file);
        std::fclose(file);
    }
    // This time also holds the start of the shell and the tool and the reading of the file, which
    // our own timings do not have.
    const double sha1Tool = ToolSeconds(std::string("sha1sum ") + path + " >/dev/null");
    Report("SHA-1 of 512 MiB", sha1Ours, sha1Tool, "sha1sum");
    Report("SHA-1 of 512 MiB, portable code", sha1Portable, sha1Tool, "sha1sum");
    Report("MD5 of 512 MiB", md5Ours, ToolSeconds(std::string("md5sum ") + path + " >/dev/null"), "md5sum");
    std::remove(path);

    // 4 KiB sectors, as the archives are written: compress once, then expand every sector.
    const uint32_t sector = 4096;
    // 256 MiB / 4096 gives 65536 sectors, taken from the first half of the sample.
    const size_t sectors = (size_t(256) << 20) / sector;
    std::vector<std::string> units(sectors);
    const KFileCompressionMethod zlib = {KEG_COMPRESS_ZLIB, 0};
    for (size_t i = 0; i < sectors; ++i) {
        std::vector<uint8_t> out(sector);
        // Goes in as the room in the buffer and comes back as the length of the unit, which is
        // what gets stored below.
        uint32_t size = sector;
        bool checksum = false;
        CompressBuffer(out.data(), &size, &checksum, data.data() + i * sector, sector, 1, &zlib);
        units[i].assign(reinterpret_cast<char*>(out.data()), size);
    }
    // One buffer serves all the loops below, so no allocation is timed.
    std::vector<uint8_t> out(sector);
    auto start = std::chrono::steady_clock::now();
    for (const std::string& unit : units) {
        uint32_t size = sector;
        if (!DecompressBuffer(out.data(), &size, unit.data(), uint32_t(unit.size()))) return 1;
    }
    // Kept past the next report, because the in-place run is compared with it too.
    double ours = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (const std::string& unit : units) {
        uLongf size = sector;
        if (unit[0] != KEG_COMPRESS_ZLIB) continue;
        // The byte in front names the method and the zlib stream follows it, hence the + 1 and the
        // size - 1.
        if (uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(unit.data()) + 1, uLong(unit.size() - 1)) !=
            Z_OK)
            return 1;
    }
    Report("expand 256 MiB of zlib sectors", ours, Seconds(start), "zlib uncompress");

    // Expanding in place, as the sector reader does with units read into the caller's buffer.
    start = std::chrono::steady_clock::now();
    for (const std::string& unit : units) {
        // The unit is put at the end of the buffer and expanded towards its start: one of 1500
        // bytes lies at offset 2596. It must not be longer than a sector, or it would begin before
        // the buffer. The copy counts in the time.
        std::memcpy(out.data() + sector - unit.size(), unit.data(), unit.size());
        uint32_t size = sector;
        if (!DecompressBuffer(out.data(), &size, out.data() + sector - unit.size(), uint32_t(unit.size()))) return 1;
    }
    Report("expand the same in place", Seconds(start), ours, "expand from a separate buffer");

    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < sectors; ++i) {
        uint32_t size = sector;
        bool checksum = false;
        CompressBuffer(out.data(), &size, &checksum, data.data() + i * sector, sector, 1, &zlib);
    }
    ours = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < sectors; ++i) {
        uLongf size = sector;
        // The result is not looked at: a sector whose packed form does not fit in 4096 bytes
        // returns an error, and its time still counts.
        compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()) + i * sector, sector,
                  Z_DEFAULT_COMPRESSION);
    }
    Report("compress 256 MiB into zlib sectors", ours, Seconds(start), "zlib compress2");
    return 0;
}
