#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "platform/executor/SerialExecutor.hpp"
#include "platform/unix_socket/UnixSocket.hpp"

// Inter-process connections to a named service, and the listener that serves one.
//
// Every implementation provides:
//  - Service places: a service named "a.b.c" listens on the Unix-domain stream socket
//    "<directory>/a.b.c.sock". The directory is /run/ordax unless ORDAX_XPC_DIR names another.
//  - Frames: the frame format of platform/unix_socket with bodies of CBOR. A frame longer than
//    kMaxFrameBytes, or one that does not decode within the nesting and count limits, ends the
//    connection.
//  - Keyed archives: every object that crosses names its class; the receiver refuses any class
//    that the interface does not allow at that argument, and the message with it.
//  - Connections: messages carry a selector and typed arguments checked against an Interface.
//    Replies, error handlers, invalidation and interruption handlers all run on the connection's
//    own serial queue. A served connection has at most kMaxRequestsInFlight requests waiting for
//    their replies; it reads no further until one is answered. When its peer goes away, the
//    requests not yet started are dropped, not served, and the invalidation handler runs next.
//    A client connection to a privileged service checks the server's user:
//    root, or this process's own user when the directory was chosen by the user.
//  - Listeners: every accepted peer's credentials are known before the delegate decides.
namespace ordax::platform::xpc {

inline constexpr std::size_t kMaxFrameBytes = 256 * 1024;
// Arrays and objects nest this deep at most; deeper input is refused before it can exhaust the
// stack.
inline constexpr std::size_t kMaxNesting = 16;
inline constexpr std::size_t kMaxArrayCount = 4096;
inline constexpr std::size_t kMaxRequestsInFlight = 8;

// A failure of the connection layer: undeliverable message, refused archive, failed listen.
class XPCError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a message's error handler gets when the connection was interrupted after the message went
// out: the server went away before replying, and the next message connects again. Every other
// failure (no server to connect to, an invalidated connection, a refused reply) is a plain
// XPCError.
class XPCConnectionInterrupted : public XPCError {
  public:
    using XPCError::XPCError;
};

using Json = nlohmann::json;

// ---------------------------------------------------------------- keyed archives

// Writes one object's fields under their keys.
class KeyedArchiver {
  public:
    explicit KeyedArchiver(Json& keys) : keys_(keys) {}
    void encodeInt64(std::string_view key, std::int64_t value);
    void encodeDouble(std::string_view key, double value);
    void encodeBool(std::string_view key, bool value);
    void encodeString(std::string_view key, std::string_view value);

  private:
    Json& keys_;
};

// Reads one object's fields. Never fails: a missing key, or one holding another type, gives the
// type's default (0, 0.0, false, empty).
class KeyedUnarchiver {
  public:
    explicit KeyedUnarchiver(const Json& keys) : keys_(keys) {}
    bool containsValue(std::string_view key) const;
    std::int64_t decodeInt64(std::string_view key) const;
    double decodeDouble(std::string_view key) const;
    bool decodeBool(std::string_view key) const;
    std::string decodeString(std::string_view key) const;

  private:
    const Json* find(std::string_view key) const;
    const Json& keys_;
};

// An object that crosses a connection as a keyed archive. Each such class has a unique name.
class Codable {
  public:
    virtual ~Codable() = default;
    virtual std::string className() const = 0;
    virtual void encode(KeyedArchiver& archiver) const = 0;
};

class Value;
using Array = std::vector<Value>;
using ObjectPtr = std::shared_ptr<const Codable>;

// One argument or reply value: nothing, a Boolean, an integer, a real, a text, an array or an
// archived object.
class Value {
  public:
    using Storage =
        std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, ObjectPtr>;

    Value() = default;
    Value(bool value) : storage_(value) {}
    Value(std::int64_t value) : storage_(value) {}
    Value(double value) : storage_(value) {}
    Value(std::string value) : storage_(std::move(value)) {}
    Value(const char* value) : storage_(std::string(value)) {}
    Value(Array value) : storage_(std::move(value)) {}
    Value(ObjectPtr value);

    bool isNil() const { return std::holds_alternative<std::monostate>(storage_); }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&storage_);
    }
    // The archived object as its own class, or nullptr.
    template <class T>
    std::shared_ptr<const T> object() const {
        const ObjectPtr* found = std::get_if<ObjectPtr>(&storage_);
        return found == nullptr ? nullptr : std::dynamic_pointer_cast<const T>(*found);
    }
    const Storage& storage() const { return storage_; }

  private:
    Storage storage_;
};

// Class names of the built-in values when they travel as objects.
inline constexpr std::string_view kArrayClass = "NSArray";
inline constexpr std::string_view kStringClass = "NSString";
inline constexpr std::string_view kNumberClass = "NSNumber";

