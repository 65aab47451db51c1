/*
 * Models a machine's heat, fans and power, and answers the SMC, sysctl, registry and
 * power-management queries that read them. The encoded values in keys_ are the meeting point:
 * smcCall() serves them to clients, and the model reads and writes the same bytes through number()
 * and setNumber(), so a fan mode or target written by a client steers the next step. advance()
 * cuts time into short steps, each moving temperatures, report counters and fan speeds, and then
 * publish() writes the readings back into the keys. The random numbers come from the profile's
 * seed, so the same sequence of calls gives the same noise.
 */
#include "SimulatedMachine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax::hwsim {

namespace {

using platform::IOReturn;

// The parameter block's fields (see the native SMC layer).
constexpr std::size_t kBlockSize = 80;
constexpr std::size_t kDataSizeOffset = 28;
constexpr std::size_t kDataTypeOffset = 32;
constexpr std::size_t kResultOffset = 40;
constexpr std::size_t kCommandOffset = 42;
constexpr std::size_t kData32Offset = 44;
// The value fills the rest of the block, bytes 48 to 79, which is why setKey() cuts values at 32
// bytes.
constexpr std::size_t kBytesOffset = 48;
// "#KEY", whose value is the number of keys, counted when asked.
constexpr std::uint32_t kKeyCountCode = 0x234B4559;
// The SMC's own verdict on a key it does not know; the call itself succeeds.
constexpr std::uint8_t kResultKeyNotFound = 0x84;

constexpr double kAmbientC = 30.0;
// After 6 s at constant power a die has covered about 63% of the way to its final temperature.
constexpr double kThermalTimeConstantS = 6.0;
// Going from 1200 to 6000 RPM takes 4800 / 800 = 6 s.
constexpr double kFanSlewRPMPerS = 800.0;
constexpr double kFanMinRPM = 1200.0;
// Power, cooling and fan targets are held constant within a step, so a short limit keeps the
// feedback between heat and fans smooth.
constexpr double kLongestStepS = 0.1;

// The constructor makes a key for each name in these lists, and publish() searches them to decide
// which temperature a sensor follows.
const std::vector<std::string> kCPUSensors = {"Tp01", "Tp05", "Tp09", "Tp0D", "Te05", "Te0L"};
const std::vector<std::string> kGPUSensors = {"Tg0f", "Tg0j"};
// Temperatures of neither class: read, kept in the raw map, never averaged.
const std::vector<std::string> kOtherSensors = {"Ts0P", "TW0P"};

std::uint32_t code(const std::string& text) {
    return SMCBridge::typeCode(text);
}

// Copies the bytes in the host's own order, and by memcpy because the buffer promises no alignment
// at an offset. The caller must have checked the block's size.
std::uint32_t readU32(const std::vector<std::uint8_t>& block, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, block.data() + offset, sizeof value);
    return value;
}

void writeU32(std::vector<std::uint8_t>& block, std::size_t offset, std::uint32_t value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
}

// A voltage-states table: 8-byte entries of clock (Hz, little-endian) and voltage.
std::vector<std::uint8_t> voltageStates(const std::vector<std::uint32_t>& megahertz) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t millivolts = 600;
    for (std::uint32_t mhz : megahertz) {
        // Fits 32 bits only up to 4294 MHz; the fastest clock in the tables below, 3504 MHz, gives
        // 3504000000.
        std::uint32_t hertz = mhz * 1000000u;
        for (std::uint32_t word : {hertz, millivolts}) {
            for (int i = 0; i < 4; ++i) {
                // Lowest byte first: 600 mV is 0x0258 and is stored as 58 02 00 00.
                bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
            }
        }
        millivolts += 25;
    }
    return bytes;
}

// Fan 0 tops out at 6000 RPM and fan 1 at 6500. The cooling in step() is measured against this
// figure even if the "Mx" key has been changed.
double fanMaxRPM(int fan) {
    return 6000.0 + 500.0 * fan;
}

std::string fanKey(int fan, const char* suffix) {
    return "F" + std::to_string(fan) + suffix;
}

}  // namespace

