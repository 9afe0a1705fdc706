// Patch records against bspatch in the same run: a file of the chosen size is changed as patches
// change game data, bsdiff makes the difference, and the same difference is applied once by
// bspatch (from its own file) and once as a patch record read from a file, each in a process of
// its own. Prints both times and memory (the record's apply also as its peak above what the
// process held before: the source, the output and what the apply itself needs) and the ratios.
//
//     PatchBench [MiB] [folder]
//
// Needs bsdiff and bspatch (Debian packages of those names). Run on demand, see README.
#include "Installer/Source/Engine/InstallerBSDiff.h"
#include "bench/Measure.h"
#include "tests/fixtures/PatchRecords.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bench::Measure;
using Bench::RunTimed;
using Bench::StatusKilobytes;

std::string ReadWhole(const std::string& path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    bytes.resize(size_t(lseek(fd, 0, SEEK_END)));
    const bool read = pread(fd, &bytes[0], bytes.size(), 0) == ssize_t(bytes.size());
    close(fd);
    return read ? bytes : std::string();
}

bool WriteWhole(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// A record in a file, read where the apply asks.
class FileRecord : public PTCRecordSource {
public:
    explicit FileRecord(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ >= 0) size_ = uint32_t(lseek(fd_, 0, SEEK_END));
    }
    ~FileRecord() override
    {
        if (fd_ >= 0) close(fd_);
    }
    uint32_t Size() const override { return size_; }
    bool Read(uint64_t offset, uint32_t count, void* into) override
    {
        return pread(fd_, into, count, off_t(offset)) == ssize_t(count);
    }

private:
    int fd_;
    uint32_t size_ = 0;
};

// The child's side: source, record file, output file. Prints the peak above the start in KiB.
int ApplyRecord(const char* sourcePath, const char* recordPath, const char* outputPath)
{
    const long start = StatusKilobytes("VmRSS");
    // The source as the patch converter loads it: into a work buffer, read whole.
    std::unique_ptr<PTCOutputBuffer> source(new PTCOutputBuffer);
    const int in = open(sourcePath, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 1;
    source->Allocate(uint32_t(lseek(in, 0, SEEK_END)));
    const bool loaded = pread(in, source->data, source->size, 0) == ssize_t(source->size);
    close(in);
    if (!loaded) return 1;
    FileRecord record(recordPath);
    std::unique_ptr<PTCOutputBuffer> output(new PTCOutputBuffer);
    const OpResult result = GWUpdate::PTCApply("bench", source->data, source->size, 0, record, *output);
    if (result.code >= kResultError) {
        fprintf(stderr, "%s\n", result.message.c_str());
        return 1;
    }
    const int fd = open(outputPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && write(fd, output->data, output->size) == ssize_t(output->size);
    if (fd >= 0) close(fd);
    printf("%ld\n", StatusKilobytes("VmHWM") - start);
    return written ? 0 : 1;
}

// Game data as patches change it: a base of mixed bytes, then edits, insertions and moved blocks.
void MakePair(size_t size, std::string* oldBytes, std::string* newBytes)
{
    std::mt19937 random(4117);
    oldBytes->clear();
    while (oldBytes->size() < size) {
        switch (random() % 3) {
        case 0: oldBytes->append(64 + random() % 512, '\0'); break;
        case 1: oldBytes->append("mesh vertex table " + std::to_string(random() % 100000) + "\n"); break;
        default:
            for (int i = 0; i < 256; ++i) oldBytes->push_back(char(random()));
            break;
        }
    }
    oldBytes->resize(size);
    *newBytes = *oldBytes;
    for (size_t i = 0; i < size / 4096; ++i) (*newBytes)[random() % newBytes->size()] = char(random());
    newBytes->insert(size / 3, std::string(100000, 'n'));
    newBytes->erase(size / 2, 50000);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "--apply") == 0) return ApplyRecord(argv[2], argv[3], argv[4]);
    const long mib = argc > 1 ? atol(argv[1]) : 64;
    std::string folder = argc > 2 ? argv[2] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    folder += "/patchbench-" + std::to_string(getpid());
    if (mib < 1 || system(("mkdir -p '" + folder + "'").c_str()) != 0) return 2;
    const std::string oldPath = folder + "/old", newPath = folder + "/new", patchPath = folder + "/patch",
                      recordPath = folder + "/record", out1 = folder + "/out-bspatch", out2 = folder + "/out-record";

    // The files are made in a child, so that this process stays small for the ones it starts.
    fflush(nullptr);
    const pid_t maker = fork();
    if (maker == 0) {
        std::string oldBytes, newBytes, difference, error;
        MakePair(size_t(mib) << 20, &oldBytes, &newBytes);
        if (!WriteWhole(oldPath, oldBytes) || !WriteWhole(newPath, newBytes)) _exit(1);
        if (system(("bsdiff '" + oldPath + "' '" + newPath + "' '" + patchPath + "'").c_str()) != 0) _exit(1);
        if (!TarnwickTest::MakeDifference(oldBytes, newBytes, &difference, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            _exit(1);
        }
        const std::string record = TarnwickTest::PatchRecord(
            2, TarnwickTest::Crc32(oldBytes), uint32_t(oldBytes.size()), uint32_t(newBytes.size()), difference);
        _exit(WriteWhole(recordPath, record) ? 0 : 1);
    }
    int made = -1;
    waitpid(maker, &made, 0);
    if (!WIFEXITED(made) || WEXITSTATUS(made) != 0) {
        fprintf(stderr, "could not make the files (bsdiff installed?)\n");
        return 1;
    }

    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    // Each three times, the fastest run counting: the machine is shared.
    const std::string above = folder + "/above";
    Measure bspatch, record;
    for (int run = 0; run < 3; ++run) {
        const Measure a = RunTimed({"bspatch", oldPath, out1, patchPath});
        const Measure b = RunTimed({"/bin/sh", "-c",
                                    "'" + std::string(self) + "' --apply '" + oldPath + "' '" + recordPath + "' '" +
                                        out2 + "' > '" + above + "'"});
        if (run == 0 || a.seconds < bspatch.seconds) bspatch = a;
        if (run == 0 || b.seconds < record.seconds) record = b;
    }
    const double aboveMiB = atol(ReadWhole(above).c_str()) / 1024.0;
    const std::string expected = ReadWhole(newPath);
    const bool same = ReadWhole(out1) == expected && ReadWhole(out2) == expected;
    const double oldMiB = mib, newMiB = expected.size() / 1048576.0;

    printf("PatchBench: %ld MiB old, %.1f MiB new, bsdiff patch %.1f MiB, record %.1f MiB\n", mib, newMiB,
           ReadWhole(patchPath).size() / 1048576.0, ReadWhole(recordPath).size() / 1048576.0);
    printf("  bspatch          %8.3f s  %8.1f MiB peak\n", bspatch.seconds, bspatch.peakMiB);
    printf("  patch record     %8.3f s  %8.1f MiB peak, %.1f MiB above the process's start (old + new = %.1f)\n",
           record.seconds, record.peakMiB, aboveMiB, oldMiB + newMiB);
    printf("  record / bspatch time   %6.2f\n", record.seconds / bspatch.seconds);
    printf("  apply memory - (old + new)   %6.2f MiB\n", aboveMiB - (oldMiB + newMiB));
    printf("  outputs %s\n", same && bspatch.status == 0 && record.status == 0 ? "as expected" : "WRONG");
    if (!getenv("PATCHBENCH_KEEP")) system(("rm -rf '" + folder + "'").c_str());
    return same ? 0 : 1;
}