// The classes a receiver accepts at one argument, with the decoder of every archived class.
class ClassSet {
  public:
    using Decoder = std::function<ObjectPtr(const KeyedUnarchiver&)>;

    ClassSet() = default;
    ClassSet& allow(std::string_view builtinName);
    ClassSet& allow(std::string name, Decoder decoder);
    // For a Codable class T with `static constexpr std::string_view kClassName` and
    // `static std::shared_ptr<const T> decode(const KeyedUnarchiver&)`.
    template <class T>
    ClassSet& allow() {
        return allow(std::string(T::kClassName),
                     [](const KeyedUnarchiver& keys) -> ObjectPtr { return T::decode(keys); });
    }

    bool allows(std::string_view name) const { return names_.contains(name); }
    const Decoder* decoder(std::string_view name) const;
    const std::set<std::string, std::less<>>& names() const { return names_; }

  private:
    std::set<std::string, std::less<>> names_;
    std::map<std::string, Decoder, std::less<>> decoders_;
};

// ---------------------------------------------------------------- interfaces

// How one argument travels: a plain Boolean, integer or real, or an object of allowed classes.
struct Argument {
    enum class Kind { boolean, integer, real, object };
    Kind kind = Kind::object;
    bool nullable = false;
    ClassSet classes;

    static Argument boolean() { return {Kind::boolean, false, {}}; }
    static Argument integer() { return {Kind::integer, false, {}}; }
    static Argument real() { return {Kind::real, false, {}}; }
    static Argument string(bool nullable);
    static Argument array(bool nullable);
};

struct Method {
    std::string selector;
    std::vector<Argument> arguments;
    std::vector<Argument> reply;
};

// The operations of one protocol as they cross a connection.
class Interface {
  public:
    Interface(std::string protocolName, std::vector<Method> methods);

    const std::string& protocolName() const { return protocolName_; }
    const Method* method(std::string_view selector) const;
    const std::vector<Method>& methods() const { return methods_; }

    // Replaces the classes allowed at one argument of a message or of its reply.
    void setClasses(ClassSet classes, std::string_view selector, std::size_t argumentIndex,
                    bool ofReply);
    const ClassSet& classes(std::string_view selector, std::size_t argumentIndex,
                            bool ofReply) const;

  private:
    Argument& argument(std::string_view selector, std::size_t argumentIndex, bool ofReply);
    std::string protocolName_;
    std::vector<Method> methods_;
};

// ---------------------------------------------------------------- frames (both sides)

struct Frame {
    enum class Kind { request, reply };
    Kind kind = Kind::request;
    std::uint64_t id = 0;
    std::string selector;  // requests only
    Json arguments = Json::array();
};

// Encodes values as the argument list `signature` describes; a value that does not fit is a caller
// error (XPCError).
Json encodeArguments(const std::vector<Value>& values, const std::vector<Argument>& signature);
// Decodes and checks an argument list; refuses (XPCError) a count, type or class that does not fit.
std::vector<Value> decodeArguments(const Json& arguments, const std::vector<Argument>& signature);

std::vector<std::uint8_t> encodeFrame(const Frame& frame);
// A frame body as it goes on the stream: its 4-byte big-endian length first. Refuses (XPCError)
// a body longer than kMaxFrameBytes.
std::vector<std::uint8_t> lengthPrefixed(const std::vector<std::uint8_t>& body);
// Refuses (XPCError) anything that is not one well-formed frame body; never fails otherwise.
Frame decodeFrame(std::span<const std::uint8_t> body);

// ---------------------------------------------------------------- places and peers

using PeerCredentials = platform::PeerCredentials;

// Where privileged services listen, and whose servers a client trusts there.
struct ServiceDirectory {
    std::filesystem::path path;
    // A directory chosen by the user (ORDAX_XPC_DIR or explicitly) also trusts servers that run
    // as this process's own user; the system directory trusts root only.
    bool trustsOwnUser = false;

    static ServiceDirectory resolve();
    static ServiceDirectory at(std::filesystem::path path);
    // Refuses (XPCError) a service name that is empty or holds anything but letters, digits,
    // '.', '-' and '_', and a path too long for a socket address.
    std::filesystem::path socketPath(std::string_view serviceName) const;
};

// Whether a peer is root, or a member (primary or supplementary) of the group `group`.
bool isRootOrMemberOfGroup(const PeerCredentials& peer, gid_t group);

// ---------------------------------------------------------------- connections

class Connection;
struct RequestGate;

// What a connection delivers requests to. receive() runs on the connection's queue with
// arguments already checked against the exported interface; `reply` sends the one reply.
class ExportedObject {
  public:
    using Reply = std::function<void(std::vector<Value>)>;
    virtual ~ExportedObject() = default;
    virtual void receive(const std::string& selector, std::vector<Value> arguments,
                         Reply reply) = 0;
};

