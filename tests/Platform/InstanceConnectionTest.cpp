/*
 * Tests the local socket through which one copy of the program wakes another that already serves a
 * name. Serve() creates the socket in the tarnwick folder under the runtime folder and calls the
 * handler for each wake-up, SendWakeUp() tells whether a copy took the message, and Close() ends
 * the service and removes the socket. The handler runs on another thread than the test body, so
 * the tests count in atomics and wait with WaitFor(). A test that was told Serving must call
 * Close() before the next one serves.
 */
#include "Platform/InstanceConnection.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fixtures/RuntimeFolder.h"

namespace Connection = Platform::InstanceConnection;

namespace {

// Looks every 10 ms, up to 500 times, so it gives up after about 5 seconds. A higher count than
// asked for also passes; a test that needs an exact number has to check it separately.
bool WaitFor(const std::atomic<int>& counter, int value)
{
    for (int i = 0; i < 500 && counter.load() < value; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return counter.load() >= value;
}

// The one socket in the connection folder.
std::string SocketPath(const std::string& runtime)
{
    const std::string folder = runtime + "/tarnwick";
    std::string found;
    // If the folder cannot be opened the loop ends at once and the result is empty, which the
    // tests read as "no socket".
    DIR* directory = opendir(folder.c_str());
    while (dirent* item = directory ? readdir(directory) : nullptr) {
        struct stat info;
        const std::string path = folder + "/" + item->d_name;
        // lstat looks at the entry itself, so a link to a socket elsewhere does not count.
        if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) found = path;
    }
    if (directory) closedir(directory);
    return found;
}

// Connects as any local program could and sends the bytes.
void SendRaw(const std::string& socketPath, const std::string& bytes)
{
    const int connection = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying one byte less than the field holds keeps the path
    // terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address));
    if (!bytes.empty()) {
        // The server may close before it has taken all the bytes; MSG_NOSIGNAL turns that into a
        // failed send instead of a SIGPIPE that would end the test program.
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    // Marks the end of the message while the reading side stays open, so the server need not wait
    // for more after a text without a newline.
    shutdown(connection, SHUT_WR);
    char ignored;
    (void)!read(connection, &ignored, 1);  // the server closes once it has looked at the message
    close(connection);
}

TEST(Instance, AWakeUpReachesTheCopyServingTheName)
{
    TarnwickTest::RuntimeFolder runtime;
    std::atomic<int> wakeUps{0};
    EXPECT_FALSE(Connection::SendWakeUp("(Tarnwick) Emberfall Installer"));
    ASSERT_EQ(Connection::ServeResult::Serving,
              Connection::Serve("(Tarnwick) Emberfall Installer", [&] { ++wakeUps; }));
    struct stat folder;
    ASSERT_EQ(0, lstat((runtime.Path() + "/tarnwick").c_str(), &folder));
    // Only the owner may enter the folder.
    EXPECT_EQ(0700u, folder.st_mode & 0777);

    // The name selects the socket: a running copy with another name must not be woken.
    EXPECT_FALSE(Connection::SendWakeUp("(Tarnwick) Other Installer"));
    EXPECT_TRUE(Connection::SendWakeUp("(Tarnwick) Emberfall Installer"));
    EXPECT_TRUE(WaitFor(wakeUps, 1));
    // A second round shows that the server goes on listening after it has handled one message.
    EXPECT_TRUE(Connection::SendWakeUp("(Tarnwick) Emberfall Installer"));
    EXPECT_TRUE(WaitFor(wakeUps, 2));

    Connection::Close();
    EXPECT_FALSE(Connection::SendWakeUp("(Tarnwick) Emberfall Installer"));
    EXPECT_EQ("", SocketPath(runtime.Path()));
    EXPECT_EQ(2, wakeUps.load());
}

TEST(Instance, AnythingButTheWakeUpIsDropped)
{
    TarnwickTest::RuntimeFolder runtime;
    std::atomic<int> wakeUps{0};
    ASSERT_EQ(Connection::ServeResult::Serving, Connection::Serve("name", [&] { ++wakeUps; }));
    const std::string socketPath = SocketPath(runtime.Path());
    ASSERT_NE("", socketPath);
    // Near misses of the one accepted text: nothing at all, another word, extra letters, wrong
    // case, 5000 bytes, and the right word without its newline.
    for (const std::string& message : {std::string(""), std::string("quit\n"), std::string("wakeUpNow\n"),
                                       std::string("wakeup\n"), std::string(5000, 'w'), std::string("wakeUp")}) {
        SendRaw(socketPath, message);
    }
    SendRaw(socketPath, "wakeUp\n");  // the server still answers after all that
    EXPECT_TRUE(WaitFor(wakeUps, 1));
    // WaitFor returns as soon as the count is 1, so a wrong wake-up that comes late gets time to
    // show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, wakeUps.load());
    Connection::Close();
}

TEST(Instance, ASocketLeftByAnEndedCopyIsReplaced)
{
    TarnwickTest::RuntimeFolder runtime;
    std::atomic<int> wakeUps{0};
    // Serves once just to learn which path the name leads to; Close() then frees it for the stale
    // socket.
    ASSERT_EQ(Connection::ServeResult::Serving, Connection::Serve("name", [] {}));
    const std::string socketPath = SocketPath(runtime.Path());
    Connection::Close();
    // What a copy that crashed leaves: a socket file nobody listens on.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // Closing a bound Unix socket leaves its file on disk, and connecting to that file is refused.
    close(stale);
    EXPECT_FALSE(Connection::SendWakeUp("name"));
    ASSERT_EQ(Connection::ServeResult::Serving, Connection::Serve("name", [&] { ++wakeUps; }));
    EXPECT_TRUE(Connection::SendWakeUp("name"));
    EXPECT_TRUE(WaitFor(wakeUps, 1));
    Connection::Close();
}

// Both sides must turn the folder down: serving reports Unavailable, and sending does not connect.
TEST(Instance, AFolderOthersCanEnterIsNotUsed)
{
    TarnwickTest::RuntimeFolder runtime;
    const std::string folder = runtime.Path() + "/tarnwick";
    const struct {
        const char* name;
        void (*make)(const std::string& folder);
    } cases[] = {
        {"open to others",
         [](const std::string& f) {
             // The umask can take bits away from the mode given to mkdir but not from chmod, so
             // the second call makes sure of 0755.
             mkdir(f.c_str(), 0700);
             chmod(f.c_str(), 0755);
         }},
        {"a link", [](const std::string& f) { ASSERT_EQ(0, symlink("/tmp", f.c_str())); }},
        {"a file", [](const std::string& f) { close(creat(f.c_str(), 0600)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away what the row before left under the same name; otherwise the next link or file
        // could not be created.
        TarnwickTest::RemoveTree(folder);
        c.make(folder);
        EXPECT_EQ(Connection::ServeResult::Unavailable, Connection::Serve("name", [] {}));
        EXPECT_FALSE(Connection::SendWakeUp("name"));
    }
}

}  // namespace
