/*
 * Serves one named Unix-domain socket and offers each peer that connects to a delegate. resume()
 * prepares the directory, replaces a leftover socket, listens and starts one thread; that thread
 * runs acceptLoop(), which passes each accepted descriptor to offer(). The delegate must be set
 * before resume(), because the thread reads it without the lock. invalidate() wakes the thread
 * through a pipe, joins it and only then closes the descriptors the thread was using. A listener
 * runs once: after invalidate(), resume() does nothing.
 */
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/xpc/Connection.hpp"

namespace ordax::platform::xpc {

namespace {

constexpr const char* kServiceGroup = "ordax";
constexpr int kBacklog = 16;

std::optional<gid_t> groupNamed(const char* name) {
    long bufferSize = sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf answers -1 when the system names no limit, hence the fallback size.
    std::vector<char> buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384);
    group entry{};
    group* found = nullptr;
    // An unknown name is not an error to getgrnam_r: it returns 0 and leaves the result null, so
    // both are tested.
    if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry.gr_gid;
}

// Reads errno, so call it directly after the failing call or after restoring the saved value.
[[noreturn]] void failWith(const std::string& what) {
    throw XPCError(what + ": " + std::strerror(errno));
}

}  // namespace

Listener::Listener(std::string serviceName, ServiceDirectory directory)
    : serviceName_(std::move(serviceName)), directory_(std::move(directory)) {}

Listener::~Listener() {
    invalidate();
}

void Listener::resume() {
    std::lock_guard lock(mutex_);
    // Already listening, or invalidated before: a second call changes nothing. A call that threw
    // leaves socket_ at -1, so it can be tried again.
    if (socket_ >= 0 || done_) {
        return;
    }
    socketPath_ = directory_.socketPath(serviceName_);
    std::error_code error;
    if (!std::filesystem::exists(directory_.path, error)) {
        std::filesystem::create_directories(directory_.path, error);
        if (error) {
            throw XPCError("cannot create " + directory_.path.native() + ": " + error.message());
        }
        // The umask may have narrowed the new directory, and clients running as other users must
        // be able to pass through it. A directory that already existed keeps its mode.
        if (!directory_.trustsOwnUser) {
            ::chmod(directory_.path.c_str(), 0755);
        }
    }
    // A stale socket of an earlier run is replaced; anything else at that path is left alone.
    struct stat existing {};
    // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
    // socket.
    if (::lstat(socketPath_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            throw XPCError("refusing to replace " + socketPath_.native() + ": not a socket");
        }
        ::unlink(socketPath_.c_str());
    }

    int fd = listenOnUnixSocket(socketPath_, 0660, kBacklog);
    if (fd < 0) {
        failWith("cannot listen on " + socketPath_.native());
    }
    if (auto group = groupNamed(kServiceGroup)) {
        // An owner of -1 leaves the owner as it is; only the group changes.
        if (::chown(socketPath_.c_str(), static_cast<uid_t>(-1), *group) != 0) {
            // Without the group only the socket's owner and root can reach it: safe, just narrower.
        }
    }
    struct stat created {};
    // Read after the chown, so that socketGroup_ is the group the socket really has, also when the
    // change of group failed.
    if (::stat(socketPath_.c_str(), &created) != 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        // close and unlink may overwrite errno, which failWith still has to report.
        int saved = errno;
        ::close(fd);
        ::unlink(socketPath_.c_str());
        errno = saved;
        failWith("cannot listen on " + socketPath_.native());
    }
    socketGroup_ = created.st_gid;
    // These fields are set before the thread starts, because acceptLoop() reads them without
    // taking the mutex.
    socket_ = fd;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void Listener::acceptLoop() {
    for (;;) {
        pollfd watched[2] = {{socket_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the listening socket, so a shutdown wins over peers still waiting to be
        // accepted.
        if (watched[1].revents != 0) {
            return;
        }
        int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off instead of spinning on a socket that stays readable.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Other failures concern a single peer, such as one that left before it was accepted,
            // so the loop goes on.
            continue;
        }
        try {
            offer(client);
        } catch (...) {
            // The thread that accepts must outlive any one peer's trouble.
        }
    }
}

// Until the connection is made, this method has to close the descriptor itself; after that a
// refused peer is ended through the connection's invalidate().
void Listener::offer(int client) {
    std::optional<PeerCredentials> peer = peerCredentials(client);
    if (!peer) {
        ::close(client);
        return;
    }
    auto connection = Connection::accepted(client, *peer);
    bool accept = false;
    try {
        // Without a delegate every peer is refused, and a delegate that throws counts as one that
        // refused.
        accept = delegate_ != nullptr && delegate_->shouldAcceptNewConnection(connection);
    } catch (...) {
        accept = false;
    }
    if (!accept) {
        connection->invalidate();
    }
}

// The delegate must not call this: it runs on the accepting thread, which cannot join itself.
void Listener::invalidate() {
    std::unique_lock lock(mutex_);
    if (done_) {
        return;
    }
    // Set before the lock is released, so that a second call returns at once and resume() cannot
    // start anew during the join.
    done_ = true;
    if (socket_ >= 0) {
        char wake = 1;
        // One byte makes the pipe's read end readable and so ends the poll, which has no timeout.
        [[maybe_unused]] ssize_t ignored = ::write(wakePipe_[1], &wake, 1);
        // Other users of the mutex are not held up while the thread finishes its current peer.
        lock.unlock();
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        lock.lock();
        ::close(socket_);
        ::close(wakePipe_[0]);
        ::close(wakePipe_[1]);
        ::unlink(socketPath_.c_str());
        socket_ = -1;
    }
    invalidated_.notify_all();
}

void Listener::waitUntilInvalidated() {
    // The predicate lets a caller that arrives after the notification return without waiting.
    std::unique_lock lock(mutex_);
    invalidated_.wait(lock, [this] { return done_; });
}

}  // namespace ordax::platform::xpc
