#include "platform/hwsim/Hwsim.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/thread_name/ThreadName.hpp"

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

// A connection the machine outlasted, kept for its late reply, and who is to hear of it.
struct KeptRequest {
    std::unique_ptr<HwsimConnection> connection;
    HwsimLateReplyTarget lateReply;
    std::uint64_t number = 0;
};

// The numbers of kept requests: one sequence for the process.
std::atomic<std::uint64_t> lastKeptRequest{0};

// The connections kept for late replies and the one thread that waits on them. Its own lock,
// never held while anything waits: an exchange that keeps a connection takes it only to add it.
struct LateReplies {
    std::mutex mutex;
    // Oldest first. The waiter holds references of its own while it waits, so that a connection
    // dropped from here meanwhile stays open (its descriptor never reused under the wait) until
    // the waiter lets go of it.
    std::vector<std::shared_ptr<KeptRequest>> kept;
    bool waiterRunning = false;
    // Wakes the waiter when the list changes; made with the first waiter.
    int wake = -1;
};

// The process's one connection. Never destroyed: callers may still ask while the process exits.
struct SharedLink {
    SharedLink();
    std::mutex mutex;
    std::unique_ptr<HwsimConnection> connection;
    std::optional<std::string> path;
    unsigned generation = 0;
    unsigned pathGeneration = 0;
    LateReplies late;
};

SharedLink& sharedLink() {
    static SharedLink* link = new SharedLink;
    return *link;
}

SharedLink::SharedLink() {
    // The waiter holds the list's lock only for moments, but a fork in such a moment would leave
    // the child's lock taken for ever.
    ::pthread_atfork([] { sharedLink().late.mutex.lock(); },
                     [] { sharedLink().late.mutex.unlock(); },
                     [] {
                         LateReplies& late = sharedLink().late;
                         // No waiter lives in the child; the kept connections are the parent's
                         // and are let go at the child's first exchange.
                         late.waiterRunning = false;
                         late.mutex.unlock();
                         forkGeneration.fetch_add(1);
                         linkEra.fetch_add(1);
                     });
}

void wakeWaiter(const LateReplies& late) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(late.wake, &one, sizeof one);
}

// Removes a kept connection from the list; whether it was still there (not dropped as the oldest
// beyond the bound, nor let go after a fork). Call with the lock held.
bool unkeep(LateReplies& late, const std::shared_ptr<KeptRequest>& request) {
    auto found = std::find(late.kept.begin(), late.kept.end(), request);
    if (found == late.kept.end()) {
        return false;
    }
    late.kept.erase(found);
    return true;
}

