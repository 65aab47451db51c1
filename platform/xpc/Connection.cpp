#include "platform/xpc/Connection.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/thread_name/ThreadName.hpp"

namespace ordax::platform::xpc {

// The requests of one connection that wait for their replies. Shared with the replies themselves,
// which may outlive the connection.
struct RequestGate {
    RequestGate() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~RequestGate() {
        if (wake >= 0) {
            ::close(wake);
        }
    }
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    // When it is, the reader waits on `wake`, and the next release rings it.
    bool full() {
        std::lock_guard lock(mutex);
        readerWaits = inFlight >= kMaxRequestsInFlight;
        return readerWaits;
    }
    void admit() {
        std::lock_guard lock(mutex);
        ++inFlight;
    }
    void release() {
        bool ring = false;
        {
            std::lock_guard lock(mutex);
            --inFlight;
            ring = readerWaits;
            readerWaits = false;
        }
        // A reader that has room never looks at `wake`: only one that found the gate full is rung.
        if (ring) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t ignored = ::write(wake, &one, sizeof one);
        }
    }

    std::mutex mutex;
    std::size_t inFlight = 0;
    bool readerWaits = false;
    // Readable when a request was answered: wakes a reader that waits for room.
    const int wake;
    // Set when the peer is gone: requests not yet started are dropped.
    std::atomic<bool> peerGone{false};
};

namespace {

// A peer that stops reading must not hold a writer for long: after this the connection is dropped.
constexpr SocketTimeout kSendTimeout = std::chrono::seconds(2);

// One request's claim on its connection's gate, given back once: when the reply goes out, or
// when the request ends without one (dropped, or an exported object that never answers).
class ReplyTicket {
  public:
    explicit ReplyTicket(std::shared_ptr<RequestGate> gate) : gate_(std::move(gate)) {
        gate_->admit();
    }
    ~ReplyTicket() { giveBack(); }
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;

    // True the first time only: every request has exactly one reply.
    bool claimReply() { return !replied_.exchange(true); }
    void giveBack() {
        if (!returned_.exchange(true)) {
            gate_->release();
        }
    }

  private:
    std::shared_ptr<RequestGate> gate_;
    std::atomic<bool> replied_{false};
    std::atomic<bool> returned_{false};
};

}  // namespace

// ---------------------------------------------------------------- proxy

RemoteProxy::RemoteProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

bool RemoteProxy::conformsTo(std::string_view protocolName) const {
    std::lock_guard lock(connection_->mutex_);
    return connection_->remoteInterface_ &&
           connection_->remoteInterface_->protocolName() == protocolName;
}

void RemoteProxy::send(const std::string& selector, std::vector<Value> arguments,
                       ReplyHandler reply) const {
    connection_->send(selector, std::move(arguments), std::move(reply), errorHandler_);
}

// ---------------------------------------------------------------- connection

Connection::Connection(bool serverSide, std::string serviceName, ServiceDirectory directory)
    : serverSide_(serverSide),
      serviceName_(std::move(serviceName)),
      directory_(std::move(directory)),
      // Handlers still queued when the connection goes run first: an invalidation handler posted
      // by the last step of a connection must still be told. A handler's failure is its own; the
      // queue keeps serving the connection.
      queue_(std::make_unique<SerialExecutor>(SerialExecutor::FailureHandler{},
                                              SerialExecutor::Leftovers::run)),
      gate_(std::make_shared<RequestGate>()) {}

std::shared_ptr<Connection> Connection::toPrivilegedService(std::string serviceName,
                                                            ServiceDirectory directory) {
    return std::shared_ptr<Connection>(
        new Connection(false, std::move(serviceName), std::move(directory)));
}

std::shared_ptr<Connection> Connection::accepted(int socket, PeerCredentials peer) {
    auto connection = std::shared_ptr<Connection>(new Connection(true, {}, {}));
    connection->socket_ = socket;
    connection->peer_ = peer;
    connection->state_ = State::connected;
    return connection;
}

