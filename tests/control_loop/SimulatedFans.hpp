#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/FanLimits.hpp"

namespace ordax::test {

// Who writes the fans: Ordax (through the helper or its local side),
// another program that writes the machine directly, another client of the
// helper, or the helper on its own (start-up, a connection's end, the
// watchdog).
enum class Writer { ordax, otherProgram, otherClient, helper };

// Why a write that lands now lands, as far as a reset of another writer's fan goes: for a reason
// of its writer's own (a command, a stop, a connection's end, a start-up, a silence, a fallback, a
// writer letting go of its own fan), or because a write whose fate went unseen may land: the
// helper's hand-back for the writes its link gave up on (its watch, its last look, a told
// landing), the machine carrying out a write it kept (a kept hand-back among them), or a hand-back
// of Ordax's made for a write of its own it doubts.
enum class ResetCause { ownReason, helperLateWrite, machineCarriesOut, ordaxDoubt };

// A fan another writer held that was reset for a late write's sake: which, when (for a hand-back
// of Ordax's, when it went out), why, and whose: the kept write the machine carried out, or the
// run of the helper whose hand-back it was.
struct LateReset {
    std::size_t fan = 0;
    double at = 0;
    ResetCause cause = ResetCause::ownReason;
    std::uint64_t kept = 0;
    int helperRun = 0;
};

// Two fans; every writer acts on them (the helper through its SMC). What holds a fan is kept beside
// it, so that what Ordax reports can be compared with the fans themselves.
class SimulatedFans {
  public:
    struct Fan {
        bool manual = false;
        double target = 2000;
        // Whose write holds it manual: Ordax's (this run's, or one a killed
        // run left), or another program's or client's.
        Writer heldBy = Writer::helper;
        // The kept write the machine carried out that made it manual, while nothing changed it
        // since (0: none).
        std::uint64_t setByKept = 0;
        bool heldByOrdax() const { return manual && heldBy == Writer::ordax; }
        bool heldByAnother() const {
            return manual && (heldBy == Writer::otherProgram || heldBy == Writer::otherClient);
        }
    };

    std::vector<Fan> fans{2};
    bool readingsVanish = false;
    // Whether the mode leaves the fans to the system (the simulation's word).
    std::function<bool()> modeLeavesFansToSystem;
    // A command to Ordax is under way: what it hands back is counted apart.
    bool ordaxInCommand = false;
    // Whether a write of Ordax's is still on its way through the helper.
    std::function<bool()> ordaxWritePending;
    // The writes and resets of Ordax's that reached the fans while the mode
    // left them to the system, and those of them Ordax had no business
    // making, with their times.
    int ordaxReachedWhileLeft = 0;
    std::vector<std::string> ordaxStrayed;
    // Hand-backs of commands that reset a fan another writer held.
    int commandsResetAnothers = 0;
    // Why what lands now lands: set around each landing by whoever lands it, with the kept write
    // the machine carries out, the helper's run, or when Ordax's hand-back went out.
    ResetCause resetCause = ResetCause::ownReason;
    std::uint64_t resetKept = 0;
    int resetHelperRun = 0;
    std::optional<double> resetSentAt;
    // Whether a hand-back of Ordax's going out now is made only because a write of its own whose
    // fate went unseen may land (the simulation's word; judged as it goes out).
    std::function<bool()> ordaxHandsBackForItsDoubt;
    // For each fan, how often a write that landed for a late write's sake turned it from another
    // writer's manual to automatic.
    std::vector<int> anothersLateResets = std::vector<int>(2, 0);
    // Each of those resets, in the order they landed.
    std::vector<LateReset> lateResets;
    // When Ordax last had an answered read of the fans.
    std::optional<double> lastReadAnswered;
    // Writes of Ordax's that landed in their turn on a fan another writer held, and took it.
    int ordaxTookAnothersFan = 0;
    // Every hand-back that reached the fans, whoever made it: what a write the machine kept may
    // land after.
    std::uint64_t handBacksLanded = 0;
    // Hand-backs of Ordax's made by its local side, and when the last was.
    int localHandBacks = 0;
    std::optional<double> lastLocalHandBack;