// The waiter: watches every kept connection until its late reply comes or its machine hangs up,
// and ends once none is left.
void waitForLateReplies() {
    LateReplies& late = sharedLink().late;
    std::vector<std::shared_ptr<KeptRequest>> watched;
    std::vector<pollfd> polled;
    for (;;) {
        {
            std::lock_guard lock(late.mutex);
            if (late.kept.empty()) {
                late.waiterRunning = false;
                return;
            }
            watched = late.kept;
        }
        polled.clear();
        polled.push_back({late.wake, POLLIN, 0});
        for (const auto& request : watched) {
            polled.push_back({request->connection->descriptor(), POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
            // Nothing to wait on any more: every kept connection is given up unheard.
            std::lock_guard lock(late.mutex);
            late.kept.clear();
            late.waiterRunning = false;
            return;
        }
        if (polled[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(late.wake, &count, sizeof count);
        }
        // Oldest first, so that what became of an earlier request is settled before a later one
        // is reported.
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (polled[i + 1].revents == 0) {
                continue;
            }
            const auto& request = watched[i];
            const HwsimConnection::LateReply outcome = request->connection->receiveLateReply();
            if (outcome == HwsimConnection::LateReply::pending) {
                continue;
            }
            bool stillKept = false;
            {
                std::lock_guard lock(late.mutex);
                stillKept = unkeep(late, request);
            }
            if (stillKept && outcome == HwsimConnection::LateReply::arrived && request->lateReply) {
                try {
                    request->connection->takeLateReply(request->number, *request->lateReply);
                } catch (...) {
                    // Whoever listens answers for itself; the other requests are still waited on.
                }
            }
            request->connection.reset();
        }
        // Connections dropped from the list meanwhile are closed here, with the last reference.
        watched.clear();
    }
}

// Keeps a connection the machine outlasted for its late reply; call with the link's lock held.
// The number the request is kept by.
std::uint64_t keepForLateReply(std::unique_ptr<HwsimConnection> connection,
                               const HwsimLateReplyTarget& lateReply) {
    LateReplies& late = sharedLink().late;
    const std::uint64_t number = lastKeptRequest.fetch_add(1) + 1;
    auto request =
        std::make_shared<KeptRequest>(KeptRequest{std::move(connection), lateReply, number});
    std::shared_ptr<KeptRequest> dropped;
    std::lock_guard lock(late.mutex);
    late.kept.push_back(std::move(request));
    if (late.kept.size() > kMaxHwsimLateReplies) {
        dropped = std::move(late.kept.front());
        late.kept.erase(late.kept.begin());
    }
    if (late.waiterRunning) {
        wakeWaiter(late);
        return number;
    }
    if (late.wake < 0) {
        late.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    try {
        if (late.wake < 0) {
            throw std::system_error(errno, std::generic_category());
        }
        // Detached: nothing waits for it at the process's end, which a late reply may never
        // come before.
        std::thread([] {
            nameCurrentThread("hwsim-late");
            waitForLateReplies();
        }).detach();
        late.waiterRunning = true;
    } catch (const std::system_error&) {
        // Without a waiter nobody would read them: given up unheard, as before there was one.
        late.kept.clear();
    }
    return number;
}

// Lets go of the connections kept for the parent's requests (the parent hears of them, not the
// child) and of the parent's wake descriptor; call in a forked child with the link's lock held.
void forgetParentsLateReplies() {
    LateReplies& late = sharedLink().late;
    std::lock_guard lock(late.mutex);
    for (const auto& request : late.kept) {
        // Closes the child's descriptor; shared with a reference the parent's waiter held at the
        // fork, which no thread of the child will let go of.
        request->connection.reset();
    }
    late.kept.clear();
    if (late.wake >= 0) {
        ::close(late.wake);
        late.wake = -1;
    }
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
    if (fd_ < 0 || spent_) {
        return false;
    }
    // The request is encoded behind room for its header, in the buffer of the last one.
    output_.assign(kFrameHeaderBytes, 0);
    encoder_.append(request);
    return transact(read, context);
}

bool HwsimConnection::exchangeBody(std::span<const std::uint8_t> request, HwsimReplyReader read,
                                   void* context) {
    if (fd_ < 0 || spent_) {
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
        // Whatever is left in the stream belongs to a request nobody waits for any more, but the
        // reply the machine still owes may be news to someone: that connection stays open, and
        // nothing more is sent on it.
        spent_ = true;
        if (!outlasted_) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    return answered;
}

bool HwsimConnection::hungUp() const {
    if (fd_ < 0 || spent_) {
        return true;
    }
    return peerHungUp(fd_);
}

HwsimConnection::LateReply HwsimConnection::receiveLateReply() {
    if (fd_ < 0 || !outlasted_) {
        return LateReply::lost;
    }
    std::uint8_t chunk[4096];
    while (!input_.hasFrame()) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return LateReply::pending;
        }
        if (got <= 0 || !input_.append(std::span(chunk, static_cast<std::size_t>(got)))) {
            return LateReply::lost;
        }
    }
    return LateReply::arrived;
}

bool HwsimConnection::takeLateReply(std::uint64_t request, const HwsimLateReplyHandler& handler) {
    if (fd_ < 0 || !outlasted_) {
        return false;
    }
    auto body = input_.take();
    if (!body) {
        return false;
    }
    // The request is still where it was framed, behind its header.
    handler(request, std::span<const std::uint8_t>(output_).subspan(kFrameHeaderBytes), *body);
    return true;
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

// One exchange over the process's link; `exchange` makes it on a given connection. A connection
// the machine outlasts is kept for its late reply when someone is to hear of it.
template <class Exchange>
bool linkExchange(Exchange&& exchange, const HwsimLateReplyTarget* lateReply = nullptr,
                  std::uint64_t* kept = nullptr) {
    if (kept != nullptr) {
        *kept = 0;
    }
    SharedLink& link = sharedLink();
    std::lock_guard lock(link.mutex);
    const unsigned generation = forkGeneration.load();
    const unsigned pointedAt = pathGeneration.load();
    if (link.generation != generation || link.pathGeneration != pointedAt) {
        // Closes only this process's descriptor; an inherited socket stays the parent's.
        link.connection.reset();
        if (link.generation != generation) {
            forgetParentsLateReplies();
        }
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
        if (outlasted && lateReply != nullptr && *lateReply) {
            const std::uint64_t number = keepForLateReply(std::move(link.connection), *lateReply);
            if (kept != nullptr) {
                *kept = number;
            }
        }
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

bool hwsimExchangeBody(std::span<const std::uint8_t> request, HwsimReplyReader read, void* context,
                       const HwsimLateReplyTarget& lateReply, std::uint64_t* kept) {
    return linkExchange(
        [&](HwsimConnection& connection) {
            return connection.exchangeBody(request, read, context);
        },
        &lateReply, kept);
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