Connection::~Connection() {
    // Readers hold the connection while they run, so any reader left here has finished and
    // closed its socket; only an accepted socket that was never resumed is still open.
    if (socket_ >= 0) {
        ::close(socket_);
    }
    for (std::thread& reader : readers_) {
        if (reader.get_id() == std::this_thread::get_id()) {
            reader.detach();
        } else if (reader.joinable()) {
            reader.join();
        }
    }
    queue_.reset();
}

void Connection::setRemoteObjectInterface(std::shared_ptr<const Interface> interface) {
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(interface);
}
void Connection::setExportedInterface(std::shared_ptr<const Interface> interface) {
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(interface);
}
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard lock(mutex_);
    exportedObject_ = std::move(object);
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

std::optional<PeerCredentials> Connection::peerCredentials() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

bool Connection::peerHasHungUp() const {
    // The lock keeps the socket from being closed, and its number reused, while it is looked at.
    std::lock_guard lock(mutex_);
    return state_ != State::connected || socket_ < 0 || peerHungUp(socket_);
}

RemoteProxy Connection::remoteObjectProxy(ErrorHandler errorHandler) {
    return RemoteProxy(shared_from_this(), std::move(errorHandler));
}

void Connection::resume() {
    std::lock_guard lock(mutex_);
    if (resumed_ || state_ == State::invalidated) {
        return;
    }
    resumed_ = true;
    if (serverSide_ && socket_ >= 0) {
        startReaderLocked();
    }
}

void Connection::startReaderLocked() {
    // Earlier readers of this connection have passed their last use of the lock by now: the
    // state only leaves `connected` in their final step.
    for (std::thread& reader : readers_) {
        if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) {
            reader.join();
        }
    }
    std::erase_if(readers_, [](const std::thread& reader) { return !reader.joinable(); });
    gate_->peerGone = false;
    readers_.emplace_back([self = shared_from_this(), socket = socket_] {
        nameCurrentThread("xpc-reader");
        try {
            self->readLoop(socket);
        } catch (...) {
            // readLoop answers every peer's input itself; only running out of memory while
            // finishing reaches here, and no thread may end the process.
        }
    });
}

void Connection::invalidate() {
    std::unique_lock lock(mutex_);
    if (state_ == State::invalidated) {
        return;
    }
    state_ = State::invalidated;
    if (socket_ >= 0 && !readers_.empty() && readers_.back().joinable()) {
        // The reader sees the end of the stream and finishes the connection.
        ::shutdown(socket_, SHUT_RDWR);
        return;
    }
    int unread = socket_;
    socket_ = -1;
    lock.unlock();
    if (unread >= 0) {
        ::close(unread);
    }
    finish(-1, true, "connection invalidated");
}

bool Connection::connectLocked(std::string& problem) {
    std::filesystem::path path;
    try {
        path = directory_.socketPath(serviceName_);
    } catch (const XPCError& error) {
        problem = error.what();
        return false;
    }
    int fd = connectUnixSocket(path);
    if (fd < 0) {
        problem = "service " + serviceName_ + " is not available";
        return false;
    }
    std::optional<PeerCredentials> peer = platform::peerCredentials(fd);
    bool trusted =
        peer && (peer->uid == 0 || (directory_.trustsOwnUser && peer->uid == ::geteuid()));
    if (!trusted) {
        ::close(fd);
        problem = "service " + serviceName_ + " runs as an untrusted user";
        return false;
    }
    socket_ = fd;
    peer_ = peer;
    state_ = State::connected;
    startReaderLocked();
    return true;
}

