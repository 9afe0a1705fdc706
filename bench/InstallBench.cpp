// The whole install of a patch of loose files, against copying the same files with outside tools in
// the same run. It makes an installed game and a signed patch with the test fixtures' tools, runs
// the updater on them (start-up, the script generator, the install, the clean-up) in a process of
// its own, checks the game byte for byte, and prints the install's time and peak memory beside
// `cp -r` of the game's loose files and `cp` plus `sync` of the changed bytes, with the ratios.
//
//     InstallBench [--files N] [--per-folder K] [--file-size BYTES] [--unchanged-mib M] [--spare]
//                  [--settle SECONDS] [--folder DIR] [--keep] [--wrap "PROFILER ARGS"]
//
// --files and --per-folder give the loose files to patch and how many share a folder (0: all in
// one folder); --file-size their size; --unchanged-mib adds a file of that size that the patch
// leaves alone (the install should not grow with it); --spare lets the patch rebuild the spare
// archive as well (by default the patch says IgnoreBackupKeg); --settle waits that long before each
// measurement (see Settle); --wrap runs the install under a profiler (its time and memory then
// count too). Run on demand, see README.
#include "Installer/Source/App/StartUp.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "bench/Measure.h"
#include "tests/fixtures/ArchiveBuilder.h"
#include "tests/fixtures/BundlePlist.h"
#include "tests/fixtures/PatchRecords.h"
#include "tests/fixtures/RedirectedFolders.h"
#include "tests/fixtures/SignedArchive.h"
#include "tests/fixtures/TempDir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    long files = 10000;
    long perFolder = 100;
    long fileSize = 2048;
    long unchangedMiB = 0;
    bool spare = false;
    bool keep = false;
    long settle = -1;  // seconds; -1: by the bytes made
    std::string folder;
    std::vector<std::string> wrap;  // a profiler to run the install under, e.g. "strace -c -f -o out"
};

using Bench::Measure;
using Bench::RunTimed;

Measure Shell(const std::string& command) { return RunTimed({"/bin/sh", "-c", command}); }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Every measurement starts on a settled disk. A game is installed long before its patch comes, but
// this one was made a moment ago: on a virtual disk the host may still be writing out the hundreds
// of megabytes just made, long after the sync here returned, and meanwhile every freed block the
// file system hands on to the device (online discard) waits behind them. At 100k files the
// install's deletes took 7.0-8.0 s when it began at once or 10 s after the game was made, and
// 3.7-3.9 s when it began 20 or 30 s after.
void Settle(long seconds)
{
    Shell("sync");
    if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}

const char kLocalization[] = "<localization>\n"
                             "UnableToStartUp          The updater could not start.\n"
                             "OK                       &amp;OK\n"
                             "InstallSuccessful        Emberfall is up to date.\n"
                             "</localization>\n";
const char kProductData[] = "<product_data>\nProductName Emberfall\n</product_data>\n";

// The contents of loose file i before and after the patch: the new one differs in every 61st byte.
void Contents(long i, long size, std::string* before, std::string* after)
{
    before->resize(static_cast<size_t>(size));
    uint32_t x = 2654435761u * static_cast<uint32_t>(i + 1);
    for (long k = 0; k < size; ++k) {
        x = x * 1103515245u + 12345u;
        (*before)[static_cast<size_t>(k)] = static_cast<char>(x >> 24);
    }
    *after = *before;
    for (long k = i % 61; k < size; k += 61) (*after)[static_cast<size_t>(k)] ^= 0x5A;
}

