#pragma once

// The machine's SMC as the helper's fan service reaches it, in memory: "FNum"
// and, per fan, Ac, Mn, Mx, Tg and Md over two fans, and the forced-mode mask
// "FS! " (a ui16, one bit a fan), as the machine has it: the fan service then
// writes a fan's mode as the whole mask it
// read, with the bit of every fan manual at that moment, and a write of it
// that lands late sets every bit it carried, other fans' included. A fan's
// Md and its bit are one state here (the machine runs a fan manual when
// either says so, and a reset clears both). It fails as the
// real machine and its link do: an access can fail, a write can be refused,
// and the link gives up on a write the machine has not answered within its
// limit (5 s), failing as the real link's does (SMCBridgeError::kernelFailure
// with kIOReturnNotResponding) while the machine keeps the write, to carry it
// out later or never. A write the machine carries out is told to the store's
// late-write handler from outside any access; a helper that died since is
// told nothing.
//
// It serves two kinds of test:
//  - the fault simulation, on one thread (over the simulation's fans): an
//    access cannot stall inside the SMC there, so the writes of an access are
//    held here until the simulation lands them (at once, when the stall it
//    chose ends, or never when the helper dies first), and the simulation says
//    when the link gives up and when the machine carries a kept write out.
//    Reads within the same access see its own held writes; no other access
//    runs meanwhile, as the helper's fan lock keeps it out;
//  - the real helper serving real connections on real threads (over fans of
//    its own): each write lands as it is made, and an access can be held
//    inside the machine until the test lets it go, as a machine busy with a
//    write does, and then end as the link gives up on it. The helper's fan
//    lock keeps every other access waiting behind the held one. The writes
//    that take a fan are noted in the order they reach the fans.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

enum class StallIn { anyAccess, read, write, reset };

