/*
 * Answers requests to the simulated machine by turning each one into a call on it and packing the
 * result with a status. answer() takes raw frame bodies: an SMC call frame goes straight to
 * answerSmcCall(), while a document is decoded and passed to handle(), which picks a row of table_
 * by its "op". Both paths share the availability switch and the received and refused counts, so
 * tests see one set of figures. A call frame may also be caught by writeHold_; its reply then
 * waits in releasedReply_ from the release until takeReleasedReply() collects it.
 */
#include "RequestHandler.hpp"

#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax::hwsim {

namespace {

using platform::HwsimMessage;

// A request the handler cannot read; answered with kIOReturnBadArgument.
struct BadRequest {};

HwsimMessage status(platform::IOReturn code) {
    return {{"status", code}};
}

// The reference points into the request, so it is valid only as long as the request is. A missing
// field leaves by exception, which lets the table rows read fields without checking; handle()
// turns it into a status.
const HwsimMessage& field(const HwsimMessage& request, const char* name) {
    auto found = request.find(name);
    if (found == request.end()) {
        throw BadRequest{};
    }
    return *found;
}

std::string text(const HwsimMessage& request, const char* name) {
    const auto& value = field(request, name);
    if (!value.is_string()) {
        throw BadRequest{};
    }
    return value.get<std::string>();
}

// Integers are accepted too and widened to double. Range is not checked here: the machine clamps
// loads and seconds itself.
double number(const HwsimMessage& request, const char* name) {
    const auto& value = field(request, name);
    if (!value.is_number()) {
        throw BadRequest{};
    }
    return value.get<double>();
}

std::vector<std::uint8_t> bytes(const HwsimMessage& request, const char* name) {
    const auto& value = field(request, name);
    if (!value.is_binary()) {
        throw BadRequest{};
    }
    return value.get_binary();
}

}  // namespace