// random_ is seeded from profile_, because the parameter has been moved from by then; this needs
// profile_ to be declared before random_.
SimulatedMachine::SimulatedMachine(MachineProfile profile)
    : profile_(std::move(profile)), random_(profile_.seed) {
    const std::string fanType = profile_.floatFanKeys ? "flt " : "fpe2";
    auto add = [this](const std::string& key, const std::string& type,
                      std::vector<std::uint8_t> bytes, bool writable = false) {
        keys_[code(key)] = SMCKey{code(type), std::move(bytes), writable};
    };
    // The stored zeros only make the key exist with the right size; a read computes the count.
    add("#KEY", "ui32", std::vector<std::uint8_t>(4));
    add("FNum", "ui8 ", {static_cast<std::uint8_t>(profile_.fans)});
    if (profile_.forcedModeMask) {
        add("FS! ", "ui16", {0, 0}, true);
    }
    // Must match the size the type encodes to, since setNumber() drops a value whose size differs
    // from the stored one.
    const std::size_t fanSize = profile_.floatFanKeys ? 4 : 2;
    for (int fan = 0; fan < profile_.fans; ++fan) {
        for (const char* suffix : {"Ac", "Mn", "Mx"}) {
            add(fanKey(fan, suffix), fanType, std::vector<std::uint8_t>(fanSize));
        }
        add(fanKey(fan, "Tg"), fanType, std::vector<std::uint8_t>(fanSize), true);
        add(fanKey(fan, "Md"), "ui8 ", {0}, true);
        // setNumber() changes only keys that exist, so the key has to be added first.
        setNumber(fanKey(fan, "Mn"), kFanMinRPM);
        setNumber(fanKey(fan, "Mx"), fanMaxRPM(fan));
        setNumber(fanKey(fan, "Tg"), kFanMinRPM);
        fanRPM_.push_back(kFanMinRPM);
    }
    add("PSTR", "flt ", std::vector<std::uint8_t>(4));
    // Each sensor gets one lasting offset, so sensors of a class differ steadily while publish()
    // adds fresh noise. The draws follow the order of the lists: inserting a sensor changes the
    // offsets of those after it.
    std::uniform_real_distribution<double> offset(-1.5, 1.5);
    for (const auto* list : {&kCPUSensors, &kGPUSensors, &kOtherSensors}) {
        for (const auto& key : *list) {
            add(key, "flt ", std::vector<std::uint8_t>(4));
            sensorOffsets_[key] = offset(random_);
        }
    }
    // Keys discovery must pass over: a temperature in another type, and non-temperatures.
    add("TA0P", "sp78", {0x1e, 0x00});
    add("TB0T", "ui8 ", {31});
    add("BNum", "ui8 ", {1});
    add("RPlt", "ch8*", {'j', '4', '1', '3', 0, 0, 0, 0});
    // Without this the fan speeds, temperatures and power would read as zero until the first
    // advance().
    publish();
    reports_.accumulate(0, {cpuLoad_, gpuLoad_, cpuPowerW(), gpuPowerW(), cpuTempC_, gpuTempC_});
}

double SimulatedMachine::cpuPowerW() const {
    return 1.2 + 26.0 * cpuLoad_;
}
double SimulatedMachine::gpuPowerW() const {
    return 0.6 + 20.0 * gpuLoad_;
}

// Decodes by the type stored with the key, so it also follows a key that setKey() has given
// another type. An unknown key gives nothing, and callers in step() then use built-in values.
std::optional<double> SimulatedMachine::number(const std::string& key) const {
    auto found = keys_.find(code(key));
    if (found == keys_.end()) {
        return std::nullopt;
    }
    return SMCBridge::decodeDouble(
        SMCKeyValue{key, SMCBridge::typeText(found->second.type),
                    static_cast<std::int64_t>(found->second.bytes.size()), found->second.bytes});
}

// Ignores the writable flag, which binds only clients of smcCall(). A missing key is not created,
// so one taken out by removeKey() stays out when publish() runs.
void SimulatedMachine::setNumber(const std::string& key, double value) {
    auto found = keys_.find(code(key));
    if (found == keys_.end()) {
        return;
    }
    auto bytes = SMCBridge::encodeDouble(value, SMCBridge::typeText(found->second.type));
    if (bytes && bytes->size() == found->second.bytes.size()) {
        found->second.bytes = std::move(*bytes);
    }
}

// Either switch is enough: the fan's bit in "FS! " or a mode above zero. A mask of 2 makes fan 1
// manual, since 2 >> 1 leaves bit 0 set. The mask has 16 bits, hence the limit on the fan number.
bool SimulatedMachine::fanIsManual(int fan) const {
    if (auto mask = number("FS! ");
        mask && fan < 16 && (static_cast<std::uint32_t>(*mask) >> fan) & 1u) {
        return true;
    }
    auto mode = number(fanKey(fan, "Md"));
    return mode && *mode > 0;
}

