#include "platform/hwsim/Hwsim.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace ordax::platform {

namespace {

// A machine that stops answering must not hang the caller's sampling or fan
// requests for ever; a live one answers in well under a millisecond.
constexpr SocketTimeout kReplyTimeout = std::chrono::seconds(5);

bool isSocket(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool directoryUsable(const char* directory, const char* parent) {
    if (::access(directory, W_OK | X_OK) == 0) {
        return true;
    }
    struct stat info {};
    return ::stat(directory, &info) != 0 && errno == ENOENT && ::access(parent, W_OK | X_OK) == 0;
}

// Counts forks, so that a child never speaks on the connection it inherited: the machine would
// take it for the parent (its credentials were recorded at connect time), and the two would read
// each other's replies.
std::atomic<unsigned> forkGeneration{0};
// Counts the times the process pointed itself elsewhere (hwsimSocketPathChanged).
std::atomic<unsigned> pathGeneration{0};
// Moves on at every event after which the link may reach another machine (hwsimLinkEra).
std::atomic<std::uint64_t> linkEra{0};

void writeWord(std::vector<std::uint8_t>& out, std::uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(word >> shift));
    }
}

// The whole reply frame within kReplyTimeout, each receive waiting in the kernel (the socket's
// receive time limit) rather than in a poll before it: a steady exchange costs one send and one
// receive. `outlasted` tells a reply that did not come in time from a machine that hung up.
bool receiveReply(int fd, FrameAssembler& input, bool& outlasted) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    std::uint8_t chunk[4096];
    while (!input.hasFrame()) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno != EINTR) {
            outlasted = errno == EAGAIN || errno == EWOULDBLOCK;
            return false;
        }
        if (got == 0 ||
            (got > 0 && !input.append(std::span(chunk, static_cast<std::size_t>(got))))) {
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            outlasted = true;
            return false;
        }
    }
    return true;
}

bool sendRequest(int fd, std::span<const std::uint8_t> bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EINTR) {
            return false;
        }
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
        }
        if (!bytes.empty() && std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
    return true;
}

// The process's one connection. Never destroyed: callers may still ask while the process exits.
struct SharedLink {
    SharedLink() {
        ::pthread_atfork(nullptr, nullptr, [] {
            forkGeneration.fetch_add(1);
            linkEra.fetch_add(1);
        });
    }
    std::mutex mutex;
    std::unique_ptr<HwsimConnection> connection;
    std::optional<std::string> path;
    unsigned generation = 0;
    unsigned pathGeneration = 0;
};

SharedLink& sharedLink() {
    static SharedLink* link = new SharedLink;
    return *link;
}

}  // namespace

std::string hwsimSocketPath() {
    if (const char* chosen = std::getenv("ORDAX_HWSIM_SOCKET"); chosen != nullptr && *chosen) {
        return chosen;
    }
    const std::string systemPath = "/run/ordax/hwsim.sock";
    if (directoryUsable("/run/ordax", "/run") || isSocket(systemPath)) {
        return systemPath;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        return std::string(runtime) + "/ordax-hwsim.sock";
    }
    return "/tmp/ordax-hwsim-" + std::to_string(::getuid()) + ".sock";
}

void hwsimSocketPathChanged() {
    pathGeneration.fetch_add(1);
    linkEra.fetch_add(1);
}

bool isHwsimSmcCallFrame(std::span<const std::uint8_t> body) {
    return !body.empty() && body[0] == kHwsimSmcCallTag;
}

void appendHwsimSmcCallFrame(std::vector<std::uint8_t>& out, std::uint32_t word,
                             std::span<const std::uint8_t> block) {
    out.push_back(kHwsimSmcCallTag);
    writeWord(out, word);
    block = block.first(std::min(block.size(), kMaxHwsimSmcBlockBytes));
    out.insert(out.end(), block.begin(), block.end());
}

std::optional<HwsimSmcCall> readHwsimSmcCallFrame(std::span<const std::uint8_t> body) {
    if (!isHwsimSmcCallFrame(body) || body.size() < kHwsimSmcCallHeaderBytes ||
        body.size() - kHwsimSmcCallHeaderBytes > kMaxHwsimSmcBlockBytes) {
        return std::nullopt;
    }
    HwsimSmcCall call;
    for (std::size_t i = 1; i < kHwsimSmcCallHeaderBytes; ++i) {
        call.word = (call.word << 8) | body[i];
    }
    call.block = body.subspan(kHwsimSmcCallHeaderBytes);
    return call;
}

std::vector<std::uint8_t> encodeHwsimMessage(const HwsimMessage& message) {
    std::vector<std::uint8_t> body;
    CborAppender(body).append(message);
    return body;
}

std::optional<HwsimMessage> decodeHwsimMessage(std::span<const std::uint8_t> body) {
    auto message = decodeCbor(body, kHwsimMessageLimits);
    if (!message || !message->is_object()) {
        return std::nullopt;
    }
    return message;
}

