// Writes the seed corpus of the fuzz targets into the folder given (fuzz/corpus): for
// xpc-frame, a request and a reply frame of every fan-control selector; for hwsim-request, one
// framed request of every operation of the simulated machine and SMC call frames; for
// hwsim-reply, replies of the shapes the machine gives; for stored-text, a text of each kind a
// capture's rows hold as JSON. Run again when a protocol or a stored text changes.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "fan_control_protocol/FanReadingDTO.hpp"
#include "platform/hwsim/Hwsim.hpp"
#include "platform/xpc/Connection.hpp"
#include "shared/ExperimentalTelemetryProbes.hpp"
#include "shared/Json.hpp"
#include "store/PersistedFanSample.hpp"

namespace {

namespace xpc = ordax::platform::xpc;
namespace selector = ordax::fan_control_selector;
using ordax::platform::HwsimMessage;

// Truncates, so a second run replaces a seed of the same name; files under names no longer
// produced stay in the folder.
void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Turns every character that is not a letter or digit into '-', so "sim.set-load" becomes
// "sim-set-load". Names that differ only in punctuation would therefore end up in the same file.
std::string fileName(std::string_view text) {
    std::string name;
    for (char c : text) {
        // The cast matters because isalnum is undefined for a negative char.
        name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '-';
    }
    return name;
}

// Encodes each selector's sample values against the signature the interface itself declares, so
// the seeds follow the protocol's argument types.
void writeFrameSeeds(const std::filesystem::path& folder) {
    auto interface = ordax::FanControlXPCInterfaceFactory::make();
    const xpc::Value fanID(std::int64_t{1});
    const xpc::Value error("SMC fan key unavailable: F1Md");
    xpc::Array fans;
    // The two fans differ in their last flag, so both of its values appear in the encoded list.
    fans.emplace_back(xpc::ObjectPtr(
        std::make_shared<ordax::FanReadingDTO>(ordax::FanLimits{0, 1200, 6000, 2400, 2500, true})));
    fans.emplace_back(xpc::ObjectPtr(std::make_shared<ordax::FanReadingDTO>(
        ordax::FanLimits{1, 1200, 6500, 1200, 1200, false})));
    struct Seed {
        std::string_view selector;
        std::vector<xpc::Value> arguments;
        std::vector<xpc::Value> reply;
    };
    // One reply is a refusal, false with an error text; the others that have a place for an error
    // leave it empty. The values must match the number and types of the selector's signature.
    const std::vector<Seed> seeds = {
        {selector::ping, {}, {xpc::Value(true)}},
        {selector::version, {}, {xpc::Value("0.3.0")}},
        {selector::readFans, {}, {xpc::Value(fans), xpc::Value()}},
        {selector::setFanMode, {fanID, xpc::Value(true)}, {xpc::Value(false), error}},
        {selector::setFanTargetRPM, {fanID, xpc::Value(2500.5)}, {xpc::Value(true), xpc::Value()}},
        {selector::resetFanControl, {}, {xpc::Value(true), xpc::Value()}},
    };
    std::uint64_t id = 1;
    for (const Seed& seed : seeds) {
        // The result is dereferenced at once, so every selector in the table has to be one the
        // interface declares.
        const xpc::Method* method = interface->method(seed.selector);
        xpc::Frame request{xpc::Frame::Kind::request, id, std::string(seed.selector),
                           xpc::encodeArguments(seed.arguments, method->arguments)};
        // A reply names no selector and is tied to its request by the shared id, which is why the
        // fuzz target tries its arguments against every method's reply signature.
        xpc::Frame reply{
            xpc::Frame::Kind::reply, id, {}, xpc::encodeArguments(seed.reply, method->reply)};
        write(folder / (fileName(seed.selector) + "request"), xpc::encodeFrame(request));
        write(folder / (fileName(seed.selector) + "reply"), xpc::encodeFrame(reply));
        ++id;
    }
}

// Each seed stands alone, since the fuzz target builds a fresh machine for every input: no request
// here can rely on the effect of an earlier one.
void writeRequestSeeds(const std::filesystem::path& folder) {
    std::vector<std::uint8_t> readKey(80, 0);
    // The four characters make the number 0x464e756d, stored lowest byte first, hence the reversed
    // order.
    readKey[0] = 'm';  // "FNum" as the SMC numbers keys, in this machine's order
    readKey[1] = 'u';
    readKey[2] = 'N';
    readKey[3] = 'F';
    readKey[42] = 5;  // read value
    std::vector<std::uint8_t> writeKey = readKey;
    // The write differs from the read in this one byte; the rest of the block stays as it was.
    writeKey[42] = 6;
    const std::vector<HwsimMessage> requests = {
        {{"op", "services"}, {"class", "AppleSMC"}},
        {{"op", "smc"}, {"selector", 2}, {"input", HwsimMessage::binary(readKey)}},
        {{"op", "smc"}, {"selector", 2}, {"input", HwsimMessage::binary(writeKey)}},
        {{"op", "registry.properties"}, {"class", "AppleARMIODevice"}, {"name", "pmgr"}},
        {{"op", "sysctl"}, {"name", "hw.model"}},
        {{"op", "pm.thermal-warning"}},
        {{"op", "pm.cpu-power-status"}},
        {{"op", "pm.performance-warning"}},
        {{"op", "ioreport.channels"}},
        {{"op", "ioreport.sample"}},
        {{"op", "sim.advance"}, {"seconds", 0.5}},
        {{"op", "sim.set-load"}, {"cpu", 0.7}, {"gpu", 0.2}},
        {{"op", "sim.set-key"},
         {"key", "F0Md"},
         {"type", "ui8 "},
         {"bytes", HwsimMessage::binary({1})},
         {"writable", true}},
        {{"op", "sim.remove-key"}, {"key", "FS! "}},
        {{"op", "sim.set-available"}, {"available", false}},
    };
    // The fuzz target's first byte: asked by the machine's own user.
    auto writeSeed = [&folder](const std::string& name, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> seed{1};
        // The target feeds everything after the first byte to a frame assembler, so the body has
        // to be framed here; a bare one would be misread.
        auto frame = ordax::platform::framed(body, ordax::platform::kMaxHwsimFrameBytes);
        seed.insert(seed.end(), frame->begin(), frame->end());
        write(folder / name, seed);
    };
    // The running number keeps seeds of the same operation apart: the two "smc" requests become
    // "1-smc" and "2-smc". Inserting a request in the middle renames all that follow, and their
    // old files remain beside the new ones.
    int index = 0;
    for (const HwsimMessage& request : requests) {
        writeSeed(std::to_string(index++) + "-" + fileName(request["op"].get<std::string>()),
                  HwsimMessage::to_cbor(request));
    }
    // The same two blocks and selector as in the CBOR requests above, now as call frames, so that
    // both ways of asking are covered. The numbering runs on, giving "15-smc-call-frame" and
    // "16-smc-call-frame".
    for (const auto& block : {readKey, writeKey}) {
        std::vector<std::uint8_t> body;
        ordax::platform::appendHwsimSmcCallFrame(body, 2, block);
        writeSeed(std::to_string(index++) + "-smc-call-frame", body);
    }
}

// Reply bodies are written bare, with neither a leading byte nor framing, because the reply target
// hands its whole input to the readers.
void writeReplySeeds(const std::filesystem::path& folder) {
    std::vector<std::uint8_t> block(80, 0);
    block[0] = 'm';
    block[48] = 2;
    // Numbers and byte strings give flat maps, while the dictionary and the list of names are
    // nested, so the target starts from both shapes. The cast makes the failure status a negative
    // number: 0xe00002c1 is stored as -536870207.
    const std::vector<HwsimMessage> replies = {
        {{"status", 0}, {"output", HwsimMessage::binary(block)}},
        {{"status", static_cast<std::int32_t>(0xe00002c1)}},
        {{"status", 0}, {"level", 5}},
        {{"status", 0}, {"dictionary", {{"CPU_Power_Limits", {{"CPU_Speed_Limit", 100.0}}}}}},
        {{"status", 0}, {"value", HwsimMessage::binary({'M', 'a', 'c', 0})}},
        {{"status", 0}, {"names", HwsimMessage::array({"pmgr", "clpc"})}},
    };
    int index = 0;
    for (const HwsimMessage& reply : replies) {
        write(folder / std::to_string(index++), HwsimMessage::to_cbor(reply));
    }
    // A successful answer: status word 0 followed by the block.
    std::vector<std::uint8_t> answered;
    ordax::platform::appendHwsimSmcCallFrame(answered, 0, block);
    write(folder / std::to_string(index++), answered);
    std::vector<std::uint8_t> refused;
    // A failure carries its status and no block; a frame that is only a header still counts as
    // well formed for the target.
    ordax::platform::appendHwsimSmcCallFrame(refused, 0xe00002c1, {});
    write(folder / std::to_string(index++), refused);
}

// Copies the characters with no terminator, as the target takes every byte of its input as part of
// the text.
void writeText(const std::filesystem::path& file, const std::string& text) {
    write(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Goes through the program's own JSON encoders, so the seeds are texts it would write itself. The
// target gives every text to every decoder, so the file names choose nothing.
void writeStoredTextSeeds(const std::filesystem::path& folder) {
    // Sets fields of different kinds: a fraction, a whole number, a text, a negative count and two
    // maps. The others keep their defaults.
    ordax::ExperimentalTelemetryProbes probes;
    probes.dramPowerW = 1.5;
    probes.gpuBoostRequestedDominantLevel = 5;
    probes.gpuLostPerformanceReason = "CLTM";
    probes.gpuThrottleCounterTotal = -42;
    probes.rawPowerChannelsW = {{"GPU", 4.5}, {"DRAM", 0.25}};
    probes.rawSMCTemperaturesC = {{"Tg0j", 61}};
    writeText(folder / "probes", ordax::encodeJSONText(probes));
    writeText(folder / "probes-empty", ordax::encodeJSONText(ordax::ExperimentalTelemetryProbes{}));
    // One fan has all its values and the other lacks two, so that absent values are among the
    // seeds as well.
    const std::vector<ordax::PersistedFanSample> fans = {{1, 2400.5, 2500.0, 6000.0},
                                                         {0, std::nullopt, std::nullopt, 5200.0}};
    writeText(folder / "fans", ordax::encodeJSON(ordax::Json(fans)));
    writeText(folder / "flags",
              ordax::encodeJSON(ordax::Json::array({"startup_hold_guard", "quiet_cap"})));
}

}  // namespace

// The folders are created first because opening a file for writing does not create its parent.
// Folders that already exist are accepted, so the program can be run again over an existing
// corpus.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ordax-fuzz-write-seeds <corpus folder>\n");
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    std::filesystem::create_directories(corpus / "xpc-frame");
    std::filesystem::create_directories(corpus / "hwsim-request");
    std::filesystem::create_directories(corpus / "hwsim-reply");
    std::filesystem::create_directories(corpus / "stored-text");
    writeFrameSeeds(corpus / "xpc-frame");
    writeRequestSeeds(corpus / "hwsim-request");
    writeReplySeeds(corpus / "hwsim-reply");
    writeStoredTextSeeds(corpus / "stored-text");
    return 0;
}
