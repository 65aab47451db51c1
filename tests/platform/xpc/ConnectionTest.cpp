#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/xpc/Connection.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::platform::xpc {
namespace {

using namespace std::chrono_literals;

// Generous: these waits only fail when something never happens.
constexpr auto kPatience = 20s;

std::shared_ptr<const Interface> calculatorInterface() {
    return std::make_shared<Interface>(
        "Calculator",
        std::vector<Method>{
            Method{
                "add:to:reply:", {Argument::integer(), Argument::integer()}, {Argument::integer()}},
            Method{"ignore:", {}, {Argument::boolean()}},
        });
}

// Adds; never answers "ignore:".
class Calculator final : public ExportedObject {
  public:
    void receive(const std::string& selector, std::vector<Value> arguments, Reply reply) override {
        if (selector == "add:to:reply:") {
            reply({Value(*arguments[0].as<std::int64_t>() + *arguments[1].as<std::int64_t>())});
        }
    }
};

// A one-shot signal that a handler ran, with what it carried.
template <class T = bool>
struct Signal {
    std::promise<T> promise;
    std::shared_future<T> future = promise.get_future().share();
    std::atomic<bool> set{false};
    void fire(T value = T{}) {
        if (!set.exchange(true)) {
            promise.set_value(std::move(value));
        }
    }
    bool arrives() const { return future.wait_for(kPatience) == std::future_status::ready; }
};

class Server final : public ListenerDelegate {
  public:
    explicit Server(const ServiceDirectory& directory) : listener(kService, directory) {
        listener.setDelegate(this);
        listener.resume();
    }

    bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) override {
        auto peer = connection->peerCredentials();
        lastPeerPid = peer ? peer->pid : -1;
        if (refuseAll) {
            return false;
        }
        connection->setExportedInterface(calculatorInterface());
        connection->setExportedObject(object ? object : std::make_shared<Calculator>());
        connection->setInvalidationHandler([gone = peerGone] { gone->fire(); });
        // Listed before it serves: a test that has seen a request of it finds it here.
        {
            std::lock_guard lock(mutex);
            accepted.push_back(connection);
        }
        connection->resume();
        return true;
    }

    // The listener's thread may still be accepting a client that reconnects at once; it must be
    // stopped before the list it adds to goes with the other members.
    ~Server() {
        listener.invalidate();
        dropClients();
    }

    void dropClients() {
        std::lock_guard lock(mutex);
        for (auto& connection : accepted) {
            connection->invalidate();
        }
        accepted.clear();
    }

    static constexpr const char* kService = "io.ordax.test.calculator";
    Listener listener;
    std::atomic<pid_t> lastPeerPid{0};
    std::atomic<bool> refuseAll{false};
    // What every accepted connection serves; a calculator of its own when unset.
    std::shared_ptr<ExportedObject> object;
    // Shared with the handlers: a served connection may end after the server object is gone.
    std::shared_ptr<Signal<>> peerGone = std::make_shared<Signal<>>();
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> accepted;
};

class ConnectionTest : public testing::Test {
  protected:
    void TearDown() override {
        for (auto& connection : clients_) {
            connection->invalidate();
        }
    }

    std::shared_ptr<Connection> client() {
        auto connection = Connection::toPrivilegedService(Server::kService, directory);
        connection->setRemoteObjectInterface(calculatorInterface());
        connection->resume();
        clients_.push_back(connection);
        return connection;
    }

    // The sum, or the text of the error handler.
    std::variant<std::int64_t, std::string> add(const std::shared_ptr<Connection>& connection,
                                                std::int64_t a, std::int64_t b) {
        auto result = std::make_shared<Signal<std::variant<std::int64_t, std::string>>>();
        connection
            ->remoteObjectProxy([result](const XPCError& error) { result->fire(error.what()); })
            .send("add:to:reply:", {Value(a), Value(b)}, [result](std::vector<Value> reply) {
                result->fire(*reply[0].as<std::int64_t>());
            });
        EXPECT_TRUE(result->arrives());
        return result->future.get();
    }