std::unique_ptr<HwsimConnection> HwsimConnection::open(const std::string& path) {
    int fd = connectUnixSocket(path);
    if (fd < 0) {
        return nullptr;
    }
    // Every wait of an exchange is bounded by the kernel, so none needs a poll of its own.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kReplyTimeout);
    const timeval limit{static_cast<time_t>(seconds.count()), 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<HwsimConnection>(new HwsimConnection(fd));
}

HwsimConnection::HwsimConnection(int fd)
    : fd_(fd), encoder_(output_), input_(kMaxHwsimFrameBytes) {}

HwsimConnection::~HwsimConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool HwsimConnection::exchange(const HwsimMessage& request, HwsimReplyReader read, void* context) {
    if (fd_ < 0) {
        return false;
    }
    // The request is encoded behind room for its header, in the buffer of the last one.
    output_.assign(kFrameHeaderBytes, 0);
    encoder_.append(request);
    return transact(read, context);
}

bool HwsimConnection::exchangeBody(std::span<const std::uint8_t> request, HwsimReplyReader read,
                                   void* context) {
    if (fd_ < 0) {
        return false;
    }
    output_.assign(kFrameHeaderBytes, 0);
    output_.insert(output_.end(), request.begin(), request.end());
    return transact(read, context);
}

bool HwsimConnection::transact(HwsimReplyReader read, void* context) {
    bool answered = false;
    outlasted_ = false;
    if (sealFrame(output_, 0, kMaxHwsimFrameBytes) && sendRequest(fd_, output_) &&
        receiveReply(fd_, input_, outlasted_)) {
        auto body = input_.take();
        answered = body && read(context, *body);
    }
    if (!answered) {
        // Whatever is left in the stream belongs to a request nobody waits for any more.
        ::close(fd_);
        fd_ = -1;
    }
    return answered;
}

bool HwsimConnection::hungUp() const {
    if (fd_ < 0) {
        return true;
    }
    return peerHungUp(fd_);
}

std::optional<HwsimMessage> HwsimConnection::call(const HwsimMessage& request) {
    std::optional<HwsimMessage> reply;
    exchange(
        request,
        [](void* context, std::span<const std::uint8_t> body) {
            auto& into = *static_cast<std::optional<HwsimMessage>*>(context);
            into = decodeHwsimMessage(body);
            return into.has_value();
        },
        &reply);
    return reply;
}

namespace {

// One exchange over the process's link; `exchange` makes it on a given connection.
template <class Exchange>
bool linkExchange(Exchange&& exchange) {
    SharedLink& link = sharedLink();
    std::lock_guard lock(link.mutex);
    const unsigned generation = forkGeneration.load();
    const unsigned pointedAt = pathGeneration.load();
    if (link.generation != generation || link.pathGeneration != pointedAt) {
        // Closes only this process's descriptor; an inherited socket stays the parent's.
        link.connection.reset();
        if (link.pathGeneration != pointedAt) {
            link.path.reset();
        }
        link.generation = generation;
        link.pathGeneration = pointedAt;
    }
    bool reused = link.connection != nullptr;
    for (;;) {
        if (!link.connection) {
            if (!link.path) {
                link.path = hwsimSocketPath();
            }
            link.connection = HwsimConnection::open(*link.path);
            if (!link.connection) {
                return false;
            }
            linkEra.fetch_add(1);
        }
        if (exchange(*link.connection)) {
            return true;
        }
        const bool outlasted = link.connection->outlasted();
        link.connection.reset();
        linkEra.fetch_add(1);
        // A kept connection may have outlived its machine (restarted, or replaced in tests): one
        // fresh attempt. A fresh one that fails is the machine's answer, and so is a request the
        // machine kept past the time limit: it may still carry it out, and sent again a write
        // would be carried out twice, the first time after whatever its caller does next.
        if (!reused || outlasted) {
            return false;
        }
        reused = false;
    }
}

}  // namespace

std::uint64_t hwsimLinkEra() {
    SharedLink& link = sharedLink();
    // While another thread exchanges on the link, the machine is there or that exchange fails and
    // moves the era on itself: waiting for the link would cost more than the look it saves.
    std::unique_lock lock(link.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return linkEra.load();
    }
    // A fork or a new path has moved the era on already; the link catches up at its next exchange.
    if (link.generation == forkGeneration.load() && link.pathGeneration == pathGeneration.load() &&
        link.connection && link.connection->hungUp()) {
        link.connection.reset();
        linkEra.fetch_add(1);
    }
    return linkEra.load();
}

bool hwsimExchange(const HwsimMessage& request, HwsimReplyReader read, void* context) {
    return linkExchange(
        [&](HwsimConnection& connection) { return connection.exchange(request, read, context); });
}

bool hwsimExchangeBody(std::span<const std::uint8_t> request, HwsimReplyReader read,
                       void* context) {
    return linkExchange([&](HwsimConnection& connection) {
        return connection.exchangeBody(request, read, context);
    });
}

std::optional<HwsimMessage> hwsimRequest(const HwsimMessage& request) {
    std::optional<HwsimMessage> reply;
    hwsimExchange(request, [&reply](std::span<const std::uint8_t> body) {
        reply = decodeHwsimMessage(body);
        return reply.has_value();
    });
    return reply;
}

std::optional<HwsimMessage> hwsimRequestBody(std::span<const std::uint8_t> request) {
    std::optional<HwsimMessage> reply;
    hwsimExchangeBody(request, [&reply](std::span<const std::uint8_t> body) {
        reply = decodeHwsimMessage(body);
        return reply.has_value();
    });
    return reply;
}

bool visitFlatHwsimReply(std::span<const std::uint8_t> body, HwsimFieldVisitor visit,
                         void* context) {
    return visitFlatCborMap(body, kHwsimMessageLimits, visit, context);
}

std::optional<std::int32_t> hwsimStatus(const HwsimMessage& reply) {
    auto found = reply.find("status");
    if (found == reply.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(found->get<std::int64_t>());
}

}  // namespace ordax::platform