inline const char* describe(StallIn in) {
    switch (in) {
        case StallIn::anyAccess:
            return "fan access";
        case StallIn::read:
            return "read";
        case StallIn::write:
            return "write";
        case StallIn::reset:
            return "reset";
    }
    return "?";
}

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
        // The link gives up at once on every write that takes a fan: the machine keeps it.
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
        // For a write of the forced-mode mask: the whole mask it carries (`fan` is the fan whose
        // bit it changed, `manual` that bit).
        std::optional<std::uint16_t> mask;
    };

    // For real threads: fans of its own, each write landing as it is made.
    SimulatedSMC() : own_(std::make_unique<SimulatedFans>()), fans_(*own_), landsAtOnce_(true) {}
    // For the simulation: its fans, each write held until the simulation lands it.
    explicit SimulatedSMC(SimulatedFans& fans) : fans_(fans) {}

    // Set by the simulation's one thread; a test on real threads uses the setters below.
    Faults faults;

    SMCKeyValue readKey(const std::string& key) override {
        std::unique_lock lock(mutex_);
        // Only a read of the fans reads a fan's minimum; a write reads the count and the target.
        holdIfArmed(key.size() == 4 && key.substr(2) == "Mn" ? StallIn::read : StallIn::anyAccess,
                    lock);
        if (faults.everyAccessFails) {
            throw Error("SMC access failed");
        }
        if (key == "FNum") {
            return value(key, "ui8 ", static_cast<double>(fans_.fans.size()));
        }
        if (key == kMaskKey) {
            return value(key, "ui16", heldMask());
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
        std::function<void()> cut;
        {
            std::unique_lock lock(mutex_);
            const auto number = SMCBridge::decodeDouble(
                SMCKeyValue{key, dataType, static_cast<std::int64_t>(bytes.size()), bytes});
            const std::optional<std::string> taken =
                key == kMaskKey ? writeMask(number, lock) : writeFanKey(key, number, lock);
            if (landsAtOnce_) {
                landHeld(std::nullopt, Writer::helper, 0);
                if (taken) {
                    takingWrites_.push_back(*taken);
                    cut = std::exchange(cutAfterTakingWrite_, nullptr);
                }
            }
        }
        // The helper's process ends as it carried the write out: its connections with it.
        if (cut) {
            cut();
        }
    }

    std::int64_t keyCount() override { return 0; }
    std::string key(std::int64_t) override { throw Error("SMC key index out of range"); }

    void setLateWriteHandler(LateWriteHandler handler) override {
        std::lock_guard lock(mutex_);
        lateWriteHandler_ = std::move(handler);
    }

    // ------------------------------------------------------------ on real threads

    // The next access of this kind is held inside the machine until release(); with `givesUp`,
    // a held write then fails as the link gives up on it, and the machine keeps it.
    void stallNext(StallIn in, bool givesUp = false) {
        std::lock_guard lock(mutex_);
        armed_ = in;
        armedGivesUp_ = givesUp;
    }
    void release() {
        std::lock_guard lock(mutex_);
        armed_.reset();
        held_ = false;
        changed_.notify_all();
    }
    void refuseTakingFans(bool refuse) {
        std::lock_guard lock(mutex_);
        faults.refusesTakingFans = refuse;
    }
    void refuseHandBacks(bool refuse) {
        std::lock_guard lock(mutex_);
        faults.refusesHandBacks = refuse;
    }
    void giveUpOnTakingWrites(bool giveUp) {
        std::lock_guard lock(mutex_);
        faults.givesUpOnTakingWrites = giveUp;
    }
    // The link gives up on each of the next `count` writes, whatever they write: several writes of
    // one access (a reset's) can be kept.
    void giveUpOnNextWrites(int count) {
        std::lock_guard lock(mutex_);
        moreGiveUps_ = count;
    }
    // The link gives up on each of the next `count` writes with no number to tell its landing by,
    // as it does when it cannot keep a write for its late answer: its owner is never told of it.
    void giveUpWithoutNumberOnNextWrites(int count) {
        std::lock_guard lock(mutex_);
        numberlessGiveUps_ = count;
    }
    // Another program writes a fan's mode on the machine itself.
    void anotherProgramSetsManual(std::int64_t fan, bool manual) {
        std::lock_guard lock(mutex_);
        fans_.setManual(fan, manual, std::nullopt, 0, Writer::otherProgram);
    }
    bool fanIsManual(std::int64_t fan) const {
        std::lock_guard lock(mutex_);
        return fans_.fans.at(static_cast<std::size_t>(fan)).manual;
    }
    // The machine carries out the oldest write it kept; the store's owner is told, on the
    // caller's thread.
    void carryOutKept() {
        std::optional<Kept> kept;
        {
            std::lock_guard lock(mutex_);
            bool changed = false;
            kept = carryOutLocked(0, 0, changed);
            if (!kept) {
                return;
            }
            if (kept->manual.value_or(false) || kept->target) {
                takingWrites_.push_back("fan " + std::to_string(kept->fan) +
                                        (kept->manual ? " manual" : " target"));
            }
        }
        tellLanded(kept->id);
    }
    // The next write that takes a fan is carried out, then `cut` runs on the helper's thread
    // before the helper answers it.
    void cutAfterNextTakingWrite(std::function<void()> cut) {
        std::lock_guard lock(mutex_);
        cutAfterTakingWrite_ = std::move(cut);
    }
    std::vector<std::string> takingWrites() const {
        std::lock_guard lock(mutex_);
        return takingWrites_;
    }

    // ------------------------------------------------------------ the simulation's hand

    // Whose access comes next: what the link gives up on is kept as that writer's. `takes`: the
    // fan it asks to take, which its mask write, landing in its turn, holds for it even when
    // another writer held it manual.
    void beginAccess(Writer by, std::optional<std::int64_t> takes = std::nullopt) {
        std::lock_guard lock(mutex_);
        writer_ = by;
        takes_ = takes;
    }
    // The link gives up on the next write, whatever it writes; false when none came since.
    void giveUpOnNextWrite() {
        std::lock_guard lock(mutex_);
        giveUpArmed_ = true;
    }
    bool disarmGiveUp() {
        std::lock_guard lock(mutex_);
        moreGiveUps_ = 0;
        return !std::exchange(giveUpArmed_, false);
    }
    // The identity of the last write the link gave up on (0 before the first).
    std::uint64_t lastKeptId() const {
        std::lock_guard lock(mutex_);
        return lastKept_;
    }
    std::vector<Kept> kept() const {
        std::lock_guard lock(mutex_);
        return kept_;
    }
    // How many kept writes the machine carried out late.
    int keptCarriedOut() const {
        std::lock_guard lock(mutex_);
        return keptCarriedOut_;
    }
    // How many writes the link gave up on, or a killed helper left to the machine, other than
    // Ordax's writes that take a fan (their client counts those as writes whose fate went unseen).
    int keptButOrdaxsTakingWrites() const {
        std::lock_guard lock(mutex_);
        return keptButOrdaxsTakingWrites_;
    }
    bool keepsWriteBy(Writer by) const {
        std::lock_guard lock(mutex_);
        return std::any_of(kept_.begin(), kept_.end(),
                           [by](const Kept& each) { return each.by == by; });
    }
    // The machine carries out a write it kept (`id`; the oldest when 0): it reaches the fans
    // unanswered. The kept write, to tell its helper of; `changed`, whether a fan changed.
    std::optional<Kept> carryOut(std::uint64_t id, double now, bool& changed) {
        std::lock_guard lock(mutex_);
        return carryOutLocked(id, now, changed);
    }
    // Tells the store's owner of a kept write that was carried out: what the real link's thread
    // does once it learns of it. Never from inside an access: the owner may call the store.
    void tellLanded(std::uint64_t write) const {
        LateWriteHandler tell;
        {
            std::lock_guard lock(mutex_);
            tell = lateWriteHandler_;
        }
        if (tell) {
            tell(write);
        }
    }
    bool tells() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(lateWriteHandler_);
    }
    // The helper died: its store learns nothing more; the machine still holds what it kept.
    void helperDied() {
        std::lock_guard lock(mutex_);
        lateWriteHandler_ = nullptr;
        for (Kept& each : kept_) {
            each.told = false;
        }
    }
    // The machine keeps the writes still held in the access under way, as it does those of a
    // killed helper's access it has yet to carry out.
    void keepHeld(Writer by) {
        std::lock_guard lock(mutex_);
        for (const Write& write : std::exchange(writes_, {})) {
            kept_.push_back(Kept{++lastKept_, keyOf(write), write.fan, write.manual, write.target,
                                 by, false, write.mask});
            countKept(kept_.back());
        }
    }
    // Whether the access under way wrote anything that has not landed.
    bool holdsWrites() const {
        std::lock_guard lock(mutex_);
        return !writes_.empty();
    }
    // Lands the held writes on the fans: `heard`, when their answer reached Ordax; `by`, whose
    // writes they are. True when a fan changed.
    bool land(std::optional<double> heard, Writer by, double now) {
        std::lock_guard lock(mutex_);
        return landHeld(heard, by, now);
    }
    // The helper died before the held writes reached the fans.
    void drop() {
        std::lock_guard lock(mutex_);
        writes_.clear();
    }

  private:
    struct Write {
        std::int64_t fan;
        std::optional<bool> manual;
        std::optional<double> target;
        std::optional<std::uint16_t> mask;
        // A mask write landing in its turn: `fan` is the one its access takes, and becomes the
        // writer's even when another writer held it manual.
        bool claims = false;
    };

    static constexpr const char* kMaskKey = "FS! ";

    static bool bitOf(std::uint16_t mask, std::size_t fan) {
        return fan < 16 && ((mask >> fan) & 1u) != 0;
    }
    // The mask as the fans and the access's own held writes make it.
    std::uint16_t heldMask() const {
        std::uint16_t mask = 0;
        for (std::size_t i = 0; i < fans_.fans.size() && i < 16; ++i) {
            if (heldManual(static_cast<std::int64_t>(i)).value_or(fans_.fans[i].manual)) {
                mask = static_cast<std::uint16_t>(mask | (1u << i));
            }
        }
        return mask;
    }
    // A write of a fan's mode or target: held, refused or given up on. What it takes, if it takes
    // a fan.
    std::optional<std::string> writeFanKey(const std::string& key, std::optional<double> number,
                                           std::unique_lock<std::mutex>& lock) {
        const auto [fan, suffix] = fanKey(key);
        const bool takes = (suffix == "Md" && number && *number > 0) || suffix == "Tg";
        if (holdIfArmed(takes ? StallIn::write : StallIn::reset, lock)) {
            giveUpArmed_ = true;
        }
        if (faults.everyAccessFails) {
            throw Error("SMC access failed");
        }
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
            hold(key, Write{*fan, manual, std::nullopt, std::nullopt, false}, manual);
        } else if (suffix == "Tg") {
            if (faults.refusesTakingFans) {
                throw Error("SMC write refused");
            }
            hold(key, Write{*fan, std::nullopt, *number, std::nullopt, false}, true);
        } else {
            throw Error("SMC key not writable: " + key);
        }
        if (!takes) {
            return std::nullopt;
        }
        return "fan " + std::to_string(*fan) + (suffix == "Md" ? " manual" : " target");
    }
    // A write of the whole mask: held, refused or given up on as a mode write of the fan whose
    // bit it changes (the one the access takes, when it sets that fan's bit). What it takes, if
    // it takes a fan.
    std::optional<std::string> writeMask(std::optional<double> number,
                                         std::unique_lock<std::mutex>& lock) {
        if (!number || *number < 0 || *number > 65535) {
            throw Error("SMC key not writable: " + std::string(kMaskKey));
        }
        const auto mask = static_cast<std::uint16_t>(*number);
        const std::uint16_t current = heldMask();
        const auto sets = static_cast<std::uint16_t>(mask & ~current);
        const auto clears = static_cast<std::uint16_t>(current & ~mask);
        std::int64_t fan = 0;
        if (takes_ && bitOf(mask, static_cast<std::size_t>(*takes_))) {
            fan = *takes_;
        } else if (const std::uint16_t changed = sets | clears; changed != 0) {
            while (!bitOf(changed, static_cast<std::size_t>(fan))) {
                ++fan;
            }
        } else if (landsAtOnce_ && mask != 0) {
            // On real threads nobody names the fan an access takes. A write that changes no bit
            // but carries some takes a fan already manual (the helper hands back only fans that
            // read manual); with one fan manual, as in the tests on real threads, it is that one.
            while (!bitOf(mask, static_cast<std::size_t>(fan))) {
                ++fan;
            }
        }
        const bool takes = sets != 0 || (takes_ && fan == *takes_) ||
                           (landsAtOnce_ && sets == 0 && clears == 0 && mask != 0);
        if (holdIfArmed(takes ? StallIn::write : StallIn::reset, lock)) {
            giveUpArmed_ = true;
        }
        if (faults.everyAccessFails) {
            throw Error("SMC access failed");
        }
        const std::size_t last = fans_.fans.size() - 1;
        if (takes && faults.refusesTakingFans) {
            throw Error("SMC write refused");
        }
        if (clears != 0 && faults.refusesHandBacks &&
            (!faults.handBackFailsHalfWay || bitOf(clears, last))) {
            throw Error("SMC reset refused");
        }
        const bool claims = takes_ && fan == *takes_;
        hold(kMaskKey,
             Write{fan, bitOf(mask, static_cast<std::size_t>(fan)), std::nullopt, mask, claims},
             takes);
        if (!takes) {
            return std::nullopt;
        }
        return "fan " + std::to_string(fan) + " manual";
    }

    // Whether the held access is to end as the link gives up.
    bool holdIfArmed(StallIn kind, std::unique_lock<std::mutex>& lock) {
        if (!armed_ || (*armed_ != StallIn::anyAccess && *armed_ != kind)) {
            return false;
        }
        armed_.reset();
        const bool givesUp = std::exchange(armedGivesUp_, false);
        held_ = true;
        changed_.wait(lock, [&] { return !held_; });
        return givesUp;
    }
    // The write is held until it lands, unless the link gives up on it.
    void hold(const std::string& key, const Write& write, bool takesFan) {
        if (numberlessGiveUps_ > 0) {
            --numberlessGiveUps_;
            kept_.push_back(Kept{++lastKept_, key, write.fan, write.manual, write.target, writer_,
                                 false, write.mask});
            countKept(kept_.back());
            throw SMCBridgeError::unansweredWrite(key, 0);
        }
        if (giveUpArmed_ || moreGiveUps_ > 0 || (takesFan && faults.givesUpOnTakingWrites)) {
            if (!std::exchange(giveUpArmed_, false) && moreGiveUps_ > 0) {
                --moreGiveUps_;
            }
            kept_.push_back(Kept{++lastKept_, key, write.fan, write.manual, write.target, writer_,
                                 true, write.mask});
            countKept(kept_.back());
            throw SMCBridgeError::unansweredWrite(key, lastKept_);
        }
        writes_.push_back(write);
    }
    bool landHeld(std::optional<double> heard, Writer by, double now) {
        bool changed = false;
        const std::vector<Write> landing = std::exchange(writes_, {});
        if (std::any_of(landing.begin(), landing.end(), [this](const Write& write) {
                return write.manual == false || (write.mask && clearsABit(*write.mask));
            })) {
            ++fans_.handBacksLanded;
        }
        for (const Write& write : landing) {
            if (write.mask) {
                changed = landMask(write, heard, by, now) || changed;
                continue;
            }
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
    void countKept(const Kept& write) {
        const bool ordaxTakes = write.by == Writer::ordax && (write.manual == true || write.target);
        keptButOrdaxsTakingWrites_ += ordaxTakes ? 0 : 1;
    }
    bool clearsABit(std::uint16_t mask) const {
        for (std::size_t i = 0; i < fans_.fans.size(); ++i) {
            if (fans_.fans[i].manual && !bitOf(mask, i)) {
                return true;
            }
        }
        return false;
    }
    // Every bit of the mask lands: a fan it sets that runs manual stays whoever's it was (but the
    // fan its access takes, in its turn), one it sets that runs automatic becomes the writer's,
    // and one it clears goes back to the system.
    bool landMask(const Write& write, std::optional<double> heard, Writer by, double now) {
        bool changed = false;
        for (std::size_t i = 0; i < fans_.fans.size(); ++i) {
            const SimulatedFans::Fan& fan = fans_.fans[i];
            const bool manual = bitOf(*write.mask, i);
            const bool own = static_cast<std::int64_t>(i) == write.fan;
            const bool claimed = manual && fan.manual && own && fan.heldBy != by &&
                                 (write.claims || !fan.heldByAnother());
            if (fan.manual != manual || claimed) {
                changed = true;
                fans_.ordaxTookAnothersFan +=
                    claimed && by == Writer::ordax && fan.heldByAnother() ? 1 : 0;
                fans_.setManual(static_cast<std::int64_t>(i), manual, heard, now, by);
            }
        }
        return changed;
    }
    std::optional<Kept> carryOutLocked(std::uint64_t id, double now, bool& changed) {
        auto found = std::find_if(kept_.begin(), kept_.end(),
                                  [id](const Kept& each) { return id == 0 || each.id == id; });
        if (found == kept_.end()) {
            return std::nullopt;
        }
        Kept write = *found;
        kept_.erase(found);
        ++keptCarriedOut_;
        // Manual mode written on a fan another writer holds manual changes nothing on the
        // machine: the fan stays that writer's, whoever wrote last.
        SimulatedFans::Fan& fan = *fans_.fan(write.fan);
        if (!write.mask && write.manual == true && fan.heldByAnother()) {
            return write;
        }
        writes_.push_back(Write{write.fan, write.manual, write.target, write.mask, false});
        // What the machine carries out late lands for that write's sake, whatever it was for.
        const ResetCause cause = std::exchange(fans_.resetCause, ResetCause::lateWrite);
        changed = landHeld(std::nullopt, write.by, now);
        fans_.resetCause = cause;
        return write;
    }
    static std::string keyOf(const Write& write) {
        if (write.mask) {
            return kMaskKey;
        }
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
        for (const Write& write : writes_) {
            if (write.mask) {
                found = bitOf(*write.mask, static_cast<std::size_t>(fan));
            } else if (write.fan == fan && write.manual) {
                found = write.manual;
            }
        }
        return found;
    }
    std::optional<double> heldTarget(std::int64_t fan) const {
        std::optional<double> found;
        for (const Write& write : writes_) {
            if (write.fan == fan && write.target) {
                found = write.target;
            }
        }
        return found;
    }

    const std::unique_ptr<SimulatedFans> own_;
    SimulatedFans& fans_;
    const bool landsAtOnce_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // The writes of the access under way that have not landed.
    std::vector<Write> writes_;
    std::vector<Kept> kept_;
    std::uint64_t lastKept_ = 0;
    int keptButOrdaxsTakingWrites_ = 0;
    int keptCarriedOut_ = 0;
    Writer writer_ = Writer::helper;
    std::optional<std::int64_t> takes_;
    bool giveUpArmed_ = false;
    int moreGiveUps_ = 0;
    int numberlessGiveUps_ = 0;
    LateWriteHandler lateWriteHandler_;
    // An access to hold inside the machine (real threads), and whether one is held.
    std::optional<StallIn> armed_;
    bool armedGivesUp_ = false;
    bool held_ = false;
    std::vector<std::string> takingWrites_;
    std::function<void()> cutAfterTakingWrite_;
};

}  // namespace ordax::test