// The table's functions capture this, so a copied or moved handler would hold rows that still act
// on the object they were built in.
RequestHandler::RequestHandler(SimulatedMachine& machine, bool steppedTime)
    : machine_(machine), steppedTime_(steppedTime) {
    // Requests that steer the simulation exist only for tests (stepped time)
    // and only for the users who may also write the SMC.
    auto control = [this](Handler body) -> Handler {
        // The body is captured by value because the wrapper lives on in table_ after the
        // constructor has returned.
        return [this, body](const HwsimMessage& r, const Peer& peer) {
            if (!steppedTime_ || !peer.privileged) {
                return status(platform::kIOReturnNotPrivileged);
            }
            return body(r, peer);
        };
    };
    table_ = {
        {"services",
         [this](const HwsimMessage& r, const Peer&) {
             HwsimMessage reply = status(platform::kIOReturnSuccess);
             // A class the machine does not know gives success with an empty list, not an error.
             reply["names"] = machine_.registryEntries(text(r, "class"));
             return reply;
         }},
        {"smc",
         [this](const HwsimMessage& r, const Peer& peer) {
             const auto& selector = field(r, "selector");
             // Only an unsigned number will do: a negative selector or a fraction is a bad request
             // and never reaches the machine.
             if (!selector.is_number_unsigned()) {
                 throw BadRequest{};
             }
             const auto& input = field(r, "input");
             if (!input.is_binary()) {
                 throw BadRequest{};
             }
             std::vector<std::uint8_t> output;
             auto code = machine_.smcCall(selector.get<std::uint32_t>(), input.get_binary(), output,
                                          peer.privileged);
             HwsimMessage reply = status(code);
             // smcCall() may already have sized its output when it refuses a command, so the block
             // is sent only on success. A key the SMC does not know still counts as success here,
             // with the verdict inside the block.
             if (code == platform::kIOReturnSuccess) {
                 reply["output"] = HwsimMessage::binary(std::move(output));
             }
             return reply;
         }},
        {"registry.properties",
         [this](const HwsimMessage& r, const Peer&) {
             auto properties = machine_.registryProperties(text(r, "class"), text(r, "name"));
             if (!properties) {
                 return status(platform::kIOReturnNotFound);
             }
             // Each property becomes a two-element array of name and bytes inside a list, which
             // keeps the order the machine gives them in.
             HwsimMessage list = HwsimMessage::array();
             for (auto& [name, value] : *properties) {
                 list.push_back(HwsimMessage::array({name, HwsimMessage::binary(value)}));
             }
             HwsimMessage reply = status(platform::kIOReturnSuccess);
             reply["properties"] = std::move(list);
             return reply;
         }},
        {"sysctl",
         [this](const HwsimMessage& r, const Peer&) {
             auto value = machine_.sysctl(text(r, "name"));
             if (!value) {
                 return status(platform::kIOReturnNotFound);
             }
             HwsimMessage reply = status(platform::kIOReturnSuccess);
             reply["value"] = HwsimMessage::binary(std::move(*value));
             return reply;
         }},
        {"pm.thermal-warning",
         [this](const HwsimMessage&, const Peer&) {
             HwsimMessage reply = status(platform::kIOReturnSuccess);
             reply["level"] = machine_.thermalWarningLevel();
             return reply;
         }},
        {"pm.cpu-power-status",
         [this](const HwsimMessage&, const Peer&) {
             HwsimMessage reply = status(platform::kIOReturnSuccess);
             reply["dictionary"] = machine_.cpuPowerStatus();
             return reply;
         }},
        {"pm.performance-warning",
         [this](const HwsimMessage&, const Peer&) {
             auto level = machine_.performanceWarningLevel();
             // No level at all is told apart from level 0: a profile without this warning answers
             // "unsupported".
             if (!level) {
                 return status(platform::kIOReturnUnsupported);
             }
             HwsimMessage reply = status(platform::kIOReturnSuccess);
             reply["level"] = *level;
             return reply;
         }},
        {"ioreport.channels",
         [this](const HwsimMessage&, const Peer&) {
             HwsimMessage reply = machine_.reportChannels().catalogue();
             reply["status"] = platform::kIOReturnSuccess;
             return reply;
         }},
        {"ioreport.sample",
         [this](const HwsimMessage&, const Peer&) {
             HwsimMessage reply = machine_.reportChannels().sample();
             reply["status"] = platform::kIOReturnSuccess;
             return reply;
         }},
        {"sim.advance", control([this](const HwsimMessage& r, const Peer&) {
             // Uses the stored CPU load, 0.2 until "sim.set-load" changes it, so a test sets the
             // load once and then advances as often as it likes.
             machine_.advance(number(r, "seconds"), fixedCpuLoad_);
             return status(platform::kIOReturnSuccess);
         })},
        {"sim.set-load", control([this](const HwsimMessage& r, const Peer&) {
             // The CPU load is only stored here and reaches the machine with the next
             // "sim.advance". The GPU load is handed over at once, but temperatures still wait for
             // that advance to follow it.
             fixedCpuLoad_ = number(r, "cpu");
             machine_.setGpuLoad(number(r, "gpu"));
             return status(platform::kIOReturnSuccess);
         })},
        {"sim.set-key", control([this](const HwsimMessage& r, const Peer&) {
             std::string key = text(r, "key");
             auto value = bytes(r, "bytes");
             const auto& writable = field(r, "writable");
             // A value may have up to 32 bytes because that is the room in the SMC's 80-byte block
             // after offset 48. An empty value passes.
             if (key.size() != 4 || value.size() > 32 || !writable.is_boolean()) {
                 throw BadRequest{};
             }
             machine_.setKey(key, ordax::SMCBridge::typeCode(text(r, "type")), std::move(value),
                             writable.get<bool>());
             return status(platform::kIOReturnSuccess);
         })},
        {"sim.set-available", control([this](const HwsimMessage& r, const Peer&) {
             const auto& available = field(r, "available");
             if (!available.is_boolean()) {
                 throw BadRequest{};
             }
             // Takes effect from the next request. handle() lets "sim." requests through during an
             // outage, otherwise nothing could switch the machine back on.
             available_ = available.get<bool>();
             return status(platform::kIOReturnSuccess);
         })},
        {"sim.counts", control([this](const HwsimMessage&, const Peer&) {
             HwsimMessage reply = status(platform::kIOReturnSuccess);
             reply["received"] = received_;
             reply["refused"] = refused_;
             // Starting from an explicit object makes the reply carry an empty map, not null, when
             // no write has been carried out.
             HwsimMessage writes = HwsimMessage::object();
             for (const auto& [key, count] : machine_.writesByKey()) {
                 writes[key] = count;
             }
             reply["writes"] = std::move(writes);
             return reply;
         })},
        {"sim.remove-key", control([this](const HwsimMessage& r, const Peer&) {
             return status(machine_.removeKey(text(r, "key")) ? platform::kIOReturnSuccess
                                                              : platform::kIOReturnNotFound);
         })},
        {"sim.hold-write", control([this](const HwsimMessage& r, const Peer&) {
             return status(writeHold_.arm(text(r, "key")) ? platform::kIOReturnSuccess
                                                          : platform::kIOReturnBadArgument);
         })},
        {"sim.write-hold", control([this](const HwsimMessage&, const Peer&) {
             // Indexed by the numeric value of the hold's state, so the order here must follow the
             // order of those values.
             static constexpr const char* kStates[] = {"none", "armed", "holding"};
             HwsimMessage reply = status(platform::kIOReturnSuccess);
             reply["state"] = kStates[static_cast<int>(writeHold_.state())];
             return reply;
         })},
        {"sim.release-write", control([this](const HwsimMessage&, const Peer&) {
             auto call = writeHold_.release();
             if (!call) {
                 return status(platform::kIOReturnNotFound);
             }
             std::vector<std::uint8_t> reply;
             // Runs with the privilege recorded from the peer that sent the write, not that of the
             // peer releasing it. The write was counted in received_ when it arrived and is not
             // counted again.
             answerSmcCall(call->selector, call->block, call->privileged, reply);
             // The SMC's own verdict travels in this reply; the release request answers success
             // even if the write failed. A reply not yet collected is replaced.
             releasedReply_ = std::move(reply);
             return status(platform::kIOReturnSuccess);
         })},
    };
}

