/*
 * Reads and commands fans by combining single key reads and writes on the given bridge, with
 * SMCBridge's static codec converting the values. A value to be written is encoded in the type
 * just read from the same key, so the machine's own format decides. Status reads mostly treat a
 * failed read as a missing value and look for a substitute, while commands throw when a key they
 * need is missing. Manual mode has two homes, the shared mask and the per-fan "Md" key: the mask
 * is preferred for reading and setting, and a reset clears both.
 */
#include "telemetry_bridge/SMCFanService.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "shared/NumberText.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {

namespace {

const std::string kFanCountKey = "FNum";
const std::string kForcedModeKey = "FS! ";
constexpr std::int64_t kFanCountWhenUnknown = 2;
// Fan keys are "F" + index + two letters, so only indexes 0-9 can name a key at all.
constexpr std::int64_t kFanIndexesWithKeys = 10;

std::string fanKey(std::int64_t fanID, const char* suffix) {
    // Fan 3 with "Tg" gives "F3Tg". From index 10 on the text has five characters, which SMCBridge
    // refuses as a key.
    return "F" + std::to_string(fanID) + suffix;
}

// The first positive value among the keys, in order.
std::optional<double> positive(std::optional<double> value) {
    // Zero, negative numbers and not a number all fail the comparison and count as missing.
    return value && *value > 0 ? value : std::nullopt;
}

// The forced-mode mask: limited to 16 bits (not a number: 0), truncated.
std::uint16_t maskFrom(double value) {
    // Not a number is replaced first, because std::clamp would let it through to an undefined
    // conversion.
    return static_cast<std::uint16_t>(std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 65535.0));
}

}  // namespace

SMCFanServiceError SMCFanServiceError::unsupportedDataType(const std::string& type,
                                                           const std::string& key) {
    return {Kind::unsupportedDataType, "Unsupported SMC data type " + type + " for key " + key};
}

SMCFanServiceError SMCFanServiceError::missingFanKey(const std::string& key) {
    return {Kind::missingFanKey, "SMC fan key unavailable: " + key};
}

SMCFanServiceError SMCFanServiceError::targetOutOfRange(std::int64_t fanID, double requestedRPM,
                                                        double min, double max) {
    return {Kind::targetOutOfRange, "Fan " + std::to_string(fanID) + " RPM " +
                                        numberText(requestedRPM) + " out of range [" +
                                        numberText(min) + ", " + numberText(max) + "]"};
}

SMCFanServiceError SMCFanServiceError::missingFanCount() {
    return {Kind::missingFanCount, "Unable to determine SMC fan count"};
}

SMCFanService::SMCFanService(std::shared_ptr<SMCKeyValueAccess> bridge)
    : bridge_(std::move(bridge)) {}