std::string LoosePath(const Options& options, long i)
{
    char name[64];
    if (options.perFolder > 0)
        snprintf(name, sizeof name, "Files/d%05ld/f%07ld.dat", i / options.perFolder, i);
    else
        snprintf(name, sizeof name, "Files/f%07ld.dat", i);
    return name;
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The installed game (core layout, one locale), its loose files, the expected result and the signed
// patch beside the game. Returns the patch's key ("" when something failed).
std::string MakeGameAndPatch(const Options& options, const TarnwickTest::TempDir& temp)
{
    std::string error;
    TarnwickTest::WriteBundlePlist(temp, "Game/Emberfall.app", {{"CFBundleVersion", "1.1"}});
    temp.MakeFolder("Game/Data/enUS");
    for (const auto& archive :
         std::vector<std::pair<std::string, std::string>>{{"Game/Data/core.KEG", "core.dat"},
                                                          {"Game/Data/enUS/lang-enUS.KEG", "lang.dat"},
                                                          {"Game/Data/enUS/voice-enUS.KEG", "voice.dat"}}) {
        if (!TarnwickTest::MakeArchive(temp.Join(archive.first), {{archive.second, archive.first}}, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return std::string();
        }
    }
    if (options.unchangedMiB > 0) {
        const std::string command = "head -c " + std::to_string(options.unchangedMiB) + "M /dev/urandom > " +
                                    Quoted(temp.Join("Game/Data/unchanged.bin"));
        if (Shell(command).status != 0) return std::string();
    }

    std::vector<TarnwickTest::ArchiveEntry> entries = {
        {"InstallCD\\Unpack\\Localization.xml", kLocalization},
        {"InstallCD\\Unpack\\ProductData.xml", kProductData},
        {"patch.cmd", options.spare ? "PatchVersion 1.2\r\n" : "PatchVersion 1.2\r\nIgnoreBackupKeg\r\n"},
        {"revert.lst", ""},
        {"delete.lst", ""},
    };
    std::string patchList, diskList;
    std::string before, after;
    for (long i = 0; i < options.files; ++i) {
        const std::string relative = LoosePath(options, i);
        for (const char* root : {"Game/", "New/"})
            temp.MakeFolder(std::string(root) + relative.substr(0, relative.rfind('/')));
        Contents(i, options.fileSize, &before, &after);
        if (!WriteFile(temp.Join("Game/" + relative), before) || !WriteFile(temp.Join("New/" + relative), after))
            return std::string();
        std::string diff(before.size(), '\0');
        for (size_t k = 0; k < diff.size(); ++k) diff[k] = static_cast<char>(after[k] - before[k]);
        const std::string payload = TarnwickTest::Difference({{static_cast<int64_t>(after.size()), 0, 0}}, diff, "");
        char name[32];
        snprintf(name, sizeof name, "p%07ld.ptc", i);
        // Run-length coded, as a patch carries its differences packed: the diff block is mostly zeros.
        entries.push_back({name, TarnwickTest::RunLengthRecord(TarnwickTest::Crc32(before), uint32_t(before.size()),
                                                               uint32_t(after.size()), payload)});
        std::string engine = relative;
        for (char& c : engine)
            if (c == '/') c = '\\';
        patchList += engine + ";" + name + ";base\r\n";
        diskList += engine + ";base\r\n";
    }
    entries.push_back({"patch.lst", patchList});
    entries.push_back({"hdfiles.lst", diskList});
    const std::string patch = temp.Join("Game/qel-patch.KEG");
    if (!TarnwickTest::MakeArchive(patch, entries, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return std::string();
    }
    return TarnwickTest::SignArchiveFile(patch, "ARCHIVE");
}

// The scripted front end without its record of the progress sheet's messages and bar: the tests'
// front end keeps every call, two a file here, which no front end of the updater does.
class BenchFrontEnd : public ScriptedFrontEnd {
public:
    void ProgressSheetUpdateBar(float) override {}
    void ProgressSheetSetMessage(const char*) override {}
};

// The child's side: the updater started from the game's bundle, answered by the scripted front end.
int RunInstall(const std::string& root, const std::string& key)
{
    TarnwickTest::RedirectedFolders folders(root + "/sandbox");
    TarnwickTest::DefaultKeyForTest useKey(key);
    BenchFrontEnd frontEnd;
    return InstallerApplicationMain(
        {"updater", "--path", root + "/Game/Emberfall.app", "--errors", root + "/messages.log"}, &frontEnd);
}

// Runs work(i) for i below count on that many threads.
template <typename Work>
void OnThreads(size_t count, size_t threads, const Work& work)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < count;) work(i);
        });
    for (std::thread& worker : workers) worker.join();
}

