#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

// Unix-domain stream sockets as every Ordax process uses them: the inter-process stand-in
// (platform/xpc), the simulated machine's clients (platform/hwsim) and its server
// (tools/ordax-hwsim) all reach each other through this one module.
//
// Every implementation provides:
//  - Connecting to a socket path without ever waiting on a full backlog, and listening on one.
//  - Sending and receiving an exact number of bytes within a time limit, through interrupted
//    calls, never raising SIGPIPE.
//  - The peer's credentials as the kernel reports them (never as the peer claims them).
//  - One frame format: a 4-byte length, most significant byte first, then that many bytes. Every
//    reader takes the largest body it accepts and refuses a longer announcement before it sizes
//    anything.
//  - One CBOR reader for frame bodies, which bounds the nesting depth and every announced count
//    and never throws: bytes from another process decide nothing but the answer.
namespace ordax::platform {

using SocketTimeout = std::chrono::milliseconds;
// Waits as long as it takes.
inline constexpr SocketTimeout kNoTimeout{-1};

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The credentials of the process at the other end, as the kernel recorded them at connect time.
std::optional<PeerCredentials> peerCredentials(int socket);

// A connected stream socket (close-on-exec, blocking), or -1 when nobody accepts at the path or
// its backlog is full: the caller never waits on a server that does not keep up.
int connectUnixSocket(const std::string& path);

// A listening stream socket bound to path with the given mode, or -1 with errno set. Whatever was
// at the path must be gone already.
int listenOnUnixSocket(const std::string& path, unsigned mode, int backlog);

// Whether a server accepts connections at path right now.
bool someoneListensAt(const std::string& path);

// Whether the peer has shut its end of the connection (or the socket has failed), seen at once,
// without waiting and without reading anything.
bool peerHungUp(int socket);

// Every byte out, or false when the peer is gone, an error occurs or the time runs out first.
bool sendAll(int socket, std::span<const std::uint8_t> bytes, SocketTimeout timeout);
// Exactly bytes.size() bytes in, or false on end of stream, error or time-out.
bool receiveAll(int socket, std::span<std::uint8_t> bytes, SocketTimeout timeout);

// ---------------------------------------------------------------- frames

inline constexpr std::size_t kFrameHeaderBytes = 4;

// The body with its length in front, or nothing when it is longer than maxBodyBytes.
std::optional<std::vector<std::uint8_t>> framed(std::span<const std::uint8_t> body,
                                                std::size_t maxBodyBytes);

// Turns what buffer holds from headerAt on (kFrameHeaderBytes of room, then a body that runs to
// the end) into one frame by writing the body's length into that room. False, with the buffer
// cut back to headerAt, when the body is longer than maxBodyBytes. Lets a sender encode straight
// into a buffer it keeps instead of framing a copy.
bool sealFrame(std::vector<std::uint8_t>& buffer, std::size_t headerAt, std::size_t maxBodyBytes);

// One frame out; false when the body exceeds maxBodyBytes or the send fails (see sendAll).
bool sendFrame(int socket, std::span<const std::uint8_t> body, std::size_t maxBodyBytes,
               SocketTimeout timeout);

struct FrameTimeouts {
    // For the first byte of the header: a connection may stay quiet between frames.
    SocketTimeout idle = kNoTimeout;
    // For the rest, once a frame has begun.
    SocketTimeout rest = kNoTimeout;
};

// One frame body; nothing on end of stream, error, time-out or an announced length above
// maxBodyBytes.
std::optional<std::vector<std::uint8_t>> receiveFrame(int socket, std::size_t maxBodyBytes,
                                                      FrameTimeouts timeouts = {});

// Collects frames from bytes that arrive in pieces (for servers that never block on one peer).
class FrameAssembler {
  public:
    explicit FrameAssembler(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

    // Adds received bytes; false once a frame announces more than the limit (the stream is then
    // unusable).
    bool append(std::span<const std::uint8_t> bytes);
    // The next complete body, in order.
    std::optional<std::vector<std::uint8_t>> next();
    // The same body seen in place, without a copy: valid until the next append, take or next.
    std::optional<std::span<const std::uint8_t>> take();
    // Whether next() has a body to give.
    bool hasFrame() const;
    std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }

  private:
    std::size_t maxBodyBytes_;
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;
    bool oversized_ = false;
};

// Receives until the assembler holds a whole frame (at once when it already does); false on end
// of stream, error, an announced length above the assembler's limit, or when no whole frame has
// arrived within the time limit. Waits before it reads, since it is called for a reply that is
// rarely there yet: a steady request and reply cost one wait and one read.
bool receiveFrameInto(int socket, FrameAssembler& assembler, SocketTimeout timeout);

// receiveFrameInto for a server that serves nothing of a peer that has gone: false as well once
// the peer has shut its end of the connection, even while bytes it sent are still unread, and
// when it has by the time a frame that came with an earlier one is taken. The one wait watches
// for both, so a request costs a wait and a read.
bool receiveFrameWhilePeerStays(int socket, FrameAssembler& assembler, SocketTimeout timeout);

// ---------------------------------------------------------------- CBOR bodies

struct CborLimits {
    // Arrays and maps nest at most this deep.
    std::size_t maxDepth = 32;
    // No array announces more elements, and no map more pairs, than this.
    std::size_t maxCount = 4096;
};

// Encodes documents onto the end of one buffer, which it refers to for its whole life, so that a
// sender that keeps the buffer reuses its memory instead of building a new byte vector per
// message. The bytes are those nlohmann's own CBOR writer makes (shortest heads, definite
// lengths); unlike it, writing a map's keys allocates nothing.
class CborAppender {
  public:
    explicit CborAppender(std::vector<std::uint8_t>& buffer);
    void append(const nlohmann::json& document);

  private:
    void head(std::uint8_t major, std::uint64_t argument);

    std::vector<std::uint8_t>& buffer_;
    nlohmann::detail::output_adapter_t<std::uint8_t> output_;
};

// One entry of a flat CBOR map as it is read. The name and the bytes point into the document
// and are valid only while the entry is visited.
struct CborField {
    std::string_view name;
    // An integer value within the 64-bit signed range.
    std::optional<std::int64_t> integer;
    // A byte-string value.
    std::optional<std::span<const std::uint8_t>> bytes;
};
using CborFieldVisitor = bool (*)(void* context, const CborField& field);

// Visits, in order, each entry of a document that is one map of text keys and plain values
// (integers, floats, texts, byte strings, booleans, null), all of definite length, with at most
// limits.maxCount entries, and nothing after it; reads it in place, so it allocates nothing.
// False for any other document (nested arrays or maps, tags, indefinite lengths, a length that
// runs past the end) or when the visitor refuses an entry. Whatever it accepts, decodeCbor reads
// as a map with the same entries. Never throws.
bool visitFlatCborMap(std::span<const std::uint8_t> bytes, CborLimits limits,
                      CborFieldVisitor visit, void* context);

// The one CBOR document in bytes (nothing may follow it), or nothing when the bytes are not
// that, nest deeper or announce more than the limits allow. Never throws.
std::optional<nlohmann::json> decodeCbor(std::span<const std::uint8_t> bytes, CborLimits limits);

}  // namespace ordax::platform
