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
//
// The link to the machine gives up on a write the machine has not answered
// within its limit (5 s): the write fails as the real link's does
// (SMCBridgeError::kernelFailure with kIOReturnNotResponding), and the
// machine keeps it, to carry it out later or never. What it carries out is
// told to the late-write handler of the helper that gave up on it, from the
// simulation's step loop, never inside an access; a helper that died since
// is told nothing.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control_loop/SimulatedFans.hpp"
#include "platform/iokit/IOKit.hpp"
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
        // The link gives up on every write that takes a fan: the machine keeps it.
        bool givesUpOnTakingWrites = false;
    };

    // How long the link waits for the machine to answer a write.
    static constexpr double kLinkLimit = 5.0;

    // A write the link gave up on and the machine still holds.
    struct Kept {
        std::uint64_t id = 0;
        std::string key;
        std::int64_t fan = 0;
        std::optional<bool> manual;
        std::optional<double> target;
        Writer by = Writer::helper;
        // Whether the helper that gave up on it still runs, and is to be told when it lands.
        bool told = true;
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
            hold(key, Write{*fan, manual, std::nullopt}, manual);
        } else if (suffix == "Tg") {
            if (faults.refusesTakingFans) {
                throw Error("SMC write refused");
            }
            hold(key, Write{*fan, std::nullopt, *number}, true);
        } else {
            throw Error("SMC key not writable: " + key);
        }
    }

    std::int64_t keyCount() override { return 0; }
    std::string key(std::int64_t) override { throw Error("SMC key index out of range"); }

    void setLateWriteHandler(LateWriteHandler handler) override {
        lateWriteHandler_ = std::move(handler);
    }

    // Whose access comes next: what the link gives up on is kept as that writer's.
    void beginAccess(Writer by) { writer_ = by; }
    // The link gives up on the next write, whatever it writes; false when none came since.
    void giveUpOnNextWrite() { giveUpArmed_ = true; }
    bool disarmGiveUp() {
        const bool fired = !giveUpArmed_;
        giveUpArmed_ = false;
        return fired;
    }
    const std::vector<Kept>& kept() const { return kept_; }
    bool keepsWriteBy(Writer by) const {
        return std::any_of(kept_.begin(), kept_.end(),
                           [by](const Kept& each) { return each.by == by; });
    }
    // The machine carries out a write it kept (`id`; the oldest when 0): it reaches the fans
    // unanswered. The kept write, to tell its helper of; `changed`, whether a fan changed.
    std::optional<Kept> carryOut(std::uint64_t id, double now, bool& changed) {
        auto found = std::find_if(kept_.begin(), kept_.end(),
                                  [id](const Kept& each) { return id == 0 || each.id == id; });
        if (found == kept_.end()) {
            return std::nullopt;
        }
        Kept write = *found;
        kept_.erase(found);
        held_.push_back(Write{write.fan, write.manual, write.target});
        changed = land(std::nullopt, write.by, now);
        return write;
    }
    // Tells the helper's store of a kept write that was carried out: what the real link's
    // thread does once it learns of it.
    void tellLanded(const std::string& key) const {
        if (lateWriteHandler_) {
            lateWriteHandler_(key);
        }
    }
    bool tells() const { return static_cast<bool>(lateWriteHandler_); }
    // The helper died: its store learns nothing more; the machine still holds what it kept.
    void helperDied() {
        lateWriteHandler_ = nullptr;
        for (Kept& each : kept_) {
            each.told = false;
        }
    }
    // The machine keeps the writes still held in the access under way, as it does those of a
    // killed helper's access it has yet to carry out.
    void keepHeld(Writer by) {
        for (const Write& write : std::exchange(held_, {})) {
            kept_.push_back(
                Kept{++lastKept_, keyOf(write), write.fan, write.manual, write.target, by, false});
        }
    }

    // Whether the access under way wrote anything that has not landed.
    bool holdsWrites() const { return !held_.empty(); }
    // Lands the held writes on the fans: `heard`, when their answer reached Ordax; `by`, whose
    // writes they are. True when a fan changed.
    bool land(std::optional<double> heard, Writer by, double now) {
        bool changed = false;
        const std::vector<Write> landing = std::exchange(held_, {});
        if (std::any_of(landing.begin(), landing.end(),
                        [](const Write& write) { return write.manual == false; })) {
            ++fans_.handBacksLanded;
        }
        for (const Write& write : landing) {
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

    // The write is held for the simulation to land, unless the link gives up on it.
    void hold(const std::string& key, const Write& write, bool takesFan) {
        if (giveUpArmed_ || (takesFan && faults.givesUpOnTakingWrites)) {
            giveUpArmed_ = false;
            kept_.push_back(
                Kept{++lastKept_, key, write.fan, write.manual, write.target, writer_, true});
            throw SMCBridgeError::kernelFailure("write(" + key + ")",
                                                platform::kIOReturnNotResponding);
        }
        held_.push_back(write);
    }
    static std::string keyOf(const Write& write) {
        return "F" + std::to_string(write.fan) + (write.manual ? "Md" : "Tg");
    }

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
    std::vector<Kept> kept_;
    std::uint64_t lastKept_ = 0;
    Writer writer_ = Writer::helper;
    bool giveUpArmed_ = false;
    LateWriteHandler lateWriteHandler_;
};

}  // namespace ordax::test