// The child's side of the plain replace: every file of the list replaced the way a transaction
// must, with nothing around it. The new bytes are written beside each file, synced, exchanged with
// the old file, the exchanges synced, and the old bytes deleted, as the rm below deletes. No install
// of these files can be faster than this on the same disk.
int PlainReplace(const std::string& listFile)
{
    std::vector<std::string> files;
    std::ifstream list(listFile);
    for (std::string line; std::getline(list, line);) files.push_back(line);
    if (files.empty()) return 1;
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> marks{Clock::now()};
    std::atomic<bool> failed{false};
    auto fail = [&failed](bool bad) {
        if (bad) failed = true;
    };
    OnThreads(files.size(), 8, [&](size_t i) {
        struct stat old {};
        const int fd = open((files[i] + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        fail(fd < 0 || stat(files[i].c_str(), &old) != 0);
        if (fd < 0) return;
        // A megabyte at a time from one buffer, as a copy writes.
        const std::string bytes(static_cast<size_t>(std::min<off_t>(old.st_size, 1 << 20)), static_cast<char>(i));
        for (off_t left = old.st_size; left > 0 && !failed;) {
            const size_t size = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(bytes.size())));
            fail(write(fd, bytes.data(), size) != static_cast<ssize_t>(size));
            left -= static_cast<off_t>(size);
        }
        close(fd);
    });
    marks.push_back(Clock::now());
    sync();
    marks.push_back(Clock::now());
    OnThreads(files.size(), 8, [&](size_t i) {
        fail(renameat2(AT_FDCWD, (files[i] + ".new").c_str(), AT_FDCWD, files[i].c_str(), RENAME_EXCHANGE) != 0);
    });
    sync();
    marks.push_back(Clock::now());
    OnThreads(files.size(), 16, [&](size_t i) { fail(unlink((files[i] + ".new").c_str()) != 0); });
    marks.push_back(Clock::now());
    // Its steps, for the parent to print: write, sync, exchange and sync, delete.
    std::ofstream steps(listFile + ".steps");
    for (size_t k = 1; k < marks.size(); ++k)
        steps << std::chrono::duration<double>(marks[k] - marks[k - 1]).count() << "\n";
    return failed ? 1 : 0;
}