    // Sends a message the calculator never answers; its signal tells whether the error handler
    // was told of an interruption.
    static std::shared_ptr<Signal<bool>> sendUnanswered(
        const std::shared_ptr<Connection>& connection) {
        auto interrupted = std::make_shared<Signal<bool>>();
        connection
            ->remoteObjectProxy([interrupted](const XPCError& error) {
                interrupted->fire(dynamic_cast<const XPCConnectionInterrupted*>(&error) != nullptr);
            })
            .send("ignore:", {}, [](std::vector<Value>) { ADD_FAILURE() << "never answered"; });
        return interrupted;
    }

    test::TemporaryDirectory temporary;
    ServiceDirectory directory = ServiceDirectory::at(temporary.path());

  private:
    std::vector<std::shared_ptr<Connection>> clients_;
};

TEST_F(ConnectionTest, RepliesRunOnTheConnectionsQueue) {
    Server server(directory);
    auto connection = client();
    auto replyThread = std::make_shared<Signal<std::thread::id>>();
    connection->remoteObjectProxy().send(
        "add:to:reply:", {Value(std::int64_t{2}), Value(std::int64_t{40})},
        [replyThread](std::vector<Value> reply) {
            EXPECT_EQ(*reply[0].as<std::int64_t>(), 42);
            replyThread->fire(std::this_thread::get_id());
        });
    ASSERT_TRUE(replyThread->arrives());
    EXPECT_NE(replyThread->future.get(), std::this_thread::get_id());
    EXPECT_EQ(server.lastPeerPid.load(), getpid());
    EXPECT_EQ(add(connection, -5, 3), (std::variant<std::int64_t, std::string>(std::int64_t{-2})));
}

