#include "platform/hwsim/Hwsim.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <pthread.h>
#include <sys/stat.h>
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

// The process's one connection. Never destroyed: callers may still ask while the process exits.
struct SharedLink {
    SharedLink() {
        ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    }
    std::mutex mutex;
    std::unique_ptr<HwsimConnection> connection;
    std::string path;
    unsigned generation = 0;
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
    bool answered = false;
    if (sealFrame(output_, 0, kMaxHwsimFrameBytes) && sendAll(fd_, output_, kReplyTimeout) &&
        receiveFrameInto(fd_, input_, kReplyTimeout)) {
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

bool hwsimExchange(const HwsimMessage& request, HwsimReplyReader read, void* context) {
    SharedLink& link = sharedLink();
    std::lock_guard lock(link.mutex);
    const char* chosen = std::getenv("ORDAX_HWSIM_SOCKET");
    const unsigned generation = forkGeneration.load();
    if (link.connection && (link.generation != generation ||
                            (chosen != nullptr && *chosen != 0 && link.path != chosen))) {
        // Closes only this process's descriptor; an inherited socket stays the parent's.
        link.connection.reset();
    }
    bool reused = link.connection != nullptr;
    for (;;) {
        if (!link.connection) {
            link.path = hwsimSocketPath();
            link.generation = generation;
            link.connection = HwsimConnection::open(link.path);
            if (!link.connection) {
                return false;
            }
        }
        if (link.connection->exchange(request, read, context)) {
            return true;
        }
        link.connection.reset();
        // A kept connection may have outlived its machine (restarted, or replaced in tests): one
        // fresh attempt. A fresh one that fails is the machine's answer.
        if (!reused) {
            return false;
        }
        reused = false;
    }
}

std::optional<HwsimMessage> hwsimRequest(const HwsimMessage& request) {
    std::optional<HwsimMessage> reply;
    hwsimExchange(request, [&reply](std::span<const std::uint8_t> body) {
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