void PrintLine(const char* what, const Measure& measure)
{
    printf("  %-34s %9.3f s  %8.1f MiB peak  (exit %d)\n", what, measure.seconds, measure.peakMiB, measure.status);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "--run-install") == 0) return RunInstall(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "--plain-replace") == 0) return PlainReplace(argv[2]);

    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (option == "--files")
            options.files = atol(value());
        else if (option == "--per-folder")
            options.perFolder = atol(value());
        else if (option == "--file-size")
            options.fileSize = atol(value());
        else if (option == "--unchanged-mib")
            options.unchangedMiB = atol(value());
        else if (option == "--spare")
            options.spare = true;
        else if (option == "--keep")
            options.keep = true;
        else if (option == "--settle")
            options.settle = atol(value());
        else if (option == "--folder")
            options.folder = value();
        else if (option == "--wrap") {
            std::string words = value();
            for (size_t start = 0; start < words.size();) {
                size_t end = words.find(' ', start);
                if (end == std::string::npos) end = words.size();
                if (end > start) options.wrap.push_back(words.substr(start, end - start));
                start = end + 1;
            }
        } else {
            fprintf(stderr,
                    "usage: %s [--files N] [--per-folder K] [--file-size BYTES] [--unchanged-mib M] "
                    "[--spare] [--settle SECONDS] [--folder DIR] [--keep] [--wrap \"PROFILER ARGS\"]\n",
                    argv[0]);
            return 2;
        }
    }
    if (options.files < 1 || options.fileSize < 1) return 2;

    TarnwickTest::TempDir temp =
        options.folder.empty() ? TarnwickTest::TempDir() : TarnwickTest::TempDir(options.folder);
    const std::string root = temp.Path();
    temp.MakeFolder("sandbox/data");
    temp.MakeFolder("sandbox/cache");
    if (options.settle < 0) {
        // The old and the new files, each in blocks of at least 4 KiB, and the unchanged file: at
        // 10k small files nothing was seen to wait, at 100k a wait of 10 s was too short.
        const double made = 2.0 * options.files * std::max(options.fileSize, 4096L) + options.unchangedMiB * 1048576.0;
        options.settle = made >= 256 * 1048576.0 ? 30 : 0;
    }
    printf("InstallBench: %ld files of %ld bytes, %s, %.1f MB changed, %ld MiB unchanged%s, %ld s to settle, in %s\n",
           options.files, options.fileSize,
           options.perFolder > 0 ? (std::to_string(options.perFolder) + " a folder").c_str() : "all in one folder",
           options.files * double(options.fileSize) / 1e6, options.unchangedMiB,
           options.spare ? ", spare archive rebuilt" : "", options.settle, root.c_str());
    fflush(stdout);
    // The game and the patch are made in a child, so that this process stays small: a program it
    // starts inherits its peak memory as a floor.
    const std::string keyFile = temp.Join("key.txt");
    fflush(nullptr);
    const pid_t maker = fork();
    if (maker == 0) {
        const std::string made = MakeGameAndPatch(options, temp);
        _exit(!made.empty() && WriteFile(keyFile, made) ? 0 : 1);
    }
    int made = -1;
    waitpid(maker, &made, 0);
    std::string key;
    std::ifstream(keyFile) >> key;
    if (!WIFEXITED(made) || WEXITSTATUS(made) != 0 || key.empty()) {
        fprintf(stderr, "could not make the game and the patch\n");
        return 1;
    }
    Settle(options.settle);

    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    std::vector<std::string> command = options.wrap;
    for (const std::string& argument : {std::string(self), std::string("--run-install"), root, key})
        command.push_back(argument);
    const Measure install = RunTimed(command);
    const bool same =
        Shell("diff -rq " + Quoted(temp.Join("New/Files")) + " " + Quoted(temp.Join("Game/Files")) + " > /dev/null")
            .status == 0;
    Settle(options.settle);
    const Measure copy = Shell("cp -r " + Quoted(temp.Join("Game/Files")) + " " + Quoted(temp.Join("copy")));
    Settle(options.settle);
    const Measure floor =
        Shell("cp -r " + Quoted(temp.Join("New/Files")) + " " + Quoted(temp.Join("floor")) + " && sync");

    // The least any install of these files can take on this disk: the same replace with nothing
    // around it, on the copy of the old files.
    Settle(options.settle);
    const std::string plainList = temp.Join("plain.lst");
    {
        std::ofstream list(plainList);
        for (long i = 0; i < options.files; ++i)
            list << temp.Join("copy/" + LoosePath(options, i).substr(strlen("Files/"))) << "\n";
    }
    const Measure plain = RunTimed({self, "--plain-replace", plainList});

    // What replacing files costs beyond writing them: the old files must go, and on a disk mounted
    // with online discard each delete waits for the device. The copy is on the disk by now and
    // settled, as the game's old files were; it is removed 16 deletes at a time.
    Settle(options.settle);
    const Measure removal =
        Shell("cd " + Quoted(temp.Join("copy")) + " && find . -type f -print0 | xargs -0 -P 16 -n 64 rm -f && sync");

    PrintLine("install", install);
    PrintLine("cp -r of the loose files", copy);
    PrintLine("cp + sync of the changed bytes", floor);
    PrintLine("rm of as many old files, 16 at once", removal);
    PrintLine("plain replace of as many files", plain);
    {
        double write = 0, synced = 0, exchanged = 0, deleted = 0;
        std::ifstream(plainList + ".steps") >> write >> synced >> exchanged >> deleted;
        printf("    its write %.3f s, sync %.3f s, exchange and sync %.3f s, delete %.3f s\n", write, synced, exchanged,
               deleted);
    }
    printf("  install / cp -r          %6.2f\n", install.seconds / copy.seconds);
    printf("  install / cp + sync      %6.2f\n", install.seconds / floor.seconds);
    printf("  install / (cp -r + rm)   %6.2f\n", install.seconds / (copy.seconds + removal.seconds));
    printf("  plain replace / cp -r    %6.2f\n", plain.seconds / copy.seconds);
    printf("  install / plain replace  %6.2f\n", install.seconds / plain.seconds);
    printf("  game after the install   %s\n", install.status == 0 && same ? "as expected" : "WRONG");
    if (options.keep) {
        printf("  kept %s\n", root.c_str());
        // The temporary folder goes with its object; a kept one is copied aside first.
        Shell("cp -a " + Quoted(root) + " " + Quoted(root + ".kept"));
    }
    return install.status == 0 && same ? 0 : 1;
}
