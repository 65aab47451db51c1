#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The link to the simulated machine (ordax-hwsim) that plays this computer's
// hardware. Every stand-in that needs the hardware (iokit, sysctl,
// power_management, ioreport) and the daemon itself go through this header, so
// the socket's place and the wire format are defined once.
//
// Wire protocol. A connection is a Unix stream socket. Each message is a frame:
// a 4-byte little-endian length, then that many bytes of CBOR. A frame longer
// than kMaxFrameBytes ends the connection. The client sends one request and
// reads one reply before the next request; replies come in request order.
//
// A request is a CBOR map with "op" (text) and the op's own fields. A reply is
// a map with "status" (an IOReturn: 0 success, otherwise one of the
// kIOReturn... codes of platform/iokit) and, on success, the op's result
// fields. An unknown op answers kIOReturnUnsupported, a malformed request
// kIOReturnBadArgument. Byte strings are CBOR byte strings.
//
//   op "services"            {class}           -> {names: [text]}
//        the registry entries of an IOKit class: "AppleSMC" has one entry,
//        "AppleARMIODevice" has "pmgr" and "clpc"; any other class has none.
//   op "smc"                 {selector, input: bytes(80)} -> {output: bytes(80)}
//        the SMC user client's structure method. Writes (command 6) are
//        refused with kIOReturnNotPrivileged unless the peer is root or the
//        daemon's own user.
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
//
// New requests are added in the daemon's one dispatch table
// (tools/ordax-hwsim/RequestHandler.cpp) and listed here.
namespace ordax::platform {

using HwsimMessage = nlohmann::json;

inline constexpr std::size_t kMaxFrameBytes = 1u << 20;

// Where the simulated machine listens: ORDAX_HWSIM_SOCKET when set and not
// empty; otherwise /run/ordax/hwsim.sock when /run/ordax is writable (or can
// be created) by this process, or when a socket already exists there, so that
// users reach the machine root serves; otherwise
// $XDG_RUNTIME_DIR/ordax-hwsim.sock; without XDG_RUNTIME_DIR,
// /tmp/ordax-hwsim-<uid>.sock.
std::string hwsimSocketPath();

// One frame on a connected stream socket. Both block; false / nullopt when the
// peer is gone, the socket times out or the frame is too long.
bool writeHwsimFrame(int fd, const std::vector<std::uint8_t>& payload);
std::optional<std::vector<std::uint8_t>> readHwsimFrame(int fd);

// One client connection to the simulated machine.
class HwsimConnection {
  public:
    // Nothing when no simulated machine listens at the path.
    static std::unique_ptr<HwsimConnection> open(const std::string& path = hwsimSocketPath());
    ~HwsimConnection();
    HwsimConnection(const HwsimConnection&) = delete;
    HwsimConnection& operator=(const HwsimConnection&) = delete;

    // One request and its reply; nothing when the exchange fails (the machine
    // went away, or answered with something that is not a reply map). After a
    // failed exchange the connection is unusable.
    std::optional<HwsimMessage> call(const HwsimMessage& request);

  private:
    explicit HwsimConnection(int fd) : fd_(fd) {}
    int fd_;
};

// A request on a connection of its own, for callers that ask rarely.
std::optional<HwsimMessage> hwsimRequest(const HwsimMessage& request);

// The reply's status; nothing when the reply carries none.
std::optional<std::int32_t> hwsimStatus(const HwsimMessage& reply);

}  // namespace ordax::platform