TEST_F(ConnectionTest, SocketIsGroupWritableOnly) {
    Server server(directory);
    struct stat info {};
    ASSERT_EQ(stat(server.listener.socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(server.listener.socketGroup(), info.st_gid);
}

TEST_F(ConnectionTest, AnAbsentServiceRunsTheErrorAndInvalidationHandlers) {
    auto connection = client();
    // Handlers run on the connection's queue and can outlive the test body.
    auto invalidated = std::make_shared<Signal<>>();
    connection->setInvalidationHandler([invalidated] { invalidated->fire(); });
    auto result = add(connection, 1, 1);
    EXPECT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_TRUE(invalidated->arrives());
    // Invalidated for good: later messages fail at once.
    EXPECT_TRUE(std::holds_alternative<std::string>(add(connection, 1, 1)));
}

TEST_F(ConnectionTest, ALostServerInterruptsAndTheNextMessageConnectsAgain) {
    auto server = std::make_unique<Server>(directory);
    auto connection = client();
    // The restarted server's end at the close of the test interrupts the client once more,
    // after the body's locals are gone.
    auto interrupted = std::make_shared<Signal<>>();
    connection->setInterruptionHandler([interrupted] { interrupted->fire(); });
    ASSERT_EQ(add(connection, 1, 2), (std::variant<std::int64_t, std::string>(std::int64_t{3})));

    server->dropClients();
    server.reset();
    EXPECT_TRUE(interrupted->arrives());

    Server restarted(directory);
    EXPECT_EQ(add(connection, 4, 5), (std::variant<std::int64_t, std::string>(std::int64_t{9})));
}

TEST_F(ConnectionTest, PendingMessagesFailWhenTheServerGoesAway) {
    auto server = std::make_unique<Server>(directory);
    auto connection = client();
    auto failed = sendUnanswered(connection);
    // Make sure the unanswered message reached the server before it goes.
    ASSERT_EQ(add(connection, 0, 0), (std::variant<std::int64_t, std::string>(std::int64_t{0})));
    server->dropClients();
    ASSERT_TRUE(failed->arrives());
    EXPECT_TRUE(failed->future.get()) << "told as an interruption";
}

TEST_F(ConnectionTest, OnlyAServerGoingAwayIsToldAsAnInterruption) {
    // No server: the message never went out.
    auto absent = sendUnanswered(client());
    ASSERT_TRUE(absent->arrives());
    EXPECT_FALSE(absent->future.get());

    // The client ends the connection itself.
    Server server(directory);
    auto connection = client();
    auto cut = sendUnanswered(connection);
    ASSERT_EQ(add(connection, 0, 0), (std::variant<std::int64_t, std::string>(std::int64_t{0})));
    connection->invalidate();
    ASSERT_TRUE(cut->arrives());
    EXPECT_FALSE(cut->future.get());
}

TEST_F(ConnectionTest, InvalidatingTheClientEndsTheServersConnection) {
    Server server(directory);
    auto connection = client();
    auto invalidated = std::make_shared<Signal<>>();
    connection->setInvalidationHandler([invalidated] { invalidated->fire(); });
    ASSERT_EQ(add(connection, 1, 1), (std::variant<std::int64_t, std::string>(std::int64_t{2})));
    connection->invalidate();
    EXPECT_TRUE(invalidated->arrives());
    EXPECT_TRUE(server.peerGone->arrives());
}

TEST_F(ConnectionTest, ARefusedPeerGetsNoConnection) {
    Server server(directory);
    server.refuseAll = true;
    auto connection = client();
    auto result = add(connection, 1, 1);
    EXPECT_TRUE(std::holds_alternative<std::string>(result));
}

// A raw peer that writes bytes straight onto the service socket.
class RawPeer {
  public:
    explicit RawPeer(const std::filesystem::path& socketPath) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval timeout{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawPeer() { close(fd_); }
    bool connected() const { return connected_; }
    void write(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // True when the server closed the connection (end of stream) rather than timing out.
    bool closedByServer() {
        std::uint8_t buffer[256];
        for (;;) {
            ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (got < 0) {
                return false;
            }
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(ConnectionTest, MisbehavingPeersLoseTheirConnectionAndOthersAreStillServed) {
    Server server(directory);
    std::vector<std::pair<const char*, std::vector<std::uint8_t>>> inputs{
        {"length above the bound", {0x00, 0x10, 0x00, 0x01}},
        {"empty frame", {0, 0, 0, 0}},
        {"garbage body", lengthPrefixed({0xFF, 0x00, 0x13})},
        {"unknown selector",
         lengthPrefixed(Json::to_cbor(
             {{"kind", "request"}, {"id", 1}, {"selector", "rm:"}, {"arguments", Json::array()}}))},
        {"wrong argument types",
         lengthPrefixed(Json::to_cbor({{"kind", "request"},
                                       {"id", 1},
                                       {"selector", "add:to:reply:"},
                                       {"arguments", Json::array({"1", "2"})}}))},
    };
    for (const auto& [name, bytes] : inputs) {
        RawPeer peer(server.listener.socketPath());
        ASSERT_TRUE(peer.connected()) << name;
        peer.write(bytes);
        EXPECT_TRUE(peer.closedByServer()) << name;
    }
    auto connection = client();
    EXPECT_EQ(add(connection, 20, 22), (std::variant<std::int64_t, std::string>(std::int64_t{42})));
}

// Holds every request until opened; counts what reached it.
class Turnstile final : public ExportedObject {
  public:
    void receive(const std::string&, std::vector<Value>, Reply reply) override {
        std::unique_lock lock(mutex_);
        ++received_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        reply({Value(std::int64_t{0})});
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForReceived(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return received_ >= count; });
    }
    int received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int received_ = 0;
    bool open_ = false;
};

std::vector<std::uint8_t> pipelinedAdditions(int count) {
    std::vector<std::uint8_t> bytes;
    for (int id = 1; id <= count; ++id) {
        Frame frame{Frame::Kind::request, static_cast<std::uint64_t>(id),
                    "add:to:reply:", Json::array({1, 2})};
        auto framed = lengthPrefixed(encodeFrame(frame));
        bytes.insert(bytes.end(), framed.begin(), framed.end());
    }
    return bytes;
}

// The open sockets that carry this address, as the system lists them: a listener and every
// connection it accepted that its end has not closed yet.
int socketsAt(const std::filesystem::path& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    int count = 0;
    while (std::getline(table, line)) {
        const std::string& name = path.native();
        if (line.size() > name.size() && line.ends_with(" " + name)) {
            ++count;
        }
    }
    return count;
}

// Polls until `done` holds, at most kPatience.
template <class Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Opens the turnstile however the test ends, so that the connection's queue can finish.
struct OpenOnExit {
    std::shared_ptr<Turnstile> turnstile;
    ~OpenOnExit() { turnstile->open(); }
};

// A lost peer's pipelined requests were once all served before its loss was acted on.
TEST_F(ConnectionTest, RequestsLeftByAPeerThatWentAwayAreDroppedNotServed) {
    Server server(directory);
    auto turnstile = std::make_shared<Turnstile>();
    OpenOnExit opener{turnstile};
    server.object = turnstile;
    {
        RawPeer peer(server.listener.socketPath());
        ASSERT_TRUE(peer.connected());
        peer.write(pipelinedAdditions(100));
        ASSERT_TRUE(turnstile->waitForReceived(1));
    }
    // The reader, waiting for room with the first request held, sees the peer go and closes its
    // end, leaving the listener alone at the address; only then may the requests move.
    ASSERT_TRUE(eventually([&] { return socketsAt(server.listener.socketPath()) == 1; }));
    turnstile->open();
    ASSERT_TRUE(server.peerGone->arrives());
    EXPECT_EQ(turnstile->received(), 1);
}

// A request under way asks whether anyone still waits for it: from the moment its client has
// hung up the answer is no, without waiting for the connection's reader to notice. (A fan write
// whose client gave up on it was once carried out after what that client sent since on a new
// connection.)
TEST_F(ConnectionTest, ARequestUnderWaySeesItsClientHangUpAtOnce) {
    Server server(directory);
    auto turnstile = std::make_shared<Turnstile>();
    OpenOnExit opener{turnstile};
    server.object = turnstile;
    std::shared_ptr<Connection> served;
    {
        RawPeer peer(server.listener.socketPath());
        ASSERT_TRUE(peer.connected());
        peer.write(pipelinedAdditions(1));
        ASSERT_TRUE(turnstile->waitForReceived(1));
        std::lock_guard lock(server.mutex);
        ASSERT_EQ(server.accepted.size(), 1u);
        served = server.accepted.front();
        EXPECT_FALSE(served->peerHasHungUp());
    }
    EXPECT_TRUE(served->peerHasHungUp());
}

TEST_F(ConnectionTest, APeerThatStaysHasEveryPipelinedRequestServedInTurn) {
    Server server(directory);
    auto turnstile = std::make_shared<Turnstile>();
    OpenOnExit opener{turnstile};
    server.object = turnstile;
    RawPeer peer(server.listener.socketPath());
    ASSERT_TRUE(peer.connected());
    peer.write(pipelinedAdditions(100));
    ASSERT_TRUE(turnstile->waitForReceived(1));
    turnstile->open();
    EXPECT_TRUE(turnstile->waitForReceived(100));
}

TEST_F(ConnectionTest, AServerRunningAsAnotherUserIsNotTrusted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a server as nobody";
    }
    // nobody must be able to create its socket here.
    ASSERT_EQ(chmod(temporary.path().c_str(), 0777), 0);
    // Everything the child needs is prepared before fork: it may not allocate.
    const std::string socketPath = directory.socketPath(Server::kService);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            chmod(address.sun_path, 0666) != 0 || listen(fd, 4) != 0) {
            _exit(3);
        }
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) {
            _exit(4);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    auto connection = client();
    auto result = add(connection, 1, 1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_NE(std::get<std::string>(result).find("untrusted"), std::string::npos);
}

}  // namespace
}  // namespace ordax::platform::xpc