void Connection::send(const std::string& selector, std::vector<Value> arguments, ReplyHandler reply,
                      ErrorHandler error) {
    auto fail = [&](const std::string& why) {
        if (error) {
            queue_->post([error, why] { error(XPCError(why)); });
        }
    };
    Frame frame;
    frame.kind = Frame::Kind::request;
    frame.selector = selector;
    std::vector<std::uint8_t> bytes;
    {
        std::unique_lock lock(mutex_);
        if (state_ == State::invalidated) {
            lock.unlock();
            fail("connection invalidated");
            return;
        }
        if (!resumed_) {
            lock.unlock();
            fail("connection not resumed");
            return;
        }
        const Method* method = remoteInterface_ ? remoteInterface_->method(selector) : nullptr;
        if (method == nullptr) {
            lock.unlock();
            fail("selector " + selector + " is not in the remote interface");
            return;
        }
        try {
            frame.arguments = encodeArguments(arguments, method->arguments);
        } catch (const XPCError& problem) {
            lock.unlock();
            fail(problem.what());
            return;
        }
        if (state_ == State::idle) {
            std::string problem;
            if (!connectLocked(problem)) {
                state_ = State::invalidated;
                lock.unlock();
                fail(problem);
                finish(-1, true, problem);
                return;
            }
        }
        frame.id = nextID_++;
        try {
            bytes = lengthPrefixed(encodeFrame(frame));
        } catch (const XPCError& problem) {
            lock.unlock();
            fail(problem.what());
            return;
        }
        pending_[frame.id] = Pending{selector, std::move(reply), error};
    }
    // A failed write shuts the socket; its reader then fails this message with the others.
    writeBytes(bytes);
}

bool Connection::writeBytes(const std::vector<std::uint8_t>& bytes) {
    // Writers hold writeMutex_ across the send so that frames never interleave and the reader
    // cannot close (and the system reuse) the descriptor underneath them.
    std::lock_guard writing(writeMutex_);
    int socket;
    {
        std::lock_guard lock(mutex_);
        socket = socket_;
    }
    if (socket < 0) {
        return false;
    }
    if (!sendAll(socket, bytes, kSendTimeout)) {
        ::shutdown(socket, SHUT_RDWR);
        return false;
    }
    return true;
}

void Connection::readLoop(int socket) {
    std::string why = serverSide_ ? "peer closed the connection" : "connection interrupted";
    // One read takes whatever has arrived, usually one whole message; a connection may stay quiet
    // between messages for as long as it likes.
    FrameAssembler input(kMaxFrameBytes);
    for (;;) {
        if (serverSide_ && !waitForRoom(socket)) {
            break;
        }
        // Requests that a vanished peer left behind in the socket are not served: its loss is
        // acted on first.
        bool received = serverSide_ ? receiveFrameWhilePeerStays(socket, input, kNoTimeout)
                                    : receiveFrameInto(socket, input, kNoTimeout);
        if (!received) {
            break;
        }
        std::optional<std::span<const std::uint8_t>> body = input.take();
        if (!body) {
            break;
        }
        try {
            handleFrame(decodeFrame(*body));
        } catch (const XPCError& error) {
            // A peer that sends what the interface does not allow loses the connection.
            why = error.what();
            break;
        } catch (const std::exception& error) {
            why = error.what();
            break;
        } catch (...) {
            why = "unreadable message";
            break;
        }
    }
    gate_->peerGone = true;
    finish(socket, false, why);
}

