#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unix_socket/UnixSocket.hpp"

// The link to the simulated machine (ordax-hwsim) that plays this computer's
// hardware. Every stand-in that needs the hardware (iokit, sysctl,
// power_management, ioreport) and the daemon itself go through this header, so
// the socket's place and the wire format are defined once.
//
// Wire protocol. A connection is a Unix stream socket. Each message is a frame
// of platform/unix_socket holding CBOR within kHwsimMessageLimits. A frame
// longer than kMaxHwsimFrameBytes ends the connection. Replies come in request
// order; a client that sends requests without reading the replies is stopped
// being read from, and dropped when it takes no reply for kHwsimSendTimeout.
// The process's link waits a limited time for each reply. When the machine
// keeps a request past it, the link sends nothing more on that connection: it
// either closes it, or, when the caller asked to hear of a late reply, keeps it
// open until the reply comes (and reads it) or the machine hangs up, and then
// closes it; its next request goes on a fresh connection.
//
// A request is a CBOR map with "op" (text) and the op's own fields, or an SMC
// call frame (below), the one request a sample makes dozens of times. A reply is
// a map with "status" (an IOReturn: 0 success, otherwise one of the
// kIOReturn... codes of platform/iokit) and, on success, the op's result
// fields. An unknown op answers kIOReturnUnsupported, a malformed request
// kIOReturnBadArgument. Byte strings are CBOR byte strings. The replies of
// "smc" and of the two warning levels are read in place as flat maps (see
// visitFlatHwsimReply): they hold plain values only, never an array or a map.
//
//   op "services"            {class}           -> {names: [text]}
//        the registry entries of an IOKit class: "AppleSMC" has one entry,
//        "AppleARMIODevice" has "pmgr" and "clpc"; any other class has none.
//   op "smc"                 {selector, input: bytes(80)} -> {output: bytes(80)}
//        the SMC user client's structure method. Writes (command 6) are
//        refused with kIOReturnNotPrivileged unless the peer is root or the
//        daemon's own user.
//   SMC call frame: the same call without a document. The request body is
//        kHwsimSmcCallTag, the selector (4 bytes, most significant first) and
//        the input block (at most kMaxHwsimSmcBlockBytes); the reply body is
//        kHwsimSmcCallTag, the status (4 bytes, most significant first) and,
//        on success only, the output block. A CBOR map never starts with the
//        tag, so the two kinds of request cannot be taken for each other; a
//        frame that starts with the tag but is cut short or too long is
//        answered with kIOReturnBadArgument, in a reply frame of this kind.
//   op "registry.properties" {class, name}     -> {properties: [[name, bytes], ...]}
//        the data properties of one entry, in the entry's own order.
//   op "sysctl"              {name}            -> {value: bytes}; unknown: kIOReturnNotFound
//   op "pm.thermal-warning"  {}                -> {level}
//   op "pm.cpu-power-status" {}                -> {dictionary: map}
//   op "pm.performance-warning" {}             -> {level}; kIOReturnUnsupported when the
//        machine has no performance-warning level
//   op "ioreport.channels"   {}                -> {channels: [{group, subgroup?, name,
//        unit?, states?: [text]}]}: the performance-report channels, in a fixed order
//   op "ioreport.sample"     {}                -> {values: [int], residencies: [[int]]}:
//        absolute counters of every channel in that order (state channels have
//        residencies, simple ones values); they grow with simulated time
//
// Test control, answered only by a daemon started with --stepped-time and only
// for root or the daemon's own user (kIOReturnNotPrivileged otherwise):
//   op "sim.advance"    {seconds}                        time moves on by that much
//   op "sim.set-load"   {cpu, gpu}                       fixed loads 0..1 (cpu replaces /proc/stat)
//   op "sim.set-key"    {key, type, bytes, writable}     adds or replaces an SMC key
//   op "sim.remove-key" {key}
//   op "sim.set-available" {available}              false: every request but these
//        test controls is answered with kIOReturnNotResponding until set true again
//   op "sim.counts"     {}  -> {received, refused, writes: {key: count}}: requests other than
//        test control so far, how many of them were answered kIOReturnNotResponding, and the
//        SMC writes carried out, by key
//   op "sim.hold-write" {key}   the next SMC write of that key is held, as a write stuck in the
//        hardware: the key keeps its value and the writer gets no answer (its connection is read
//        no further) until "sim.release-write"; kIOReturnBadArgument while a hold is armed
//   op "sim.write-hold" {}  -> {state}: "none", "armed" (waiting for the write) or "holding"
//   op "sim.release-write" {}   carries out the held write and answers it (to a writer still
//        connected); an armed hold is dropped; kIOReturnNotFound when no write was held
//
// New requests are added in the daemon's one dispatch table
// (tools/ordax-hwsim/RequestHandler.cpp) and listed here.
namespace ordax::platform {

using HwsimMessage = nlohmann::json;

inline constexpr std::size_t kMaxHwsimFrameBytes = 1u << 20;
inline constexpr CborLimits kHwsimMessageLimits{16, 4096};
inline constexpr SocketTimeout kHwsimSendTimeout = std::chrono::seconds(2);

inline constexpr std::uint8_t kHwsimSmcCallTag = 0x01;
// The tag and the selector or status in front of an SMC call frame's block.
inline constexpr std::size_t kHwsimSmcCallHeaderBytes = 5;
// The SMC's parameter block is 80 bytes; a larger one is no SMC call.
inline constexpr std::size_t kMaxHwsimSmcBlockBytes = 128;

// An SMC call frame as it is read; the block points into the frame's bytes.
struct HwsimSmcCall {
    // The selector of a request, the status (an IOReturn) of a reply.
    std::uint32_t word = 0;
    std::span<const std::uint8_t> block;
};

// Whether a frame body is an SMC call frame rather than a CBOR document.
bool isHwsimSmcCallFrame(std::span<const std::uint8_t> body);

// Appends an SMC call frame body (the block cut to kMaxHwsimSmcBlockBytes, which
// readers refuse anyway) to the end of out.
void appendHwsimSmcCallFrame(std::vector<std::uint8_t>& out, std::uint32_t word,
                             std::span<const std::uint8_t> block);

// The frame's word and block; nothing when the body is not an SMC call frame or its block is
// longer than kMaxHwsimSmcBlockBytes. Never throws.
std::optional<HwsimSmcCall> readHwsimSmcCallFrame(std::span<const std::uint8_t> body);

// Where the simulated machine listens: ORDAX_HWSIM_SOCKET when set and not
// empty; otherwise /run/ordax/hwsim.sock when /run/ordax is writable (or can
// be created) by this process, or when a socket already exists there, so that
// users reach the machine root serves; otherwise
// $XDG_RUNTIME_DIR/ordax-hwsim.sock; without XDG_RUNTIME_DIR,
// /tmp/ordax-hwsim-<uid>.sock.
std::string hwsimSocketPath();

// The process's link (hwsimRequest, hwsimExchange) resolves hwsimSocketPath()
// at its first exchange and keeps the answer, since looking the environment up
// again for every exchange was a measurable share of a sample. A process that
// points itself at another machine later (test fixtures change
// ORDAX_HWSIM_SOCKET) calls this: its next exchange resolves the path afresh,
// on a connection of its own.
void hwsimSocketPathChanged();

// Which machine the process's link (hwsimRequest, hwsimExchange) leads to: a number that changes
// whenever it may lead to another one than before (a connection opened afresh, the process
// pointed elsewhere, a forked child) and once the machine it knew has hung up. A value that stays
// the same while one machine runs (a named system value) may be kept for as long as this number
// does. It costs no exchange: at most a look at the kept connection for a hang-up.
std::uint64_t hwsimLinkEra();

// A message body as it travels, or nothing when it is not a CBOR map within
// kHwsimMessageLimits. Never throws.
std::optional<HwsimMessage> decodeHwsimMessage(std::span<const std::uint8_t> body);

// The body of a request, for callers that send the same request again and again and encode it
// once.
std::vector<std::uint8_t> encodeHwsimMessage(const HwsimMessage& message);

// Reads one reply body; false when the body is not a reply the caller accepts. The bytes are
// valid only during the call.
using HwsimReplyReader = bool (*)(void* context, std::span<const std::uint8_t> body);

// Told the reply to a request whose exchange gave up waiting for it (the machine kept the request
// past the reply limit) when the machine sends it after all: the number the link gave the request
// as it gave up on it, the request's body and the reply's, both valid only during the call. Called
// on a thread of the link's own, never from inside an exchange, so it may make exchanges of its
// own. Shared, so that an exchange hands it on without building anything.
using HwsimLateReplyHandler =
    std::function<void(std::uint64_t request, std::span<const std::uint8_t> body,
                       std::span<const std::uint8_t> reply)>;
using HwsimLateReplyTarget = std::shared_ptr<const HwsimLateReplyHandler>;

// One client connection to the simulated machine at a path of the caller's
// choosing (test fixtures steer their own machine through one). It keeps its
// buffers, so a steady exchange builds nothing but what its caller asks for.
class HwsimConnection {
  public:
    // Nothing when no simulated machine listens at the path.
    static std::unique_ptr<HwsimConnection> open(const std::string& path = hwsimSocketPath());
    ~HwsimConnection();
    HwsimConnection(const HwsimConnection&) = delete;
    HwsimConnection& operator=(const HwsimConnection&) = delete;