void SimulatedMachine::advance(double seconds, double cpuLoad) {
    // Tested for finiteness first because clamp would hand a NaN straight back. An infinite load
    // also becomes 0, not 1.
    cpuLoad_ = std::clamp(std::isfinite(cpuLoad) ? cpuLoad : 0.0, 0.0, 1.0);
    seconds = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, 3600.0);
    // 0.25 s runs as steps of 0.1, 0.1 and about 0.05 s; the cap of 3600 s bounds a call to some
    // 36000 steps.
    while (seconds > 0) {
        double dt = std::min(seconds, kLongestStepS);
        step(dt);
        seconds -= dt;
    }
    // Readings are published once per call, not per step, and also when no time has passed, which
    // renews the noise.
    publish();
}

void SimulatedMachine::setGpuLoad(double load) {
    gpuLoad_ = std::clamp(std::isfinite(load) ? load : 0.0, 0.0, 1.0);
}

// Order matters: cooling comes from the fan speeds of the previous step, temperatures follow from
// it, the report counters take the new temperatures, and only then do the fans react.
void SimulatedMachine::step(double dt) {
    double cooling = 0;
    for (int fan = 0; fan < profile_.fans; ++fan) {
        cooling += fanRPM_[fan] / fanMaxRPM(fan);
    }
    // The average share of top speed over the fans; a machine without fans gets 0 instead of a
    // division by zero.
    cooling = profile_.fans > 0 ? cooling / profile_.fans : 0.0;
    // Fans lower the thermal resistance from die to air.
    double resistance = 2.3 - 1.5 * cooling;
    // Each die is also heated by 30% of the other's power. With the CPU at full load and the GPU
    // idle that is 27.2 + 0.18 = 27.38 W, so the target is about 93 °C with fans at rest
    // (resistance 2.3) and 52 °C at full speed (0.8).
    double cpuTarget = kAmbientC + resistance * (cpuPowerW() + 0.3 * gpuPowerW());
    double gpuTarget = kAmbientC + resistance * (gpuPowerW() + 0.3 * cpuPowerW());
    // The exact solution for a constant target, so it cannot overshoot whatever dt is. A 0.1 s
    // step closes about 1.7% of the gap.
    double blend = 1.0 - std::exp(-dt / kThermalTimeConstantS);
    cpuTempC_ += (cpuTarget - cpuTempC_) * blend;
    gpuTempC_ += (gpuTarget - gpuTempC_) * blend;
    reports_.accumulate(dt, {cpuLoad_, gpuLoad_, cpuPowerW(), gpuPowerW(), cpuTempC_, gpuTempC_});

    double hottest = std::max(cpuTempC_, gpuTempC_);
    // 0 up to 55 °C, 1 from 90 °C; 72.5 °C gives 0.5, which for fan 0 means 1200 + 4800 * 0.5 =
    // 3600 RPM.
    double demand = std::clamp((hottest - 55.0) / 35.0, 0.0, 1.0);
    for (int fan = 0; fan < profile_.fans; ++fan) {
        double maxRPM = number(fanKey(fan, "Mx")).value_or(fanMaxRPM(fan));
        double minRPM = number(fanKey(fan, "Mn")).value_or(kFanMinRPM);
        double target;
        if (fanIsManual(fan)) {
            // The lower bound is 0, not the minimum speed, so a manual target can stop a fan.
            target = std::clamp(number(fanKey(fan, "Tg")).value_or(minRPM), 0.0, maxRPM);
        } else {
            target = minRPM + (maxRPM - minRPM) * demand;
            // Shows clients the automatic target. It also overwrites whatever they wrote there, so
            // a target lasts past the next step only if the fan is manual by then.
            setNumber(fanKey(fan, "Tg"), target);
        }
        // Limits the change to 80 RPM in a 0.1 s step, in both directions.
        double change =
            std::clamp(target - fanRPM_[fan], -kFanSlewRPMPerS * dt, kFanSlewRPMPerS * dt);
        fanRPM_[fan] += change;
    }
}

void SimulatedMachine::publish() {
    std::normal_distribution<double> noise(0.0, 0.15);
    for (int fan = 0; fan < profile_.fans; ++fan) {
        setNumber(fanKey(fan, "Ac"), fanRPM_[fan]);
    }
    for (const auto& [key, offset] : sensorOffsets_) {
        bool gpu = std::find(kGPUSensors.begin(), kGPUSensors.end(), key) != kGPUSensors.end();
        bool other =
            std::find(kOtherSensors.begin(), kOtherSensors.end(), key) != kOtherSensors.end();
        // The other sensors sit halfway between the CPU and the surrounding air: 70 °C on the CPU
        // gives 50 °C before offset and noise.
        double base = gpu ? gpuTempC_ : other ? (cpuTempC_ + kAmbientC) / 2 : cpuTempC_;
        setNumber(key, base + offset + noise(random_));
    }
    setNumber("PSTR", cpuPowerW() + gpuPowerW() + 2.4);
}

