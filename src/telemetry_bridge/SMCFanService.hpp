#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/Error.hpp"
#include "shared/FanLimits.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"

namespace ordax {

// The fan service's own failures, with their fixed texts.
class SMCFanServiceError : public Error {
  public:
    enum class Kind { unsupportedDataType, missingFanKey, targetOutOfRange, missingFanCount };

    // "Unsupported SMC data type <type> for key <key>"
    static SMCFanServiceError unsupportedDataType(const std::string& type, const std::string& key);
    // "SMC fan key unavailable: <key>"
    static SMCFanServiceError missingFanKey(const std::string& key);
    // "Fan <id> RPM <rpm> out of range [<min>, <max>]"
    static SMCFanServiceError targetOutOfRange(std::int64_t fanID, double requestedRPM, double min,
                                               double max);
    // "Unable to determine SMC fan count"
    static SMCFanServiceError missingFanCount();

    Kind kind() const { return kind_; }

  private:
    SMCFanServiceError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
    Kind kind_;
};

// Reads and commands the fans through their SMC keys: "FNum", the forced-mode
// mask "FS! " where the machine has it, and per fan F<i>Ac, Mn, Mx, Tg, Md.
// Keeps no state; every operation reads the keys afresh. Not serialised: its
// callers serialise their own use.
class SMCFanService {
  public:
    explicit SMCFanService(std::shared_ptr<SMCKeyValueAccess> bridge);

    std::vector<FanLimits> readFans();
    void setManualMode(std::int64_t fanID, bool enabled);
    // Within the fan's limits; does not switch the fan to manual.
    void setTargetRPM(std::int64_t fanID, double rpm);
    // Every fan back to the system. Tries every key and passes over keys the
    // machine does not have, but a key that cannot be read or a write the SMC
    // refuses is reported (the first failure, after all keys were tried): fans
    // are never claimed to be automatic when they may not be.
    void resetAuto();
    // The number of fans the operations above assume: "FNum" rounded, halves
    // away from zero, at least 0; 2 when it cannot be read.
    std::int64_t fanCount();

    const std::shared_ptr<SMCKeyValueAccess>& bridge() const { return bridge_; }

  private:
    std::optional<SMCKeyValue> read(const std::string& key);
    std::optional<double> readNumber(const std::string& key);
    static std::int64_t fanCountFrom(std::optional<double> count);
    std::optional<std::uint16_t> forcedModeBits();
    std::optional<bool> readModeBit(std::int64_t fanID);
    bool updateForcedModeBits(std::int64_t fanID, bool enabled);
    // Writes 0 to the key in its own type when it exists; a failed read or a
    // refused write throws.
    void writeZeroIfPresent(const std::string& key);

    std::shared_ptr<SMCKeyValueAccess> bridge_;
};

}  // namespace ordax
