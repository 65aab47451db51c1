// One frame body as the helper and the application read every message: the frame, then its
// arguments as a request of the fan-control protocol and as the reply of each selector. A refusal
// (XPCError) is the decoder's answer; anything else that escapes, or a crash, is a finding. What
// decodes must encode again and decode to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "platform/xpc/Connection.hpp"

namespace {

namespace xpc = ordax::platform::xpc;

void requireRoundTrip(const std::vector<xpc::Value>& values,
                      const std::vector<xpc::Argument>& signature) {
    xpc::Json encoded;
    try {
        encoded = xpc::encodeArguments(values, signature);
    } catch (const xpc::XPCError&) {
        return;  // e.g. nil inside an array: decodable from a peer, never sent by this side
    }
    try {
        if (xpc::decodeArguments(encoded, signature).size() != values.size()) {
            std::abort();
        }
    } catch (const xpc::XPCError&) {
        std::abort();  // this side refuses what it sends itself
    }
}

void decodeAs(const xpc::Json& arguments, const std::vector<xpc::Argument>& signature) {
    try {
        requireRoundTrip(xpc::decodeArguments(arguments, signature), signature);
    } catch (const xpc::XPCError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto interface = ordax::FanControlXPCInterfaceFactory::make();
    const std::vector<std::uint8_t> body(data, data + size);
    xpc::Frame frame;
    try {
        frame = xpc::decodeFrame(body);
    } catch (const xpc::XPCError&) {
        return 0;
    }
    if (const xpc::Method* method = interface->method(frame.selector)) {
        decodeAs(frame.arguments, method->arguments);
    }
    for (const xpc::Method& method : interface->methods()) {
        decodeAs(frame.arguments, method.reply);
    }
    // The frame itself goes out again as it came in.
    std::vector<std::uint8_t> encoded;
    try {
        encoded = xpc::encodeFrame(frame);
    } catch (const xpc::XPCError&) {
        return 0;  // too large to send
    }
    xpc::Frame again;
    try {
        again = xpc::decodeFrame(encoded);
    } catch (const xpc::XPCError&) {
        std::abort();
    }
    // Compared as encoded, where a not-a-number equals itself.
    if (again.id != frame.id || again.kind != frame.kind || again.selector != frame.selector ||
        xpc::Json::to_cbor(again.arguments) != xpc::Json::to_cbor(frame.arguments)) {
        std::abort();
    }
    return 0;
}
