#include "HwsimServer.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace ordax::hwsim {

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(100);
// CPU ticks move in 10 ms steps; shorter windows would make the load jumpy.
constexpr auto kLoadWindow = std::chrono::milliseconds(250);
constexpr int kReplyTimeoutSeconds = 2;

bool someoneListens(const sockaddr_un& address) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    bool answered =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return answered;
}

}  // namespace

HwsimServer::HwsimServer(std::string socketPath, SimulatedMachine& machine, RequestHandler& handler,
                         bool steppedTime)
    : socketPath_(std::move(socketPath)),
      machine_(machine),
      handler_(handler),
      steppedTime_(steppedTime),
      lastStep_(std::chrono::steady_clock::now()),
      lastLoadSample_(lastStep_),
      lastTicks_(platform::hostCPULoadInfo()) {}

HwsimServer::~HwsimServer() {
    for (auto& client : clients_) {
        ::close(client.fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
}

std::optional<std::string> HwsimServer::listen() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) {
        return "socket path is empty or too long: " + socketPath_;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    auto slash = socketPath_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // The system place (/run/ordax) may not exist yet after a reboot.
        ::mkdir(socketPath_.substr(0, slash).c_str(), 0755);
    }
    struct stat existing {};
    if (::lstat(socketPath_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return "refusing to replace a file that is not a socket: " + socketPath_;
        }
        if (someoneListens(address)) {
            return "a simulated machine already listens at " + socketPath_;
        }
        ::unlink(socketPath_.c_str());
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::string error = std::string("bind ") + socketPath_ + ": " + std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        return error;
    }
    ::chmod(socketPath_.c_str(), 0666);
    if (::listen(listenFd_, 64) != 0) {
        return std::string("listen: ") + std::strerror(errno);
    }
    return std::nullopt;
}

void HwsimServer::run(int stopFd) {
    while (true) {
        std::vector<pollfd> fds;
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (const auto& client : clients_) {
            fds.push_back({client.fd, POLLIN, 0});
        }
        int timeout = steppedTime_ ? -1 : static_cast<int>(kTickInterval.count());
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        catchUp();
        // Clients first, by their place in fds; accepting changes clients_.
        std::vector<Client> kept;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            short events = fds[i + 2].revents;
            if (events != 0 && !serve(clients_[i])) {
                ::close(clients_[i].fd);
                continue;
            }
            kept.push_back(std::move(clients_[i]));
        }
        clients_ = std::move(kept);
        if (fds[1].revents & POLLIN) {
            accept();
        }
    }
}

void HwsimServer::accept() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        ::close(fd);
        return;
    }
    // A client that stops reading must not stall every other client.
    timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    Client client;
    client.fd = fd;
    client.peer.uid = credentials.uid;
    client.peer.privileged = credentials.uid == 0 || credentials.uid == ::getuid();
    clients_.push_back(std::move(client));
}

bool HwsimServer::serve(Client& client) {
    std::uint8_t buffer[4096];
    ssize_t got = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (got <= 0) {
        return false;
    }
    client.pending.insert(client.pending.end(), buffer, buffer + got);
    while (client.pending.size() >= 4) {
        std::uint32_t length =
            std::uint32_t{client.pending[0]} | (std::uint32_t{client.pending[1]} << 8) |
            (std::uint32_t{client.pending[2]} << 16) | (std::uint32_t{client.pending[3]} << 24);
        if (length > platform::kMaxFrameBytes) {
            return false;
        }
        if (client.pending.size() < 4 + std::size_t{length}) {
            return true;
        }
        std::vector<std::uint8_t> frame(client.pending.begin() + 4,
                                        client.pending.begin() + 4 + length);
        client.pending.erase(client.pending.begin(), client.pending.begin() + 4 + length);
        auto request = platform::HwsimMessage::from_cbor(frame, true, false);
        auto reply = handler_.handle(request, client.peer);
        if (!platform::writeHwsimFrame(client.fd, platform::HwsimMessage::to_cbor(reply))) {
            return false;
        }
    }
    return true;
}

void HwsimServer::catchUp() {
    if (steppedTime_) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastLoadSample_ >= kLoadWindow) {
        auto ticks = platform::hostCPULoadInfo();
        if (ticks && lastTicks_) {
            // Counters are free-running 32-bit values; unsigned differences survive a wrap.
            double user = static_cast<std::uint32_t>(ticks->user - lastTicks_->user);
            double system = static_cast<std::uint32_t>(ticks->system - lastTicks_->system);
            double idle = static_cast<std::uint32_t>(ticks->idle - lastTicks_->idle);
            double nice = static_cast<std::uint32_t>(ticks->nice - lastTicks_->nice);
            double total = user + system + idle + nice;
            if (total > 0) {
                cpuLoad_ = (user + system + nice) / total;
            }
        }
        lastTicks_ = ticks;
        lastLoadSample_ = now;
    }
    double seconds = std::chrono::duration<double>(now - lastStep_).count();
    if (seconds > 0) {
        machine_.advance(seconds, cpuLoad_);
        lastStep_ = now;
    }
}

}  // namespace ordax::hwsim