    std::vector<FanLimits> read() const {
        std::vector<FanLimits> found;
        if (readingsVanish) {
            return found;
        }
        for (std::size_t i = 0; i < fans.size(); ++i) {
            const double target = fans[i].manual ? fans[i].target : 2000;
            found.push_back(FanLimits{static_cast<std::int64_t>(i), 1200, 6000, target, target,
                                      fans[i].manual});
        }
        return found;
    }
    Fan* fan(std::int64_t id) {
        return id >= 0 && static_cast<std::size_t>(id) < fans.size()
                   ? &fans[static_cast<std::size_t>(id)]
                   : nullptr;
    }
    bool allAutomatic() const {
        return std::none_of(fans.begin(), fans.end(), [](const Fan& f) { return f.manual; });
    }
    bool allManual() const {
        return std::all_of(fans.begin(), fans.end(), [](const Fan& f) { return f.manual; });
    }
    bool ordaxHolds() const {
        return std::any_of(fans.begin(), fans.end(), [](const Fan& f) { return f.heldByOrdax(); });
    }
    bool anotherHolds() const {
        return std::any_of(fans.begin(), fans.end(),
                           [](const Fan& f) { return f.heldByAnother(); });
    }
    // Every fan automatic but those another program or client holds.
    bool automaticButAnothers() const {
        return std::all_of(fans.begin(), fans.end(),
                           [](const Fan& f) { return !f.manual || f.heldByAnother(); });
    }
    // Whether a write or reset of Ordax's may reach the fans: a write of
    // Ordax's holds one, or a hand-back of Ordax's is owed. One is owed from
    // a write of Ordax's going out (or a killed run's), a hand-back Ordax
    // asks for, or a command that hands the fans back, until Ordax hears a
    // reset of its own land that went out after it, with no write of its own
    // still on its way, whatever else reset the fans meanwhile.
    //
    // Ordax's own doubt counts too: while a write of its own whose fate it could not see may
    // still land, Ordax cannot tell it from another writer's, and what it hands back then is its
    // business, whatever the fans' truth.
    bool ordaxMayReach() const {
        return ordaxHolds() || ordaxOwes_ || (ordaxInDoubt && ordaxInDoubt());
    }
    std::function<bool()> ordaxInDoubt;
    void ordaxSendsWrite() { owe(); }
    void ordaxHandsBack() { owe(); }
    // Counts what made a hand-back owed: a reset pays only what came before it.
    std::uint64_t ordaxDebts() const { return ordaxDebts_; }
    // Whether a write or reset of Ordax's going out now is Ordax's business:
    // the mode drives the fans, or something of Ordax's may reach them.
    bool ordaxMayTouch() const {
        const bool left = modeLeavesFansToSystem && modeLeavesFansToSystem();
        return !left || ordaxMayReach();
    }
    // A write or reset of Ordax's reaches the fans; `warranted` as judged
    // when it went out.
    void ordaxReaches(const std::string& what, bool warranted, bool inCommand, double now) {
        if (modeLeavesFansToSystem && modeLeavesFansToSystem()) {
            ++ordaxReachedWhileLeft;
        }
        if (!warranted) {
            ordaxStrayed.push_back(what + " at " + std::to_string(now) + " s");
        } else if (inCommand && anotherHolds() && what.find("reset") != std::string::npos) {
            ++commandsResetAnothers;
        }
    }