    // One request and its reply; nothing when the exchange fails (the machine
    // went away, stalled past its time limit, or answered with something that
    // is not a reply map). After a failed exchange the connection is unusable:
    // nothing more is sent on it. One the machine outlasted stays open, for a
    // late reply, until it is destroyed.
    std::optional<HwsimMessage> call(const HwsimMessage& request);

    // One request whose reply `read` takes straight from its bytes; false when
    // the exchange fails as above or `read` refuses the reply, after which the
    // connection is unusable too.
    bool exchange(const HwsimMessage& request, HwsimReplyReader read, void* context);

    // The same with a request body already encoded (an SMC call frame, or a document from
    // encodeHwsimMessage).
    bool exchangeBody(std::span<const std::uint8_t> request, HwsimReplyReader read, void* context);

    // Whether the machine has closed its end (or an exchange failed), seen without waiting.
    bool hungUp() const;
    // Whether the last exchange failed because its reply did not come in time: the machine has
    // the request and may still carry it out.
    bool outlasted() const { return outlasted_; }

    // After an outlasted exchange: what has come of its reply, read without waiting. `arrived`
    // once the whole reply is here (takeLateReply then hands it over), `lost` once the machine
    // hung up or sent something that is no frame.
    enum class LateReply { pending, arrived, lost };
    LateReply receiveLateReply();
    // The descriptor to wait on for the late reply.
    int descriptor() const { return fd_; }
    // Passes the request and the reply that arrived late to `handler`, with the number the link
    // gave the request; false when none arrived.
    bool takeLateReply(std::uint64_t request, const HwsimLateReplyHandler& handler);