using ErrorHandler = std::function<void(const XPCError&)>;
using ReplyHandler = std::function<void(std::vector<Value>)>;

// Sends messages of the connection's remote-object interface. When the message cannot be
// delivered, the connection fails before the reply, or the reply is refused, the error handler
// runs instead of the reply handler; without an error handler the message is then lost.
class RemoteProxy {
  public:
    RemoteProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler);
    bool conformsTo(std::string_view protocolName) const;
    void send(const std::string& selector, std::vector<Value> arguments, ReplyHandler reply) const;

  private:
    std::shared_ptr<Connection> connection_;
    ErrorHandler errorHandler_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // A client connection; nothing is connected until the first message.
    static std::shared_ptr<Connection> toPrivilegedService(
        std::string serviceName, ServiceDirectory directory = ServiceDirectory::resolve());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setRemoteObjectInterface(std::shared_ptr<const Interface> interface);
    void setExportedInterface(std::shared_ptr<const Interface> interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    // Invalidation: the connection is over for good (invalidate(), a refused or absent server,
    // or the client of a served connection going away). Interruption: a client connection's
    // server went away; the next message connects again.
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    void resume();
    void invalidate();

    RemoteProxy remoteObjectProxy(ErrorHandler errorHandler = {});
    std::optional<PeerCredentials> peerCredentials() const;
    // Whether the connection has no peer any more: it is over, or the peer has shut its end. Seen
    // at once, from the socket itself, also before the connection's own reader has noticed: a
    // request under way can ask whether anyone still waits for it.
    bool peerHasHungUp() const;

    // Used by the listener for an accepted socket.
    static std::shared_ptr<Connection> accepted(int socket, PeerCredentials peer);

  private:
    friend class RemoteProxy;
    struct Pending {
        std::string selector;
        ReplyHandler reply;
        ErrorHandler error;
    };
    enum class State { idle, connected, invalidated };

    Connection(bool serverSide, std::string serviceName, ServiceDirectory directory);
    void send(const std::string& selector, std::vector<Value> arguments, ReplyHandler reply,
              ErrorHandler error);
    bool connectLocked(std::string& problem);
    void startReaderLocked();
    void readLoop(int socket);
    // Blocks while kMaxRequestsInFlight requests wait for replies; false when the peer hangs up
    // meanwhile.
    bool waitForRoom(int socket);
    void handleFrame(const Frame& frame);
    void sendReply(std::uint64_t id, const std::string& selector, std::vector<Value> values);
    bool writeBytes(const std::vector<std::uint8_t>& bytes);
    // Ends the current socket: fails pending messages and runs one of the handlers.
    void finish(int socket, bool invalidateForGood, const std::string& why);

    const bool serverSide_;
    const std::string serviceName_;
    const ServiceDirectory directory_;
    std::unique_ptr<SerialExecutor> queue_;
    // Requests delivered and not yet answered, and whether their peer is gone.
    const std::shared_ptr<RequestGate> gate_;

    mutable std::mutex mutex_;
    State state_ = State::idle;
    bool resumed_ = false;
    int socket_ = -1;
    std::optional<PeerCredentials> peer_;
    std::uint64_t nextID_ = 1;
    std::map<std::uint64_t, Pending> pending_;
    std::shared_ptr<const Interface> remoteInterface_;
    std::shared_ptr<const Interface> exportedInterface_;
    std::shared_ptr<ExportedObject> exportedObject_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::vector<std::thread> readers_;
    std::mutex writeMutex_;
};

// ---------------------------------------------------------------- listener

class ListenerDelegate {
  public:
    virtual ~ListenerDelegate() = default;
    // Runs on the listener's thread for every new peer. To accept, configure the connection
    // (exported interface and object, handlers), resume it and answer true.
    virtual bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) = 0;
};

class Listener {
  public:
    explicit Listener(std::string serviceName,
                      ServiceDirectory directory = ServiceDirectory::resolve());
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(ListenerDelegate* delegate) { delegate_ = delegate; }
    // Creates the socket (mode 0660, group "ordax" where that group exists) and starts accepting.
    // Throws XPCError when the socket cannot be created.
    void resume();
    void invalidate();
    // Blocks until the listener is invalidated.
    void waitUntilInvalidated();

    const std::filesystem::path& socketPath() const { return socketPath_; }
    // The group that owns the socket, which the delegate's peer check admits.
    gid_t socketGroup() const { return socketGroup_; }

  private:
    void acceptLoop();
    // Hands one accepted socket to the delegate, or closes it.
    void offer(int client);

    const std::string serviceName_;
    const ServiceDirectory directory_;
    std::filesystem::path socketPath_;
    gid_t socketGroup_ = 0;
    ListenerDelegate* delegate_ = nullptr;
    int socket_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable invalidated_;
    bool done_ = false;
};

}  // namespace ordax::platform::xpc