std::optional<SMCKeyValue> SMCFanService::read(const std::string& key) {
    // Catches only the program's own Error; other exceptions, such as running out of memory, still
    // reach the caller.
    try {
        return bridge_->readKey(key);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// None means either that the read failed or that the codec does not know the type; callers cannot
// tell which.
std::optional<double> SMCFanService::readNumber(const std::string& key) {
    auto value = read(key);
    return value ? SMCBridge::decodeDouble(*value) : std::nullopt;
}

std::int64_t SMCFanService::fanCount() {
    return fanCountFrom(readNumber(kFanCountKey));
}

std::int64_t SMCFanService::fanCountFrom(std::optional<double> count) {
    // A count that is not a finite number is as good as none.
    if (!count || !std::isfinite(*count)) {
        return kFanCountWhenUnknown;
    }
    double rounded = std::round(*count);  // halves away from zero
    // Examples: 2.5 has become 3 by now, while 0.4 has become 0 and ends here along with negative
    // counts.
    if (rounded <= 0) {
        return 0;
    }
    // Beyond any real machine; kept within the integer's range.
    return rounded >= 9.2e18 ? std::int64_t{9'200'000'000'000'000'000} : std::int64_t(rounded);
}

std::optional<std::uint16_t> SMCFanService::forcedModeBits() {
    auto mask = readNumber(kForcedModeKey);
    // None differs from a mask of 0: without a mask, readFans asks each fan's "Md" key, while a
    // mask of 0 says that no fan is forced.
    if (!mask) {
        return std::nullopt;
    }
    return maskFrom(*mask);
}

std::optional<bool> SMCFanService::readModeBit(std::int64_t fanID) {
    auto mode = readNumber(fanKey(fanID, "Md"));
    if (!mode) {
        return std::nullopt;
    }
    return *mode > 0;
}

// Reads the mask, changes one bit and writes the whole back, so the other fans keep their modes;
// two callers at once could undo each other's change. False means that there is no usable mask and
// nothing was written. A refused write throws instead.
bool SMCFanService::updateForcedModeBits(std::int64_t fanID, bool enabled) {
    auto key = read(kForcedModeKey);
    auto current = key ? SMCBridge::decodeDouble(*key) : std::nullopt;
    if (!current) {
        return false;
    }
    std::uint16_t mask = maskFrom(*current);
    if (fanID >= 0 && fanID <= 15) {
        // Fan 2 has bit 4: enabling it turns a mask of 1 into 5, and disabling it turns 5 back
        // into 1.
        auto bit = static_cast<std::uint16_t>(1u << fanID);
        mask = enabled ? static_cast<std::uint16_t>(mask | bit)
                       : static_cast<std::uint16_t>(mask & ~bit);
    }
    auto bytes = SMCBridge::encodeDouble(mask, key->dataType);
    if (!bytes) {
        return false;
    }
    bridge_->writeKey(kForcedModeKey, key->dataType, *bytes);
    return true;
}

std::vector<FanLimits> SMCFanService::readFans() {
    std::int64_t count = fanCount();
    // An unreadable count has already become 2, so this is reached only when "FNum" really decodes
    // to less than one fan.
    if (count < 1) {
        throw SMCFanServiceError::missingFanCount();
    }
    auto mask = forcedModeBits();
    std::vector<FanLimits> fans;
    for (std::int64_t i = 0; i < count; ++i) {
        auto minimum = positive(readNumber(fanKey(i, "Mn")));
        auto current = positive(readNumber(fanKey(i, "Ac")));
        // An actual speed of 0 counts as missing, so a fan at rest is reported at its minimum
        // speed.
        if (!current) {
            current = minimum;
        }
        // Still missing here means that the minimum is missing too; this test comes first, so the
        // error then names the "Ac" key.
        if (!current) {
            throw SMCFanServiceError::missingFanKey(fanKey(i, "Ac"));
        }
        if (!minimum) {
            throw SMCFanServiceError::missingFanKey(fanKey(i, "Mn"));
        }
        auto maximum = positive(readNumber(fanKey(i, "Mx")));
        if (!maximum) {
            throw SMCFanServiceError::missingFanKey(fanKey(i, "Mx"));
        }
        auto target = positive(readNumber(fanKey(i, "Tg")));
        if (!target) {
            target = minimum;
        }
        // When the mask is readable it alone decides, and "Md" is not asked. A mask of 5 marks
        // fans 0 and 2 as manual. The limit of 15 comes before the shift, which would be undefined
        // for a large index.
        bool manual = mask ? (i <= 15 && ((*mask >> i) & 1u) != 0) : readModeBit(i).value_or(false);
        fans.push_back(FanLimits{i, *minimum, *maximum, *current, *target, manual});
    }
    return fans;
}

void SMCFanService::setManualMode(std::int64_t fanID, bool enabled) {
    // If writing the mask throws, the "Md" key is not tried as a second way.
    if (updateForcedModeBits(fanID, enabled)) {
        return;
    }
    const std::string key = fanKey(fanID, "Md");
    auto mode = read(key);
    if (!mode) {
        throw SMCFanServiceError::missingFanKey(key);
    }
    auto bytes = SMCBridge::encodeDouble(enabled ? 1.0 : 0.0, mode->dataType);
    if (!bytes) {
        throw SMCFanServiceError::unsupportedDataType(mode->dataType, key);
    }
    bridge_->writeKey(key, mode->dataType, *bytes);
}

void SMCFanService::setTargetRPM(std::int64_t fanID, double rpm) {
    const std::string minKey = fanKey(fanID, "Mn");
    const std::string maxKey = fanKey(fanID, "Mx");
    // The limits are read anew for each command and must both be positive, so without known limits
    // no target is written.
    auto minimum = positive(readNumber(minKey));
    if (!minimum) {
        throw SMCFanServiceError::missingFanKey(minKey);
    }
    auto maximum = positive(readNumber(maxKey));
    if (!maximum) {
        throw SMCFanServiceError::missingFanKey(maxKey);
    }
    // Written so that a target that is not a number fails here too.
    if (!(*minimum <= rpm && rpm <= *maximum)) {
        throw SMCFanServiceError::targetOutOfRange(fanID, rpm, *minimum, *maximum);
    }
    const std::string targetKey = fanKey(fanID, "Tg");
    // Read directly on the bridge, so a failure here surfaces as the bridge's own error and not as
    // a missing fan key.
    SMCKeyValue target = bridge_->readKey(targetKey);
    auto bytes = SMCBridge::encodeDouble(rpm, target.dataType);
    if (!bytes) {
        throw SMCFanServiceError::unsupportedDataType(target.dataType, targetKey);
    }
    // Cuts the encoded value to the size the key reported, with a size below 1 counting as 1. The
    // minimum also means that resize never lengthens the value.
    auto kept = std::min<std::size_t>(
        bytes->size(), static_cast<std::size_t>(std::max<std::int64_t>(1, target.dataSize)));
    bytes->resize(kept);
    bridge_->writeKey(targetKey, target.dataType, *bytes);
}

void SMCFanService::writeZeroIfPresent(const std::string& key) {
    // A read that fails is no sign that the key is absent (an absent key reads as one without a
    // type): the hand-back is then not done, and the failure says so.
    SMCKeyValue value = bridge_->readKey(key);
    auto bytes = SMCBridge::encodeDouble(0.0, value.dataType);
    // A key without a type has no encoding, which is how an absent key is passed over without an
    // error.
    if (!bytes) {
        return;
    }
    bridge_->writeKey(key, value.dataType, *bytes);
}

// Runs each step on its own, so that one failing key does not keep the remaining fans from being
// handed back. Only the first failure is kept, and it is thrown once everything has been tried.
void SMCFanService::resetAuto() {
    std::exception_ptr firstFailure;
    auto attempt = [&](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
    };
    attempt([&] { writeZeroIfPresent(kForcedModeKey); });
    // Stays at 2 when the count cannot be read, so the "Md" keys of fans 0 and 1 are still tried.
    std::int64_t count = kFanCountWhenUnknown;
    attempt([&] {
        // Does not use fanCount(), which would hide a failed read; here the failure has to be
        // recorded.
        const SMCKeyValue value = bridge_->readKey(kFanCountKey);
        count = fanCountFrom(SMCBridge::decodeDouble(value));
    });
    // A corrupt "FNum" must not keep the way back to automatic busy for hours:
    // indexes past the last one that can name a key have nothing to reset.
    count = std::min(count, kFanIndexesWithKeys);
    // With "FNum" at 200 the loop covers F0Md to F9Md and stops.
    for (std::int64_t i = 0; i < count; ++i) {
        attempt([&] { writeZeroIfPresent(fanKey(i, "Md")); });
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

}  // namespace ordax
