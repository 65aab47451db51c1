#include "HwsimServer.hpp"

#include <algorithm>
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
// A client stops being read while this much of its replies waits to be taken.
constexpr std::size_t kMaxWaitingReplyBytes = 64 * 1024;
constexpr std::size_t kReceiveChunk = 16 * 1024;
// Requests of one client answered per round, so that every other client gets its turn soon.
constexpr int kRequestsPerRound = 8;

}  // namespace

HwsimServer::Client::Client(int socket, Peer who)
    : fd(socket), peer(who), input(platform::kMaxHwsimFrameBytes) {}

HwsimServer::HwsimServer(std::string socketPath, SimulatedMachine& machine, RequestHandler& handler,
                         bool steppedTime)
    : socketPath_(std::move(socketPath)),
      machine_(machine),
      handler_(handler),
      steppedTime_(steppedTime),
      lastStep_(std::chrono::steady_clock::now()),
      lastLoadSample_(lastStep_),
      lastTicks_(platform::hostCPULoadInfo()),
      replyEncoder_(replyFrame_) {}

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
    if (socketPath_.empty() || socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
        return "socket path is empty or too long: " + socketPath_;
    }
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
        if (platform::someoneListensAt(socketPath_)) {
            return "a simulated machine already listens at " + socketPath_;
        }
        ::unlink(socketPath_.c_str());
    }
    // Readable and writable by every user: SMC writes are checked per peer.
    listenFd_ = platform::listenOnUnixSocket(socketPath_, 0666, 64);
    if (listenFd_ < 0) {
        return "listen on " + socketPath_ + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

void HwsimServer::run(int stopFd) {
    using SteadyClock = std::chrono::steady_clock;
    while (true) {
        const auto now = SteadyClock::now();
        // Both lists are kept from round to round: a round allocates nothing.
        std::vector<pollfd>& fds = pollList_;
        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        auto wake = steppedTime_ ? SteadyClock::time_point::max() : now + kTickInterval;
        for (const auto& client : clients_) {
            if (client.input.hasFrame() && !paused(client)) {
                wake = now;  // requests left over from the last round
            }
            short events = 0;
            if (!paused(client) && !client.input.hasFrame()) {
                events |= POLLIN;
            }
            if (client.sent < client.output.size()) {
                events |= POLLOUT;
                wake = std::min(wake, client.waitingSince + platform::kHwsimSendTimeout);
            }
            fds.push_back({client.fd, events, 0});
        }
        int timeout = -1;
        if (wake != SteadyClock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        catchUp();
        // Clients first, by their place in fds; accepting changes clients_.
        std::vector<Client>& kept = keptClients_;
        kept.clear();
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            Client& client = clients_[i];
            short events = ready > 0 ? fds[i + 2].revents : 0;
            bool keep = true;
            if ((events & POLLOUT) != 0) {
                keep = flush(client);
            }
            // Not read while it waits, so a hang-up would be reported at every round.
            if (client.awaitingHeldWrite && (events & (POLLHUP | POLLERR)) != 0) {
                keep = false;
            }
            if (keep && (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
                keep = receive(client);
            }
            // Requests held back while replies waited are answered once there is room.
            keep = keep && answer(client);
            if (keep && client.sent < client.output.size() &&
                SteadyClock::now() - client.waitingSince > platform::kHwsimSendTimeout) {
                keep = false;  // it takes no replies: it does not hold a place either
            }
            if (!keep) {
                ::close(client.fd);
                continue;
            }
            kept.push_back(std::move(client));
        }
        clients_.swap(kept);
        kept.clear();
        answerReleasedWrite();
        if (fds[1].revents & POLLIN) {
            accept();
        }
    }
}

void HwsimServer::accept() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    auto credentials = platform::peerCredentials(fd);
    if (!credentials || clients_.size() >= kMaxClients) {
        ::close(fd);
        return;
    }
    Peer peer;
    peer.uid = credentials->uid;
    peer.privileged = credentials->uid == 0 || credentials->uid == ::getuid();
    clients_.emplace_back(fd, peer);
}

bool HwsimServer::backedUp(const Client& client) {
    return client.output.size() - client.sent >= kMaxWaitingReplyBytes;
}

bool HwsimServer::paused(const Client& client) {
    return client.awaitingHeldWrite || backedUp(client);
}

bool HwsimServer::receive(Client& client) {
    // What a client sends ahead of its answers waits in its own socket, not here: read as it
    // came, a flood was all held (20 MB in six seconds) and moved at every read, which slowed
    // every other client's turn with it.
    if (paused(client) || client.input.hasFrame()) {
        return true;
    }
    std::uint8_t buffer[kReceiveChunk];
    ssize_t got = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    if (got <= 0) {
        return false;
    }
    // A frame longer than the limit ends this connection only.
    return client.input.append(std::span(buffer, static_cast<std::size_t>(got)));
}

bool HwsimServer::answer(Client& client) {
    for (int answered = 0; answered < kRequestsPerRound && !paused(client); ++answered) {
        auto frame = client.input.take();
        if (!frame) {
            break;
        }
        // Written in place behind room for the header, in the buffer of the last reply.
        replyFrame_.assign(platform::kFrameHeaderBytes, 0);
        if (!handler_.answer(*frame, client.peer, replyFrame_)) {
            client.awaitingHeldWrite = true;
            break;
        }
        queueReply(client);
    }
    return flush(client);
}

void HwsimServer::queueReply(Client& client) {
    if (!platform::sealFrame(replyFrame_, 0, platform::kMaxHwsimFrameBytes)) {
        replyFrame_.assign(platform::kFrameHeaderBytes, 0);
        replyEncoder_.append(platform::HwsimMessage{{"status", platform::kIOReturnNoMemory}});
        platform::sealFrame(replyFrame_, 0, platform::kMaxHwsimFrameBytes);
    }
    if (client.sent == client.output.size()) {
        client.output.clear();
        client.sent = 0;
        client.waitingSince = std::chrono::steady_clock::now();
    }
    client.output.insert(client.output.end(), replyFrame_.begin(), replyFrame_.end());
}

void HwsimServer::answerReleasedWrite() {
    auto reply = handler_.takeReleasedReply();
    if (!reply) {
        return;
    }
    // One write is held at a time, so at most one client waits; one that left gets nothing.
    auto waiting = std::find_if(clients_.begin(), clients_.end(),
                                [](const Client& client) { return client.awaitingHeldWrite; });
    if (waiting == clients_.end()) {
        return;
    }
    waiting->awaitingHeldWrite = false;
    replyFrame_.assign(platform::kFrameHeaderBytes, 0);
    replyFrame_.insert(replyFrame_.end(), reply->begin(), reply->end());
    queueReply(*waiting);
    if (!flush(*waiting)) {
        ::close(waiting->fd);
        clients_.erase(waiting);
    }
}

bool HwsimServer::flush(Client& client) {
    while (client.sent < client.output.size()) {
        ssize_t sent = ::send(client.fd, client.output.data() + client.sent,
                              client.output.size() - client.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (sent <= 0) {
            return false;
        }
        client.sent += static_cast<std::size_t>(sent);
        client.waitingSince = std::chrono::steady_clock::now();
    }
    client.output.clear();
    client.sent = 0;
    return true;
}

void HwsimServer::catchUp() {
    if (steppedTime_) {
        return;
    }
    // The model moves in ticks, not at every request: a key read between ticks is a lookup.
    auto now = std::chrono::steady_clock::now();
    if (now - lastStep_ < kTickInterval) {
        return;
    }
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
    machine_.advance(std::chrono::duration<double>(now - lastStep_).count(), cpuLoad_);
    lastStep_ = now;
}

}  // namespace ordax::hwsim
