#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/App/ReplacementInstaller.h"
#include "Installer/Source/App/StartUp.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "tests/fixtures/ArchiveBuilder.h"
#include "tests/fixtures/FaultLayer.h"
#include "tests/fixtures/LoopbackHttpServer.h"
#include "tests/fixtures/RedirectedFolders.h"
#include "tests/fixtures/SignedArchive.h"
#include "tests/fixtures/TempDir.h"

namespace {

using TarnwickTest::ArchiveEntry;

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// An archive file made, signed (or not) and read back whole.
std::string MakeArchiveFile(const TarnwickTest::TempDir& temp, const std::string& name,
                            const std::vector<ArchiveEntry>& entries, bool sign, std::string* key)
{
    std::string error;
    EXPECT_TRUE(TarnwickTest::MakeArchive(temp.Join(name), entries, &error)) << error;
    if (sign) *key = TarnwickTest::SignArchiveFile(temp.Join(name), "");
    return temp.Join(name);
}

TEST(PrepatchList, RunsItsLinesInsideTheArchivesFolderAndStopsAtTheFirstFailure)
{
    struct Case {
        const char* name;
        std::string list;  // empty: the archive holds no list
        bool sign;
        int32_t code;
        bool detailIsArchive;
        bool extracted;  // "a" is there afterwards, with the archive's bytes
        bool bRemains;   // the file "b" beside the archive is still there
    };
    const std::vector<Case> cases = {
        {"extract, delete, execute skipped", "extract a\r\ndelete b\r\nexecute c\r\n", true, 1, false, true, false},
        {"a line without its line end is not run", "extract a\r\ndelete b", true, 1, false, true, true},
        {"unknown and empty lines are ignored", "\r\nremove b\r\nextract a\r\n", true, 1, false, true, true},
        {"unsigned", "extract a\r\ndelete b\r\n", false, 4, true, false, true},
        {"no list", "", true, 5, true, false, true},
        {"a missing file stops the list", "extract missing\r\ndelete b\r\n", true, 8, true, false, true},
        {"a name leaving the folder", "extract ..\\a\r\ndelete b\r\n", true, 8, false, false, true},
        {"a deletion leaving the folder", "delete ..\\outside\r\n", true, 9, false, false, true},
        {"an empty name", "delete \r\n", true, 9, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarnwickTest::TempDir temp;
        temp.Write("outside", "keep");
        temp.Write("dl/b", "old");
        std::vector<ArchiveEntry> entries = {{"a", "new bytes"}, {"..\\a", "escaped"}};
        if (!c.list.empty()) entries.push_back({"prepatch.lst", c.list});
        std::string key;
        const std::string archive = MakeArchiveFile(temp, "dl/r.KEG", entries, c.sign, &key);
        std::unique_ptr<TarnwickTest::DefaultKeyForTest> useKey;
        if (c.sign) useKey.reset(new TarnwickTest::DefaultKeyForTest(key));

        const PrepatchResult result = RunPrepatchList(archive, kPrepatchSkipExecute);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.archivePath, archive);
        EXPECT_EQ(result.flags, static_cast<uint32_t>(kPrepatchSkipExecute));
        if (c.detailIsArchive) {
            EXPECT_EQ(result.detail, archive);
        }
        if (c.code == 1) {
            EXPECT_EQ(result.detail, "");
        }
        EXPECT_EQ(temp.Read("dl/a"), c.extracted ? "new bytes" : "");
        EXPECT_EQ(temp.Has("dl/b"), c.bRemains);
        EXPECT_EQ(temp.Read("outside").substr(0, 4), "keep");
        EXPECT_FALSE(temp.Has("a"));
    }
    TarnwickTest::TempDir temp;
    temp.Write("not.KEG", "not an archive");
    const PrepatchResult notOpened = RunPrepatchList(temp.Join("not.KEG"), 0);
    EXPECT_EQ(notOpened.code, 3);
    EXPECT_EQ(notOpened.detail, temp.Join("not.KEG"));
}

// A file layer that, while watching, counts the archives in the registry at every read: the reads
// of an archive's signature check show whether it was registered before the check was done.
std::atomic<bool> gWatching{false};
std::atomic<int> gMostRegistered{0};

int RegisteredArchives()
{
    int count = 0;
    for (KFileArchiveHandle at = KFileGetNextArchive(nullptr); at != nullptr; at = KFileGetNextArchive(at)) ++count;
    return count;
}

bool WatchRead(Tarnwick::Filestack::Layer* layer, Tarnwick::Filestack::Request* request);

const Tarnwick::Filestack::Layer kWatchTable = [] {
    Tarnwick::Filestack::Layer table{};
    table.id = &kWatchTable;
    table.slots[Tarnwick::Filestack::SlotIndex(Tarnwick::Filestack::kRead)] = WatchRead;
    return table;
}();

bool WatchRead(Tarnwick::Filestack::Layer* layer, Tarnwick::Filestack::Request* request)
{
    if (gWatching.load()) {
        const int now = RegisteredArchives();
        int most = gMostRegistered.load();
        while (now > most && !gMostRegistered.compare_exchange_weak(most, now)) {}
    }
    return TarnwickTest::PassBelow(layer, &kWatchTable, request);
}

// Searches over all archives must never meet a download whose signature has not held: until the
// check has passed, the archive stays out of the registry, and one that fails never enters it.
TEST(PrepatchList, ADownloadIsCheckedBeforeItJoinsTheArchiveRegistry)
{
    static bool pushed = false;
    if (!pushed) Tarnwick::Filestack::Push(&kWatchTable);
    pushed = true;
    TarnwickTest::TempDir temp;
    std::string key;
    const std::vector<ArchiveEntry> entries = {{"a", "new bytes"}, {"prepatch.lst", "extract a\r\n"}};
    const std::string unsigned_ = MakeArchiveFile(temp, "unsigned.KEG", entries, false, &key);
    const std::string signedArchive = MakeArchiveFile(temp, "signed.KEG", entries, true, &key);
    TarnwickTest::DefaultKeyForTest useKey(key);

    const int before = RegisteredArchives();
    const struct {
        const char* name;
        std::string path;
        int32_t code;
        int mostRegistered;  // while the archive's bytes were read
    } cases[] = {
        {"unsigned", unsigned_, PrepatchResult::kNotSigned, before},
        {"signed", signedArchive, PrepatchResult::kDone, before + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gMostRegistered.store(0);
        gWatching.store(true);
        EXPECT_EQ(RunPrepatchList(c.path, kPrepatchSkipExecute).code, c.code);
        gWatching.store(false);
        EXPECT_EQ(gMostRegistered.load(), c.mostRegistered);
        EXPECT_EQ(RegisteredArchives(), before);
    }
}

TEST(StoredReplacements, TheGreatestVersionFolderHoldingAnUpdaterIsTheNewest)
{
    TarnwickTest::TempDir temp;
    TarnwickTest::RedirectedFolders folders(temp.Path());
    const std::string store = folders.Data() + "/Tarnwick/InstallerReplacements/Emberfall/";
    for (const char* version : {"1.2.0.5", "1.10.0.1", "notes"})
        temp.MakeFolder(store.substr(temp.Path().size() + 1) + version + "/Installer.app");
    temp.MakeFolder(store.substr(temp.Path().size() + 1) + "3.0.0.0");  // no updater in it

    EXPECT_EQ(FindNewestReplacement("Emberfall"), "");  // 3.0.0.0 is the greatest and holds none
    TarnwickTest::RemoveTree(store + "3.0.0.0");
    EXPECT_EQ(FindNewestReplacement("Emberfall"), store + "1.10.0.1/Installer.app");
    for (const char* type : {"", "..", "a/b", "Other"}) EXPECT_EQ(FindNewestReplacement(type), "") << type;
}

// The whole way: the product's address names the archive, which is downloaded, unpacked and stored
// by version; the stored updater is launched only while it still is what its signed archive holds.
TEST(StoredReplacements, ADownloadedUpdaterIsStoredByVersionAndLaunchedOnlyWhileItMatchesItsArchive)
{
    TarnwickTest::TempDir temp;
    TarnwickTest::RedirectedFolders folders(temp.Path());
    const std::string record = temp.Join("launched.txt");
    setenv("REPLACEMENT_RECORD", record.c_str(), 1);

    const std::string plist = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>CFBundleExecutable</key><string>run</string>"
                              "<key>CFBundleVersion</key><string>2.0.0.7</string></dict></plist>\n";
    const std::string program = "#!/bin/sh\n{ echo started; printf '%s\\n' \"$@\"; } > \"$REPLACEMENT_RECORD\"\n";
    std::string key;
    temp.MakeFolder("served");
    const std::string archivePath = MakeArchiveFile(
        temp, "served/replacement.KEG",
        {{"Installer.app\\Contents\\Info.plist", plist},
         {"Installer.app\\Contents\\MacOS\\run", program},
         {"prepatch.lst",
          "extract Installer.app\\Contents\\Info.plist\r\nextract Installer.app\\Contents\\MacOS\\run\r\n"
          "execute Installer.app\\Contents\\MacOS\\run\r\n"}},
        true, &key);
    TarnwickTest::DefaultKeyForTest useKey(key);
    const std::string archiveBytes = temp.Read("served/replacement.KEG");

    std::string archiveUrl;
    TarnwickTest::LoopbackHttpServer server([&](const TarnwickTest::HttpRequest& request) {
        if (request.target.compare(0, 5, "/text") == 0)
            return TarnwickTest::HttpReply::Make(request, 200, "  " + archiveUrl + "\r\n");
        return TarnwickTest::HttpReply::Make(request, 200, archiveBytes);
    });
    archiveUrl = server.Url("/updater.KEG");
    ProductSymbolTable& product = GetProductSymbolTable();
    product.SetSymbol("ProductType", "Emberfall");
    product.SetSymbol("ReplacementInstallerURL", server.Url("/text?build=%d&type=%s&os=%s"));

    ASSERT_TRUE(DownloadReplacementInstaller());
    const std::vector<TarnwickTest::HttpRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The test program has no bundle version: its last part reads as -1.
    EXPECT_EQ(requests[0].target, "/text?build=-1&type=Emberfall&os=OSX");
    EXPECT_EQ(requests[1].target, "/updater.KEG");

    const std::string stored = folders.Data() + "/Tarnwick/InstallerReplacements/Emberfall/2.0.0.7";
    EXPECT_EQ(FindNewestReplacement("Emberfall"), stored + "/Installer.app");
    EXPECT_TRUE(VerifyStoredReplacement(stored));
    // The execute line was not run at download, and nothing half-made is left beside the store.
    EXPECT_FALSE(temp.Has("launched.txt"));
    EXPECT_EQ(std::string(FindNewestReplacement("Emberfall")).find(".download"), std::string::npos);

    // A second download of the same version finds it stored and stores nothing.
    EXPECT_FALSE(DownloadReplacementInstaller());

    // The stored updater as others might have changed it since.
    struct Change {
        const char* name;
        std::string path;   // inside the bundle
        std::string bytes;  // written there; empty: made writable by others instead
    };
    const std::string bundle = stored + "/Installer.app";
    const std::vector<Change> changes = {
        {"a file changed", "/Contents/MacOS/run", "#!/bin/sh\n"},
        {"a file added", "/Contents/MacOS/extra", "x"},
        {"a file others may change", "/Contents/Info.plist", ""},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string path = bundle + change.path;
        const std::string before = temp.Read(path.substr(temp.Path().size() + 1));
        if (change.bytes.empty())
            chmod(path.c_str(), 0666);
        else
            WriteFile(path, change.bytes);
        EXPECT_FALSE(VerifyStoredReplacement(stored));
        EXPECT_FALSE(LaunchReplacementInstaller());
        EXPECT_FALSE(temp.Has("launched.txt"));
        if (change.bytes.empty())
            chmod(path.c_str(), 0600);
        else if (before.empty())
            TarnwickTest::RemoveTree(path);
        else
            WriteFile(path, before);
    }
    ASSERT_TRUE(VerifyStoredReplacement(stored));

    ASSERT_TRUE(LaunchReplacementInstaller());
    for (int i = 0; i < 500 && temp.Read("launched.txt").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(temp.Read("launched.txt").substr(0, 8), "started\n");

    product.Clear();
    unsetenv("REPLACEMENT_RECORD");
}

}  // namespace

extern char** environ;

namespace {

// Runs this test program again for the child's part below, in the role, with the product's
// replacement address on the server; gives its exit status (0 when the part held). The replacement
// text is fetched once per process, so every download of its own needs a process of its own.
int RunChild(const char* role, const TarnwickTest::LoopbackHttpServer& server)
{
    const std::string filter = "--gtest_filter=ReplacementDownloadChild.DoesItsPart";
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    setenv("TARNWICK_DOWNLOAD_CHILD", role, 1);
    setenv("TARNWICK_DOWNLOAD_URL", server.Url("/text?build=%d&type=%s&os=%s").c_str(), 1);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
    unsetenv("TARNWICK_DOWNLOAD_CHILD");
    unsetenv("TARNWICK_DOWNLOAD_URL");
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names in the product's replacements folder.
std::vector<std::string> StoreEntries(const TarnwickTest::RedirectedFolders& folders)
{
    std::vector<std::string> names;
    const std::string store = folders.Data() + "/Tarnwick/InstallerReplacements/Emberfall";
    DIR* folder = opendir(store.c_str());
    while (dirent* entry = folder != nullptr ? readdir(folder) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (folder != nullptr) closedir(folder);
    return names;
}

class ReplacementDownload : public ::testing::Test {
protected:
    ReplacementDownload() : folders_(temp_.Path()) {}

    TarnwickTest::TempDir temp_;
    TarnwickTest::RedirectedFolders folders_;
};

// The child's part of the tests below; it does nothing when run on its own. "download" downloads
// and expects nothing stored; "quit" starts the background download and quits once the server has
// been asked for the archive (it leaves the file "archive-asked" beside the data folder then).
TEST(ReplacementDownloadChild, DoesItsPart)
{
    const char* role = std::getenv("TARNWICK_DOWNLOAD_CHILD");
    if (role == nullptr) GTEST_SKIP() << "runs only as the child of a download test";
    ProductSymbolTable& product = GetProductSymbolTable();
    product.SetSymbol("ProductType", "Emberfall");
    product.SetSymbol("ReplacementInstallerURL", std::getenv("TARNWICK_DOWNLOAD_URL"));
    if (std::string(role) == "download") {
        EXPECT_FALSE(DownloadReplacementInstaller());
        return;
    }
    StartReplacementDownload();
    const std::string asked = std::string(std::getenv("XDG_DATA_HOME")) + "/../archive-asked";
    bool arriving = false;
    for (int i = 0; i < 1000 && !arriving; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        arriving = access(asked.c_str(), F_OK) == 0;
    }
    ASSERT_TRUE(arriving);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    InstallerWillTerminate();
}

// The answer to a request for the address: an address, or any body; the archive: any reply.
TarnwickTest::HttpReply Trickled(std::string bytes)
{
    TarnwickTest::HttpReply reply;
    reply.bytes = std::move(bytes);
    reply.trickleBytes = 4096;
    reply.trickleMilliseconds = 10;
    return reply;
}

// A server that sends more than the replacement download takes is cut off while the body arrives,
// not read to its end: an address text longer than 2 KiB, and an archive that says it is longer
// than 256 MiB. The server offers 4 MiB over ten seconds (slowly enough that a client delayed by a
// loaded machine still stops it within the first quarter); the client stops after a few KiB.
TEST_F(ReplacementDownload, TheSizeLimitsStopTheTransferWhileTheBodyArrives)
{
    const std::string kBody(4 << 20, 'a');
    const struct {
        const char* name;
        bool textTooLong;  // else the text names the archive, which is too long
        size_t requests;
    } cases[] = {
        {"an endless address text", true, 1},
        {"an archive declaring 300 MiB", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archiveUrl;
        TarnwickTest::LoopbackHttpServer server([&](const TarnwickTest::HttpRequest& request) {
            if (request.target.compare(0, 5, "/text") != 0) {
                return Trickled("HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\nConnection: close\r\n\r\n" + kBody);
            }
            // No length is declared: only what arrives can be counted.
            if (c.textTooLong) return Trickled("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kBody);
            return TarnwickTest::HttpReply::Make(request, 200, archiveUrl);
        });
        archiveUrl = server.Url("/updater.KEG");
        EXPECT_EQ(RunChild("download", server), 0);
        ASSERT_EQ(server.Requests().size(), c.requests);
        // The server counts a reply once a send finds the connection gone, which may be a moment
        // after the child has ended.
        std::vector<size_t> sent = server.BytesSent();
        for (int i = 0; i < 500 && sent.size() < c.requests; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sent = server.BytesSent();
        }
        ASSERT_EQ(sent.size(), c.requests);
        EXPECT_LT(sent.back(), kBody.size() / 4);
        EXPECT_EQ(StoreEntries(folders_), std::vector<std::string>());
    }
}

// The quit does not leave a download half-made: the transfer is stopped and its folder removed.
TEST_F(ReplacementDownload, QuittingDuringTheDownloadLeavesNoDownloadFolder)
{
    std::string archiveUrl;
    TarnwickTest::LoopbackHttpServer server([&](const TarnwickTest::HttpRequest& request) {
        if (request.target.compare(0, 5, "/text") == 0) return TarnwickTest::HttpReply::Make(request, 200, archiveUrl);
        temp_.Write("archive-asked", "");
        // About a minute of archive.
        TarnwickTest::HttpReply reply = TarnwickTest::HttpReply::Make(request, 200, std::string(1 << 20, 'k'));
        reply.trickleBytes = 1024;
        reply.trickleMilliseconds = 50;
        return reply;
    });
    archiveUrl = server.Url("/updater.KEG");
    EXPECT_EQ(RunChild("quit", server), 0);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(StoreEntries(folders_), std::vector<std::string>());
}

}  // namespace
