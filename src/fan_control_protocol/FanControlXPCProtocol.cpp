/*
 * Carries the fan-control operations over an XPC connection, from both ends. On the client's side
 * a call becomes a selector with a list of values, and the values of the answer are unpacked into
 * the caller's callback. On the serving side the same selector picks the service method, whose
 * answer is packed into values again. Both ends pick values by position and dereference them
 * unchecked, relying on the interface built here, so a changed signature has to change in the
 * interface, the sender and the receiver together.
 */
#include "fan_control_protocol/FanControlXPCProtocol.hpp"

#include "fan_control_protocol/FanReadingDTO.hpp"

namespace ordax {

namespace xpc = platform::xpc;
namespace selector = fan_control_selector;

namespace {

// An absent text travels as an empty value, while a text of no characters stays a present string.
xpc::Value optionalText(const std::optional<std::string>& text) {
    return text ? xpc::Value(*text) : xpc::Value();
}

// The reverse of the overload above: a value that holds no string reads as an absent text, not as
// an error.
std::optional<std::string> optionalText(const xpc::Value& value) {
    const std::string* text = value.as<std::string>();
    return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

class RemoteFanControl final : public FanControlXPCProtocol {
  public:
    explicit RemoteFanControl(xpc::RemoteProxy proxy) : proxy_(std::move(proxy)) {}

    void ping(BoolReply reply) override {
        send(selector::ping, {},
             [reply](std::vector<xpc::Value> values) { reply(*values[0].as<bool>()); });
    }
    void version(TextReply reply) override {
        send(selector::version, {},
             [reply](std::vector<xpc::Value> values) { reply(*values[0].as<std::string>()); });
    }
    void readFans(FansReply reply) override {
        send(selector::readFans, {}, [reply](std::vector<xpc::Value> values) {
            reply(*values[0].as<xpc::Array>(), optionalText(values[1]));
        });
    }
    void setFanMode(std::int64_t fanID, bool enabled, WriteReply reply) override {
        // The values go in the order the interface lists them, fan first; the receiver reads them
        // back by the same positions.
        send(selector::setFanMode, {xpc::Value(fanID), xpc::Value(enabled)}, writeReply(reply));
    }
    void setFanTargetRPM(std::int64_t fanID, double rpm, WriteReply reply) override {
        send(selector::setFanTargetRPM, {xpc::Value(fanID), xpc::Value(rpm)}, writeReply(reply));
    }
    void resetFanControl(WriteReply reply) override {
        send(selector::resetFanControl, {}, writeReply(reply));
    }

  private:
    // The connection has already checked every reply against the interface, so the shapes
    // read here are guaranteed.
    static xpc::ReplyHandler writeReply(WriteReply reply) {
        // Shared by the three write operations, whose replies have one shape: success first, then
        // the error text.
        return [reply](std::vector<xpc::Value> values) {
            reply(*values[0].as<bool>(), optionalText(values[1]));
        };
    }
    void send(std::string_view name, std::vector<xpc::Value> arguments, xpc::ReplyHandler reply) {
        proxy_.send(std::string(name), std::move(arguments), std::move(reply));
    }

    xpc::RemoteProxy proxy_;
};

class ExportedFanControl final : public xpc::ExportedObject {
  public:
    explicit ExportedFanControl(std::shared_ptr<FanControlXPCProtocol> service)
        : service_(std::move(service)) {}

    void receive(const std::string& name, std::vector<xpc::Value> arguments, Reply reply) override {
        // Packs what writeReply unpacks: a failure with the text "busy" becomes {false, "busy"}, a
        // success without a text {true, empty}. The reply is captured by copy here and in the
        // branches below, so the service may answer after receive has returned.
        auto write = [reply](bool success, std::optional<std::string> error) {
            reply({xpc::Value(success), optionalText(error)});
        };
        if (name == selector::ping) {
            service_->ping([reply](bool alive) { reply({xpc::Value(alive)}); });
        } else if (name == selector::version) {
            service_->version([reply](std::string text) { reply({xpc::Value(std::move(text))}); });
        } else if (name == selector::readFans) {
            service_->readFans([reply](xpc::Array fans, std::optional<std::string> error) {
                reply({xpc::Value(std::move(fans)), optionalText(error)});
            });
        } else if (name == selector::setFanMode) {
            service_->setFanMode(*arguments[0].as<std::int64_t>(), *arguments[1].as<bool>(), write);
        } else if (name == selector::setFanTargetRPM) {
            service_->setFanTargetRPM(*arguments[0].as<std::int64_t>(), *arguments[1].as<double>(),
                                      write);
        } else if (name == selector::resetFanControl) {
            service_->resetFanControl(write);
        }
    }

  private:
    std::shared_ptr<FanControlXPCProtocol> service_;
};

}  // namespace

std::shared_ptr<xpc::Interface> FanControlXPCInterfaceFactory::make() {
    using xpc::Argument;
    // Each entry gives the selector, the request's arguments and then the reply's. The string flag
    // is true for the error texts, which may be absent, and false for the version text.
    auto interface = std::make_shared<xpc::Interface>(
        std::string(kProtocolName),
        std::vector<xpc::Method>{
            {std::string(selector::ping), {}, {Argument::boolean()}},
            {std::string(selector::version), {}, {Argument::string(false)}},
            {std::string(selector::readFans), {}, {Argument::array(false), Argument::string(true)}},
            {std::string(selector::setFanMode),
             {Argument::integer(), Argument::boolean()},
             {Argument::boolean(), Argument::string(true)}},
            {std::string(selector::setFanTargetRPM),
             {Argument::integer(), Argument::real()},
             {Argument::boolean(), Argument::string(true)}},
            {std::string(selector::resetFanControl),
             {},
             {Argument::boolean(), Argument::string(true)}},
        });
    xpc::ClassSet fanReadings;
    fanReadings.allow(xpc::kArrayClass)
        .allow(xpc::kStringClass)
        .allow(xpc::kNumberClass)
        .allow<FanReadingDTO>();
    // Index 0 and the flag true pick the first argument of the reply, the array of fans. Without
    // this a FanReadingDTO inside it would not be among the classes named for that argument.
    interface->setClasses(std::move(fanReadings), selector::readFans, 0, true);
    return interface;
}

std::shared_ptr<FanControlXPCProtocol> makeFanControlRemote(xpc::RemoteProxy proxy) {
    return std::make_shared<RemoteFanControl>(std::move(proxy));
}

std::shared_ptr<xpc::ExportedObject> makeFanControlExport(
    std::shared_ptr<FanControlXPCProtocol> service) {
    return std::make_shared<ExportedFanControl>(std::move(service));
}

}  // namespace ordax
