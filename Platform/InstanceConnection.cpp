#include "Platform/InstanceConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "Source/System/Digest/Digest.h"
#include "Source/System/Process/Process.h"

namespace Platform {
namespace InstanceConnection {

namespace {

const char kWakeUp[] = "wakeUp\n";
const int kMessageWaitMilliseconds = 1000;
// Hexadecimal digits of the name's digest in the socket's file name: short enough for the socket
// address limit under a long runtime folder, long enough that names never meet.
const size_t kNameDigits = 24;

// The user's private runtime folder, made when missing; false when it is missing or not private,
// with a sentence of why in *problem when given.
bool PrivateFolder(bool create, std::string* out, std::string* problem = nullptr)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/tarnwick"
                                                                       : "/tmp/tarnwick-" + std::to_string(geteuid());
    // Nobody else may even look in: the socket's name tells what runs.
    const std::string cause = create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST
                                  ? std::string("cannot be made (") + std::strerror(errno) + ")"
                                  : Tarnwick::System::ForeignFolderCause(folder.c_str(), 077);
    if (!cause.empty()) {
        if (problem != nullptr) *problem = "the folder \"" + folder + "\" " + cause;
        return false;
    }
    *out = folder;
    return true;
}

std::string NameDigest(const std::string& name)
{
    Tarnwick::SHA1Context context;
    uint8_t digest[Tarnwick::SHA1DigestSize];
    Tarnwick::SHA1Init(&context);
    Tarnwick::SHA1Update(&context, name.data(), static_cast<uint32_t>(name.size()));
    Tarnwick::SHA1Final(&context, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < kNameDigits / 2; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

bool MakeAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool PeerIsThisUser(int connection)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

// Reads until the peer has sent a line, closed, or kept silent too long; at most limit bytes.
std::string ReadMessage(int connection, size_t limit)
{
    std::string message;
    char buffer[64];
    while (message.size() < limit && message.find('\n') == std::string::npos) {
        pollfd ready{connection, POLLIN, 0};
        if (poll(&ready, 1, kMessageWaitMilliseconds) <= 0) {
            break;
        }
        const ssize_t count = read(connection, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        message.append(buffer, static_cast<size_t>(count));
    }
    return message;
}

struct Server {
    std::string socketPath;
    int lockFile = -1;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::function<void()> onWakeUp;
    std::thread thread;
};

// The one name this process serves. Never destroyed: the process may end while it still serves.
std::mutex gLock;
Server* gServer = nullptr;

void AnswerConnections(Server* server)
{
    for (;;) {
        pollfd ready[2] = {{server->listener, POLLIN, 0}, {server->stopPipe[0], POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((ready[1].revents & POLLIN) != 0) {
            return;
        }
        const int connection = accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        // The one message there is; whatever else comes is dropped.
        if (PeerIsThisUser(connection) && ReadMessage(connection, sizeof kWakeUp) == kWakeUp) {
            server->onWakeUp();
        }
        close(connection);
    }
}

void CloseServer(Server* server)
{
    if (server->thread.joinable()) {
        const char stop = 's';
        (void)!write(server->stopPipe[1], &stop, 1);
        server->thread.join();
    }
    if (server->listener >= 0) {
        unlink(server->socketPath.c_str());
        close(server->listener);
    }
    for (int end : server->stopPipe) {
        if (end >= 0) close(end);
    }
    if (server->lockFile >= 0) {
        close(server->lockFile);
    }
    delete server;
}

}  // namespace

bool SendWakeUp(const std::string& name)
{
    std::string folder;
    sockaddr_un address;
    if (!PrivateFolder(false, &folder) || !MakeAddress(folder + "/" + NameDigest(name), &address)) {
        return false;
    }
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) {
        return false;
    }
    bool sent = false;
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && PeerIsThisUser(connection)) {
        const size_t length = sizeof kWakeUp - 1;
        sent = send(connection, kWakeUp, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
        if (sent) {
            // The serving copy closes the connection once it has taken the message.
            shutdown(connection, SHUT_WR);
            ReadMessage(connection, 1);
        }
    }
    close(connection);
    return sent;
}

ServeResult Serve(const std::string& name, std::function<void()> onWakeUp, std::string* problem)
{
    Close();
    std::string ignored;
    if (problem == nullptr) problem = &ignored;
    problem->clear();
    std::string folder;
    if (!PrivateFolder(true, &folder, problem)) {
        return ServeResult::Unavailable;
    }
    Server* server = new Server;
    server->socketPath = folder + "/" + NameDigest(name);
    server->onWakeUp = std::move(onWakeUp);
    const std::string lockPath = server->socketPath + ".lock";
    sockaddr_un address;
    // The lock, held as long as this copy serves, says who owns the name; a socket file without a
    // holder of the lock is what an ended copy left behind.
    server->lockFile = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const auto unavailable = [&](const std::string& what) {
        *problem = what + " (" + std::strerror(errno) + ")";
        CloseServer(server);
        return ServeResult::Unavailable;
    };
    if (server->lockFile < 0) {
        return unavailable("the lock \"" + lockPath + "\" cannot be opened");
    }
    if (!MakeAddress(server->socketPath, &address)) {
        errno = ENAMETOOLONG;
        return unavailable("the connection \"" + server->socketPath + "\" cannot be made");
    }
    if (flock(server->lockFile, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return unavailable("the lock \"" + lockPath + "\" cannot be taken");
        CloseServer(server);
        return ServeResult::TakenByAnother;
    }
    unlink(server->socketPath.c_str());
    server->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->listener < 0 || bind(server->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(server->listener, 8) != 0 || pipe2(server->stopPipe, O_CLOEXEC) != 0) {
        return unavailable("the connection \"" + server->socketPath + "\" cannot be made");
    }
    try {
        server->thread = std::thread(AnswerConnections, server);
    } catch (const std::system_error&) {
        return unavailable("the connection's thread cannot be started");
    }
    std::lock_guard<std::mutex> held(gLock);
    gServer = server;
    return ServeResult::Serving;
}

void Close()
{
    Server* server = nullptr;
    {
        std::lock_guard<std::mutex> held(gLock);
        server = gServer;
        gServer = nullptr;
    }
    if (server != nullptr) {
        CloseServer(server);
    }
}

}  // namespace InstanceConnection
}  // namespace Platform