// Failures come on two levels: the return code tells whether the call was accepted, and the result
// byte in the block whether the key was found. Callers have to look at both.
IOReturn SimulatedMachine::smcCall(std::uint32_t selector, const std::vector<std::uint8_t>& input,
                                   std::vector<std::uint8_t>& output, bool privileged) {
    if (selector != 2) {
        return platform::kIOReturnUnsupported;
    }
    // The fixed offsets are read without further checks, so this test has to come before them.
    if (input.size() != kBlockSize) {
        return platform::kIOReturnBadArgument;
    }
    // Starting from zeros gives a result byte of 0 unless keyMissing() sets it, and pads values
    // shorter than 32 bytes.
    output.assign(kBlockSize, 0);
    const std::uint32_t keyCode = readU32(input, 0);
    const std::uint8_t command = input[kCommandOffset];
    auto found = keys_.find(keyCode);
    auto keyMissing = [&] {
        output[kResultOffset] = kResultKeyNotFound;
        return platform::kIOReturnSuccess;
    };
    switch (command) {
        case 9:  // key information
            if (found == keys_.end()) {
                return keyMissing();
            }
            writeU32(output, 0, keyCode);
            writeU32(output, kDataSizeOffset,
                     static_cast<std::uint32_t>(found->second.bytes.size()));
            writeU32(output, kDataTypeOffset, found->second.type);
            return platform::kIOReturnSuccess;
        case 5: {  // read value
            if (found == keys_.end()) {
                return keyMissing();
            }
            writeU32(output, 0, keyCode);
            if (keyCode == kKeyCountCode) {
                const auto count = static_cast<std::uint32_t>(keys_.size());
                for (std::size_t i = 0; i < 4; ++i) {
                    // The count goes out highest byte first, unlike the block's own fields: 40
                    // keys read as 00 00 00 28. It includes "#KEY" itself.
                    output[kBytesOffset + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
                }
                return platform::kIOReturnSuccess;
            }
            // The value as stored: nothing else is encoded to answer a read.
            std::copy(found->second.bytes.begin(), found->second.bytes.end(),
                      output.begin() + kBytesOffset);
            return platform::kIOReturnSuccess;
        }
        case 6: {  // write value
            // Checked before the key is looked at, so an unprivileged caller gets the same answer
            // whatever key it names.
            if (!privileged) {
                return platform::kIOReturnNotPrivileged;
            }
            if (found == keys_.end()) {
                return keyMissing();
            }
            if (!found->second.writable) {
                return platform::kIOReturnNotWritable;
            }
            std::uint32_t size = readU32(input, kDataSizeOffset);
            // A write must have exactly the stored size. This also keeps the copy inside the
            // block, as stored values have at most 32 bytes.
            if (size != found->second.bytes.size()) {
                return platform::kIOReturnBadArgument;
            }
            std::copy_n(input.begin() + kBytesOffset, size, found->second.bytes.begin());
            // Reached only by writes that were carried out; refused ones leave the count alone.
            writesByKey_[SMCBridge::typeText(keyCode)] += 1;
            return platform::kIOReturnSuccess;
        }
        case 8: {  // key at index
            std::uint32_t index = readU32(input, kData32Offset);
            if (index >= keys_.size()) {
                return keyMissing();
            }
            // The index follows the order of keys_, so adding or removing a key can shift the
            // others. Clients listing keys should expect that between two calls.
            writeU32(output, 0, std::next(keys_.begin(), index)->first);
            return platform::kIOReturnSuccess;
        }
        default:
            return platform::kIOReturnUnsupported;
    }
}

// Replaces type, value and flag together. A key that is new to the machine gets no sensor offset,
// so publish() leaves its value alone, while a built-in sensor is overwritten at the next
// advance().
void SimulatedMachine::setKey(const std::string& key, std::uint32_t type,
                              std::vector<std::uint8_t> bytes, bool writable) {
    bytes.resize(std::min<std::size_t>(bytes.size(), 32));
    keys_[code(key)] = SMCKey{type, std::move(bytes), writable};
}

// The model carries on without the key: a missing "Mn" or "Mx" falls back to the built-in limits,
// and a missing "Md" no longer makes its fan manual.
bool SimulatedMachine::removeKey(const std::string& key) {
    return keys_.erase(code(key)) > 0;
}

// Gives raw bytes as the system call would: strings with their closing zero, integers as four
// bytes in host order.
std::optional<std::vector<std::uint8_t>> SimulatedMachine::sysctl(const std::string& name) const {
    auto text = [](const std::string& value) {
        std::vector<std::uint8_t> bytes(value.begin(), value.end());
        bytes.push_back(0);
        return bytes;
    };
    auto int32 = [](std::int32_t value) {
        std::vector<std::uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return bytes;
    };
    if (name == "hw.model") {
        return text(profile_.model);
    }
    if (name == "hw.nperflevels") {
        return int32(2);
    }
    if (name == "hw.ncpu") {
        // Has to equal the sum of the cores in the levels below, 8 + 4, and the CPU count in
        // cpuPowerStatus().
        return int32(12);
    }
    // Level 0 is the fastest, as the system numbers them.
    struct Level {
        const char* name;
        std::int32_t cores;
    };
    const Level levels[] = {{"Performance", 8}, {"Efficiency", 4}};
    for (int i = 0; i < 2; ++i) {
        std::string prefix = "hw.perflevel" + std::to_string(i) + ".";
        if (name == prefix + "name") {
            return text(levels[i].name);
        }
        if (name == prefix + "physicalcpu" || name == prefix + "logicalcpu") {
            return int32(levels[i].cores);
        }
    }
    return std::nullopt;
}

std::vector<std::string> SimulatedMachine::registryEntries(const std::string& className) const {
    if (className == "AppleSMC") {
        return {"AppleSMC"};
    }
    if (className == "AppleARMIODevice") {
        // registryProperties() answers to exactly these names, so the two must change together.
        return {"pmgr", "clpc"};
    }
    return {};
}

std::optional<platform::RegistryProperties> SimulatedMachine::registryProperties(
    const std::string& className, const std::string& name) const {
    if (className != "AppleARMIODevice") {
        return std::nullopt;
    }
    if (name == "pmgr") {
        // Stored without a closing zero, unlike the strings from sysctl().
        const std::string compatible = "pmgr1,sim";
        return platform::RegistryProperties{
            {"compatible", std::vector<std::uint8_t>(compatible.begin(), compatible.end())},
            {"voltage-states1-sram", voltageStates({600, 912, 1284, 1752, 2004, 2256, 2424})},
            {"voltage-states5-sram", voltageStates({660, 924, 1188, 1452, 1704, 1968, 2208, 2400,
                                                    2616, 2808, 3000, 3204, 3360, 3504})},
            {"voltage-states9-sram", voltageStates({444, 612, 808, 968, 1110, 1236, 1338, 1398})},
        };
    }
    if (name == "clpc") {
        const std::string compatible = "clpc,sim";
        return platform::RegistryProperties{
            {"compatible", std::vector<std::uint8_t>(compatible.begin(), compatible.end())}};
    }
    return std::nullopt;
}

std::uint32_t SimulatedMachine::thermalWarningLevel() const {
    double hottest = std::max(cpuTempC_, gpuTempC_);
    // The higher threshold is tested first, otherwise 105 °C would already be answered as 5.
    if (hottest >= 105.0) {
        return 10;
    }
    return hottest >= 95.0 ? 5 : 0;
}

std::map<std::string, std::map<std::string, double>> SimulatedMachine::cpuPowerStatus() const {
    // Falls by 4 points for each degree above 95 °C: 100 °C gives 80, and from 110 °C it stays at
    // 40. The graphics limit follows the GPU's temperature in the same way.
    double speedLimit = 100.0 - std::clamp((cpuTempC_ - 95.0) * 4.0, 0.0, 60.0);
    double graphicsLimit = 100.0 - std::clamp((gpuTempC_ - 95.0) * 4.0, 0.0, 60.0);
    return {
        {"CPU_Power_Limits",
         {{"CPU_Speed_Limit", speedLimit},
          {"CPU_Available_CPUs", 12},
          {"CPU_Scheduler_Limit", 100}}},
        {"Graphics_Power_Limits", {{"Graphics_Power_Performance", graphicsLimit}}},
    };
}

std::optional<std::uint32_t> SimulatedMachine::performanceWarningLevel() const {
    if (!profile_.performanceWarning) {
        return std::nullopt;
    }
    // Switches at the same 95 °C at which thermalWarningLevel() leaves 0.
    return std::max(cpuTempC_, gpuTempC_) >= 95.0 ? 1u : 0u;
}

}  // namespace ordax::hwsim
