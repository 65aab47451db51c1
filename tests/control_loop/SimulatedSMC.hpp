#pragma once

// The machine's SMC as the helper's fan service reaches it, over the
// simulation's fans: "FNum" and, per fan, Ac, Mn, Mx, Tg and Md. It has no
// forced-mode mask, so a hand-back goes fan by fan and can stop half-way.
//
// The simulation runs on one thread, so an access cannot stall inside the
// SMC: the writes of an access are held here until the simulation lands them
// (at once, or when the stall it chose ends, or never when the helper dies
// first). Reads within the same access see its own held writes; no other
// access runs meanwhile, as the helper's fan lock keeps it out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control_loop/SimulatedFans.hpp"
#include "shared/Error.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"

namespace ordax::test {

class SimulatedSMC final : public SMCKeyValueAccess {
  public:
    struct Faults {
        // Every read and write fails.
        bool everyAccessFails = false;
        // Writes that take a fan (Md 1, a target) are refused.
        bool refusesTakingFans = false;
        // Writes that give a fan back (Md 0) are refused: for every fan, or only for the last
        // one, so that a hand-back gives back what it can and reports the failure.
        bool refusesHandBacks = false;
        bool handBackFailsHalfWay = false;
        // The fans' readings (Ac, Mn, Mx, Tg) cannot be read.
        bool readingsGone = false;
    };

    explicit SimulatedSMC(SimulatedFans& fans) : fans_(fans) {}

    Faults faults;

    SMCKeyValue readKey(const std::string& key) override {
        if (faults.everyAccessFails) {
            throw Error("SMC access failed");
        }
        if (key == "FNum") {
            return value(key, "ui8 ", static_cast<double>(fans_.fans.size()));
        }
        const auto [fan, suffix] = fanKey(key);
        const SimulatedFans::Fan* found = fan ? fans_.fan(*fan) : nullptr;
        if (!found) {
            return SMCKeyValue{key, "", 0, {}};  // a key the machine does not have
        }
        if (suffix == "Md") {
            return value(key, "ui8 ", heldManual(*fan).value_or(found->manual) ? 1 : 0);
        }
        if (faults.readingsGone || fans_.readingsVanish) {
            throw Error("SMC read failed");
        }
        const double target = heldTarget(*fan).value_or(found->target);
        const bool manual = heldManual(*fan).value_or(found->manual);
        if (suffix == "Ac" || suffix == "Tg") {
            return value(key, "flt ", manual ? target : 2000);
        }
        if (suffix == "Mn") {
            return value(key, "flt ", 1200);
        }
        if (suffix == "Mx") {
            return value(key, "flt ", 6000);
        }
        return SMCKeyValue{key, "", 0, {}};
    }

    void writeKey(const std::string& key, const std::string& dataType,
                  const std::vector<std::uint8_t>& bytes) override {
        if (faults.everyAccessFails) {
            throw Error("SMC access failed");
        }
        const auto [fan, suffix] = fanKey(key);
        const auto number = SMCBridge::decodeDouble(
            SMCKeyValue{key, dataType, static_cast<std::int64_t>(bytes.size()), bytes});
        if (!fan || !number || !fans_.fan(*fan)) {
            throw Error("SMC key not writable: " + key);
        }
        if (suffix == "Md") {
            const bool manual = *number > 0;
            const bool lastFan = *fan + 1 == static_cast<std::int64_t>(fans_.fans.size());
            if (manual && faults.refusesTakingFans) {
                throw Error("SMC write refused");
            }
            if (!manual && faults.refusesHandBacks && (!faults.handBackFailsHalfWay || lastFan)) {
                throw Error("SMC reset refused");
            }
            held_.push_back(Write{*fan, manual, std::nullopt});
        } else if (suffix == "Tg") {
            if (faults.refusesTakingFans) {
                throw Error("SMC write refused");
            }
            held_.push_back(Write{*fan, std::nullopt, *number});
        } else {
            throw Error("SMC key not writable: " + key);
        }
    }

    std::int64_t keyCount() override { return 0; }
    std::string key(std::int64_t) override { throw Error("SMC key index out of range"); }

    // Whether the access under way wrote anything that has not landed.
    bool holdsWrites() const { return !held_.empty(); }
    // Lands the held writes on the fans: `heard`, when their answer reached Ordax; `by`, whose
    // writes they are. True when a fan changed.
    bool land(std::optional<double> heard, Writer by, double now) {
        bool changed = false;
        for (const Write& write : std::exchange(held_, {})) {
            SimulatedFans::Fan& fan = *fans_.fan(write.fan);
            if (write.manual) {
                changed =
                    changed || fan.manual != *write.manual || (*write.manual && fan.heldBy != by);
                fans_.setManual(write.fan, *write.manual, heard, now, by);
            }
            if (write.target) {
                changed = changed || (fan.manual && fan.target != *write.target);
                fans_.setTarget(write.fan, *write.target, by);
            }
        }
        return changed;
    }
    // The helper died before the held writes reached the fans.
    void drop() { held_.clear(); }

  private:
    struct Write {
        std::int64_t fan;
        std::optional<bool> manual;
        std::optional<double> target;
    };

    static SMCKeyValue value(const std::string& key, const std::string& type, double number) {
        auto bytes = SMCBridge::encodeDouble(number, type);
        return SMCKeyValue{key, type, static_cast<std::int64_t>(bytes->size()), *bytes};
    }
    // "F<i><suffix>" as its fan and suffix.
    static std::pair<std::optional<std::int64_t>, std::string> fanKey(const std::string& key) {
        if (key.size() != 4 || key[0] != 'F' || key[1] < '0' || key[1] > '9') {
            return {std::nullopt, ""};
        }
        return {key[1] - '0', key.substr(2)};
    }
    std::optional<bool> heldManual(std::int64_t fan) const {
        std::optional<bool> found;
        for (const Write& write : held_) {
            if (write.fan == fan && write.manual) {
                found = write.manual;
            }
        }
        return found;
    }
    std::optional<double> heldTarget(std::int64_t fan) const {
        std::optional<double> found;
        for (const Write& write : held_) {
            if (write.fan == fan && write.target) {
                found = write.target;
            }
        }
        return found;
    }

    SimulatedFans& fans_;
    std::vector<Write> held_;
};

}  // namespace ordax::test