    // The changes, each with whether its answer reached Ordax. `heard`: the
    // time it did; absent when nothing answered it (the helper or another
    // writer acted), in which case Ordax learns of it with its next answered
    // read.
    void setManual(std::int64_t id, bool manual, std::optional<double> heard, double now,
                   Writer by = Writer::ordax) {
        if (Fan* found = fan(id)) {
            const auto before = truth();
            noteReset(*found, static_cast<std::size_t>(id), manual, by, now);
            found->setByKept =
                manual && resetCause == ResetCause::machineCarriesOut ? resetKept : 0;
            found->manual = manual;
            found->heldBy = by;
            if (by == Writer::ordax) {
                ordaxOwes_ = true;
            }
            changed(before, heard, now);
        }
    }
    void setTarget(std::int64_t id, double rpm, Writer by = Writer::ordax) {
        if (Fan* found = fan(id)) {
            found->target = rpm;
            if (by == Writer::ordax) {
                ordaxOwes_ = true;
            }
        }
    }
    // `sentAfter`: for a reset of Ordax's through the helper, the debts
    // counted as it went out.
    void resetAll(std::optional<double> heard, double now, Writer by = Writer::ordax,
                  std::optional<std::uint64_t> sentAfter = std::nullopt) {
        const auto before = truth();
        for (std::size_t i = 0; i < fans.size(); ++i) {
            noteReset(fans[i], i, false, by, now);
        }
        for (Fan& each : fans) {
            each.manual = false;
            each.heldBy = by;
            each.setByKept = 0;
        }
        ++handBacksLanded;
        if (by == Writer::ordax && heard) {
            ordaxResetHeard(sentAfter.value_or(ordaxDebts_));
        }
        changed(before, heard, now);
    }
    // A reset of Ordax's landed and its answer reached Ordax (the helper's
    // SMC lands it fan by fan): it pays the debts counted as it went out.
    void ordaxResetHeard(std::uint64_t sentAfter) {
        if (sentAfter == ordaxDebts_ && !(ordaxWritePending && ordaxWritePending())) {
            ordaxOwes_ = false;
        }
    }
    // Fans a killed run of Ordax left manual: held by a write of Ordax that
    // this run learns of with its first answered read.
    void leftManualByAKilledRun() {
        for (Fan& each : fans) {
            each.manual = true;
            each.target = 5200;
            each.heldBy = Writer::ordax;
        }
        owe();
        heardAt_.reset();
    }
    // Ordax had an answered read: it can see the fans as they are.
    void readAnswered(double now) {
        lastReadAnswered = now;
        if (!heardAt_) {
            heardAt_ = now;
        }
        // A manual fan Ordax reads while in doubt, with the fans left to the system, is a
        // hand-back it owes, also once the doubt is over.
        if (ordaxInDoubt && ordaxInDoubt() && !allAutomatic() && modeLeavesFansToSystem &&
            modeLeavesFansToSystem()) {
            owe();
        }
    }
    // When the fans' present state reached Ordax: since then what it reports
    // is due to agree with them. Absent while it has not.
    std::optional<double> heardAt() const { return heardAt_; }

  private:
    // A fan another writer holds turned automatic by someone else, for a late write's sake.
    void noteReset(const Fan& fan, std::size_t id, bool manual, Writer by, double now) {
        if (!manual && fan.heldByAnother() && fan.heldBy != by &&
            resetCause != ResetCause::ownReason && id < anothersLateResets.size()) {
            ++anothersLateResets[id];
            lateResets.push_back(
                LateReset{id, resetSentAt.value_or(now), resetCause, resetKept, resetHelperRun});
        }
    }

    struct Truth {
        bool allAutomatic;
        bool allManual;
        bool ordaxHolds;
        bool anotherHolds;
        bool operator==(const Truth&) const = default;
    };
    Truth truth() const { return {allAutomatic(), allManual(), ordaxHolds(), anotherHolds()}; }
    void changed(const Truth& before, std::optional<double> heard, double) {
        if (truth() == before) {
            return;
        }
        heardAt_ = heard;
    }

    void owe() {
        ordaxOwes_ = true;
        ++ordaxDebts_;
    }

    std::optional<double> heardAt_ = 0.0;
    bool ordaxOwes_ = false;
    std::uint64_t ordaxDebts_ = 0;
};

}  // namespace ordax::test
