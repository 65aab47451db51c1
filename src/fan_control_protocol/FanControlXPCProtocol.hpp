#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/Connection.hpp"
#include "shared/ReverseDNS.hpp"

namespace ordax {

// The helper's service name; the application and the helper both use this one string.
inline constexpr std::string_view kFanControlHelperServiceName = "io.ordax.velquist.vizoraruz";
static_assert(hasReverseDNSPrefix(kFanControlHelperServiceName));

// The protocol version the helper reports and the least one the client accepts.
inline constexpr std::string_view kFanControlProtocolVersion = "0.3.0";

// The selectors are the names on the connection; both sides must use them exactly.
namespace fan_control_selector {
inline constexpr std::string_view ping = "ping:";
inline constexpr std::string_view version = "version:";
inline constexpr std::string_view readFans = "readFans:";
inline constexpr std::string_view setFanMode = "setFanModeWithFanID:enabled:reply:";
inline constexpr std::string_view setFanTargetRPM = "setFanTargetRPMWithFanID:rpm:reply:";
inline constexpr std::string_view resetFanControl = "resetFanControl:";
}  // namespace fan_control_selector

// The six operations between the application and the fan-control helper. Each answers through
// its reply callback, exactly once. An error text, where a reply has one, may be absent.
class FanControlXPCProtocol {
  public:
    using BoolReply = std::function<void(bool)>;
    using TextReply = std::function<void(std::string)>;
    // The elements are whatever the allowed classes admitted: FanReadingDTO objects from a
    // well-behaved helper, but numbers and texts are allowed too.
    using FansReply = std::function<void(platform::xpc::Array, std::optional<std::string>)>;
    using WriteReply = std::function<void(bool, std::optional<std::string>)>;

    virtual ~FanControlXPCProtocol() = default;

    virtual void ping(BoolReply reply) = 0;
    virtual void version(TextReply reply) = 0;
    virtual void readFans(FansReply reply) = 0;
    virtual void setFanMode(std::int64_t fanID, bool enabled, WriteReply reply) = 0;
    virtual void setFanTargetRPM(std::int64_t fanID, double rpm, WriteReply reply) = 0;
    virtual void resetFanControl(WriteReply reply) = 0;
};

// Builds the connection interface of FanControlXPCProtocol. The first reply argument of
// "readFans:" allows exactly arrays, texts, numbers and FanReadingDTO; every other argument keeps
// its type's default. Each call builds a new interface.
class FanControlXPCInterfaceFactory {
  public:
    static constexpr std::string_view kProtocolName = "FanControlXPCProtocol";

    FanControlXPCInterfaceFactory() = delete;
    static std::shared_ptr<platform::xpc::Interface> make();
};

// The client's end: each operation becomes one message through `proxy`.
std::shared_ptr<FanControlXPCProtocol> makeFanControlRemote(platform::xpc::RemoteProxy proxy);

// The serving end: delivers each request to `service` and sends its reply back.
std::shared_ptr<platform::xpc::ExportedObject> makeFanControlExport(
    std::shared_ptr<FanControlXPCProtocol> service);

}  // namespace ordax