// Works in a fixed order: shape of the request, known "op", counting, availability, then the row
// itself. A request with an unknown "op" is therefore not counted, while one with a known "op" and
// bad fields is.
HwsimMessage RequestHandler::handle(const HwsimMessage& request, const Peer& peer) {
    if (!request.is_object()) {
        return status(platform::kIOReturnBadArgument);
    }
    auto op = request.find("op");
    if (op == request.end() || !op->is_string()) {
        return status(platform::kIOReturnBadArgument);
    }
    const auto& name = op->get_ref<const std::string&>();
    auto handler = table_.find(name);
    if (handler == table_.end()) {
        return status(platform::kIOReturnUnsupported);
    }
    if (!name.starts_with("sim.")) {
        ++received_;
    }
    // Refused requests are in both counts: three requests during an outage add 3 to received_ and
    // 3 to refused_.
    if (!available_ && !name.starts_with("sim.")) {
        ++refused_;
        return status(platform::kIOReturnNotResponding);
    }
    try {
        return handler->second(request, peer);
    } catch (const BadRequest&) {
        return status(platform::kIOReturnBadArgument);
    } catch (const HwsimMessage::exception&) {
        // Catches the document library's own errors, such as a value of the wrong type. Other
        // exceptions pass through to the caller; answer() turns them into a general error.
        return status(platform::kIOReturnBadArgument);
    }
}

// The body's form decides the path, and the reply takes the same form as the request.
bool RequestHandler::answer(std::span<const std::uint8_t> request, const Peer& peer,
                            std::vector<std::uint8_t>& reply) {
    if (platform::isHwsimSmcCallFrame(request)) {
        // The SMC's own requests, a sample's bulk, skip the documents both ways.
        const auto call = platform::readHwsimSmcCallFrame(request);
        // Counted as the document requests are, so a test sees the helper's writes refused.
        if (call) {
            // A frame that cannot be read is left out of the count and gets "bad argument" even
            // during an outage.
            ++received_;
        }
        if (!call) {
            platform::appendHwsimSmcCallFrame(
                reply, static_cast<std::uint32_t>(platform::kIOReturnBadArgument), {});
        } else if (!available_) {
            // Availability is checked before the hold, so a write refused during an outage is
            // never offered to writeHold_ and cannot use it up.
            ++refused_;
            platform::appendHwsimSmcCallFrame(
                reply, static_cast<std::uint32_t>(platform::kIOReturnNotResponding), {});
        } else if (writeHold_.takes(call->word, call->block, peer.privileged)) {
            // The caller must send nothing now and ask takeReleasedReply() later. The write has
            // been counted but has not touched the machine.
            return false;
        } else {
            answerSmcCall(call->word, call->block, peer.privileged, reply);
        }
        return true;
    }
    platform::HwsimMessage document;
    try {
        auto decoded = platform::decodeHwsimMessage(request);
        // The whole document is built before anything is appended, so an exception on the way
        // leaves no half-written reply behind; the error status simply takes its place.
        document = decoded ? handle(*decoded, peer) : status(platform::kIOReturnBadArgument);
    } catch (...) {
        document = status(platform::kIOReturnError);
    }
    platform::CborAppender(reply).append(document);
    return true;
}

void RequestHandler::answerSmcCall(std::uint32_t selector, std::span<const std::uint8_t> block,
                                   bool privileged, std::vector<std::uint8_t>& reply) {
    platform::IOReturn code = platform::kIOReturnBadArgument;
    // Clearing and assigning keep the vectors' capacity from call to call. Both hold one call at a
    // time, so this method must not be entered again before it returns.
    smcOutput_.clear();
    smcInput_.assign(block.begin(), block.end());
    try {
        code = machine_.smcCall(selector, smcInput_, smcOutput_, privileged);
    } catch (...) {
        code = platform::kIOReturnError;
    }
    // A failed call sends its code with an empty block, whatever smcCall() left in smcOutput_.
    const bool answered = code == platform::kIOReturnSuccess;
    platform::appendHwsimSmcCallFrame(
        reply, static_cast<std::uint32_t>(code),
        answered ? std::span<const std::uint8_t>(smcOutput_) : std::span<const std::uint8_t>());
}

std::optional<std::vector<std::uint8_t>> RequestHandler::takeReleasedReply() {
    // Handing the reply over empties the slot, so a second call returns nothing until another
    // release fills it.
    return std::exchange(releasedReply_, std::nullopt);
}

}  // namespace ordax::hwsim