  private:
    explicit HwsimConnection(int fd);
    // Frames what output_ holds behind its header room, sends it and reads the reply.
    bool transact(HwsimReplyReader read, void* context);

    int fd_;
    bool outlasted_ = false;
    // Set once an exchange failed: the stream may still carry a reply nobody waits for.
    bool spent_ = false;
    std::vector<std::uint8_t> output_;
    CborAppender encoder_;
    FrameAssembler input_;
};

// A request over the process's one connection to the simulated machine at
// hwsimSocketPath(). The connection is opened at first use and kept; when an
// exchange on it fails (the machine was restarted), it is opened afresh once,
// but not when the machine kept the request past the time limit: it may still
// carry that out. That connection is given up, and the next exchange opens
// another.
// A forked child, or a process after hwsimSocketPathChanged(), gets a
// connection of its own. Safe to call from any thread; exchanges take turns.
std::optional<HwsimMessage> hwsimRequest(const HwsimMessage& request);

// The same exchange for callers that read the reply straight from its bytes
// (valid only while `read` runs), so that nothing of it is built in memory;
// false when no reply was read.
bool hwsimExchange(const HwsimMessage& request, HwsimReplyReader read, void* context);

// The same with a request body already encoded (see HwsimConnection::exchangeBody).
std::optional<HwsimMessage> hwsimRequestBody(std::span<const std::uint8_t> request);
bool hwsimExchangeBody(std::span<const std::uint8_t> request, HwsimReplyReader read, void* context);

// The same for a caller that wants to hear of the reply should it come after the exchange gave up
// on it: the connection the machine outlasted is kept (at most kMaxHwsimLateReplies of them, the
// oldest beyond closed unheard), and one thread of the link's, started when first needed and ended
// once none is kept, waits on them without holding up any exchange. When the reply comes it is
// read, the connection closed and `lateReply` told; when the machine hangs up instead, the
// connection is closed and nobody told. A forked child hears nothing of its parent's. A request
// kept so is numbered (from 1, never twice in the process): `*kept` is set to its number, and to 0
// when the exchange was not given up on or nobody is to hear of it.
inline constexpr std::size_t kMaxHwsimLateReplies = 4;
bool hwsimExchangeBody(std::span<const std::uint8_t> request, HwsimReplyReader read, void* context,
                       const HwsimLateReplyTarget& lateReply, std::uint64_t* kept);

template <class Read>
bool hwsimExchangeBody(std::span<const std::uint8_t> request, Read&& read) {
    return hwsimExchangeBody(
        request,
        [](void* context, std::span<const std::uint8_t> body) {
            return (*static_cast<std::remove_reference_t<Read>*>(context))(body);
        },
        &read);
}

template <class Read>
bool hwsimExchangeBody(std::span<const std::uint8_t> request, const HwsimLateReplyTarget& lateReply,
                       std::uint64_t* kept, Read&& read) {
    return hwsimExchangeBody(
        request,
        [](void* context, std::span<const std::uint8_t> body) {
            return (*static_cast<std::remove_reference_t<Read>*>(context))(body);
        },
        &read, lateReply, kept);
}

template <class Read>
bool hwsimExchange(const HwsimMessage& request, Read&& read) {
    return hwsimExchange(
        request,
        [](void* context, std::span<const std::uint8_t> body) {
            return (*static_cast<std::remove_reference_t<Read>*>(context))(body);
        },
        &read);
}

// One field of a reply map as it is read from the bytes (valid only while it is visited).
using HwsimField = CborField;
using HwsimFieldVisitor = CborFieldVisitor;

// Visits each field of a reply that is one map of plain values (numbers,
// texts, byte strings, booleans, null) within kHwsimMessageLimits, in the
// order they arrive, without building the reply in memory (see
// visitFlatCborMap). False when the body is anything else (a nested array or
// map included) or when the visitor refuses a field. Never throws.
bool visitFlatHwsimReply(std::span<const std::uint8_t> body, HwsimFieldVisitor visit,
                         void* context);

template <class Visit>
bool visitFlatHwsimReply(std::span<const std::uint8_t> body, Visit&& visit) {
    return visitFlatHwsimReply(
        body,
        [](void* context, const HwsimField& field) {
            return (*static_cast<std::remove_reference_t<Visit>*>(context))(field);
        },
        &visit);
}

// The reply's status; nothing when the reply carries none.
std::optional<std::int32_t> hwsimStatus(const HwsimMessage& reply);

}  // namespace ordax::platform