bool Connection::waitForRoom(int socket) {
    while (gate_->full()) {
        pollfd watched[2] = {{socket, POLLRDHUP, 0}, {gate_->wake, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if ((watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return false;
        }
        std::uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(gate_->wake, &count, sizeof count);
    }
    return true;
}

void Connection::handleFrame(const Frame& frame) {
    if (frame.kind == Frame::Kind::reply) {
        Pending pending;
        std::shared_ptr<const Interface> interface;
        {
            std::lock_guard lock(mutex_);
            auto found = pending_.find(frame.id);
            if (found == pending_.end()) {
                return;  // not ours, or already failed with the connection it was sent on
            }
            pending = std::move(found->second);
            pending_.erase(found);
            interface = remoteInterface_;
        }
        const Method* method = interface ? interface->method(pending.selector) : nullptr;
        try {
            if (method == nullptr) {
                throw XPCError("reply to a selector the interface no longer has");
            }
            std::vector<Value> values = decodeArguments(frame.arguments, method->reply);
            if (pending.reply) {
                queue_->post([reply = std::move(pending.reply),
                              values = std::move(values)]() mutable { reply(std::move(values)); });
            }
        } catch (const XPCError& error) {
            if (pending.error) {
                queue_->post([handler = std::move(pending.error), why = std::string(error.what())] {
                    handler(XPCError(why));
                });
            }
        }
        return;
    }

    std::shared_ptr<const Interface> interface;
    std::shared_ptr<ExportedObject> object;
    {
        std::lock_guard lock(mutex_);
        interface = exportedInterface_;
        object = exportedObject_;
    }
    const Method* method = interface ? interface->method(frame.selector) : nullptr;
    if (method == nullptr || !object) {
        throw XPCError("request for an unknown selector");
    }
    std::vector<Value> arguments = decodeArguments(frame.arguments, method->arguments);
    auto ticket = std::make_shared<ReplyTicket>(gate_);
    ExportedObject::Reply reply = [weak = weak_from_this(), id = frame.id,
                                   selector = frame.selector, ticket](std::vector<Value> values) {
        if (!ticket->claimReply()) {
            return;  // every request has exactly one reply
        }
        if (auto self = weak.lock()) {
            self->sendReply(id, selector, std::move(values));
        }
        ticket->giveBack();
    };
    queue_->post([object, gate = gate_, selector = frame.selector, arguments = std::move(arguments),
                  reply = std::move(reply)]() mutable {
        if (gate->peerGone) {
            return;  // dropped with its connection
        }
        object->receive(selector, std::move(arguments), std::move(reply));
    });
}

void Connection::sendReply(std::uint64_t id, const std::string& selector,
                           std::vector<Value> values) {
    std::shared_ptr<const Interface> interface;
    {
        std::lock_guard lock(mutex_);
        interface = exportedInterface_;
    }
    const Method* method = interface ? interface->method(selector) : nullptr;
    if (method == nullptr) {
        return;
    }
    Frame frame;
    frame.kind = Frame::Kind::reply;
    frame.id = id;
    try {
        frame.arguments = encodeArguments(values, method->reply);
        writeBytes(lengthPrefixed(encodeFrame(frame)));
    } catch (const XPCError&) {
        // A reply that does not fit its own interface is the exported object's bug: the peer
        // gets no reply rather than a malformed one.
    }
}

void Connection::finish(int socket, bool invalidateForGood, const std::string& why) {
    std::map<std::uint64_t, Pending> failed;
    std::function<void()> handler;
    bool interrupted = false;
    // Released after the locks: it may hold the last reference to its owner.
    std::shared_ptr<ExportedObject> released;
    {
        std::lock_guard writing(writeMutex_);
        std::lock_guard lock(mutex_);
        if (socket >= 0) {
            if (socket_ == socket) {
                socket_ = -1;
            }
            ::close(socket);
        }
        failed = std::move(pending_);
        pending_.clear();
        bool forGood = invalidateForGood || serverSide_ || state_ == State::invalidated;
        if (forGood) {
            state_ = State::invalidated;
            handler = std::move(invalidationHandler_);
            // Nothing runs on an invalidated connection again; dropping the handlers and the
            // exported object here also ends any reference cycle through them.
            invalidationHandler_ = nullptr;
            interruptionHandler_ = nullptr;
            released = std::move(exportedObject_);
            exportedObject_ = nullptr;
        } else {
            state_ = State::idle;
            handler = interruptionHandler_;
            interrupted = true;
        }
    }
    for (auto& [id, pending] : failed) {
        if (!pending.error) {
            continue;
        }
        queue_->post([error = std::move(pending.error), why, interrupted] {
            if (interrupted) {
                error(XPCConnectionInterrupted(why));
            } else {
                error(XPCError(why));
            }
        });
    }
    if (handler) {
        queue_->post(std::move(handler));
    }
}

}  // namespace ordax::platform::xpc
