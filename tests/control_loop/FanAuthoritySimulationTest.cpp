// A deterministic simulation of the loop's contact with the fans under seeded
// random fault schedules, on one thread and one manual clock: the real control
// loop, the real hybrid controller, the real helper service (HelperService, in
// process, over an in-memory SMC on the simulated machine: see
// SimulatedHelperProcess.hpp for what the test schedules in place of its
// threads and socket), a model of the client's side of the protocol (its owed
// replies, drops and reconnects: SimulatedHelperSide.hpp, held to the real
// client by HelperSideAgreementTest) and a fake local side. The helper answers,
// fails every fan access, refuses writes, refuses hand-backs or does them only
// half-way (its own too), stalls inside a read, a write or a reset (what it
// was doing lands when the stall ends; whatever waited for the fans' turn,
// its watchdog included, may go next), is stopped, cut, restarts, is killed
// inside a write that lands (before the next helper starts, or after its
// start-up hand-back), is stopped with requests in flight or is absent,
// cannot read the fans; the SMC's link gives up on a write after its limit
// (5 s) while the machine carries the write out later (at a set time, or
// right after the next hand-back, Ordax's local one included), telling the
// helper that gave up on it if it still runs, unless that late answer is lost
// on the way (a numbered landing never told); local writes and resets fail;
// the machine's readings vanish; the mode, the cooldown, a stop and a quit come at random moments;
// a capture may be running. Other writers join some schedules: a program that writes the machine
// directly takes a fan or every fan at once, keeps one or every one (takes them again whenever it
// finds one automatic, looking every second, also after the faults stop; some schedules whose link
// gives up on a write have one keep a fan from before the write, so that the mask it writes
// carries that fan's bit; some keepers let go once they found a fan reset while the machine keeps
// a write: they stop there, or write their fans automatic some looks later) or lets them go;
// another client of the helper, served by the same helper service on a connection of its own,
// takes a fan (and writes it every second until it lets it go, also after the faults stop),
// releases it or ends its connection (and the helper hands every fan back). After every step the
// invariants below are checked.
//
// A hand-back of Ordax's is owed, in the fans' own terms, from a write of
// Ordax's going out (or a killed run's), a reset Ordax asks for or a command
// that hands the fans back (a stop, a change into System or Quiet Hybrid, the
// cooldown's end), until Ordax hears a reset it sent after that land with no
// write of its own on its way. Something of Ordax's may reach the fans while
// a write of Ordax's holds one or a hand-back is owed.
//
// Bounds kept:
//  (i)   once the faults, commands and other writers' changes stop, at the
//        back-off cap (60 s) plus one contact interval (2 s) plus two ticks,
//        every fan is automatic or driven by Ordax as the mode asks, and the
//        status and the authority say which; checked at that moment, and at
//        every step after it. While the mode leaves the fans to the system, a
//        fan another writer holds stays its (one that keeps one never lets it
//        settle) as long as that writer holds it: a program that took it and
//        has not let go, or a client of the helper (its release, and the
//        hand-back at its connection's end, are the helper's writes: (x)). A
//        manual fan nobody holds (a late write's, set after its writer let
//        go) is broken. While the mode drives them, Ordax's writes take it;
//  (ii)  no fallback outlasts, by that bound, a helper that answered every request;
//  (iii) a stop or a quit with any working write path leaves every fan
//        automatic (its hand-back resets every fan, another writer's too; only
//        another client of the helper may take one again after it);
//  (iv)  past the calls that find a failure (at most two reads, five writes
//        and the fallback's hand-back, after a fault begins or a trial of the
//        fans after a fallback), the loop's thread, in a tick or a command,
//        reaches for a helper that does not answer (a wait for a reply, up to
//        one reply time-out, 0.5 s, simulated on the manual clock; a connect
//        refused; a connection cut) at most once per contact interval;
//  (v)   the status is automatic only when nothing is owed to the fans and the
//        system holds them;
//  (vi)  a hand-back owed to a side that answers resets is paid within the
//        bound of (i), whatever else still fails (fans that vanish included);
//  (vii) the status, the authority and every captured row agree with the
//        fans: the status is automatic only when no write of Ordax holds a fan
//        (a fan another writer holds does not make it wrong), the authority
//        (and a row's) is "ordax" only while a write of Ordax (a killed run's
//        included) holds a fan, or another writer's while a hand-back of
//        Ordax's is owed (nothing tells the two apart then) or while the mode
//        claims the fans (Ordax's next write that goes through holds them), and
//        "system" only while no write of Ordax holds one (but one the machine
//        carried out late and untold, while the helper still watches it or
//        Ordax's client doubts it: nothing either reads tells it from another
//        writer's take, and (xi)'s windows end with its hand-back); after the tick that
//        follows the fans' state reaching Ordax (the answer to the call that
//        changed them, a late one when it arrives; for what the helper or
//        another writer did, and for a killed run's fans, the next answered
//        read);
//  (viii) while the mode leaves the fans to the system (System, or Quiet
//        Hybrid observing; no cooldown) and nothing of Ordax's may reach them,
//        no write or reset of Ordax's that Ordax asks for then reaches the
//        fans, through the helper or the local side;
//  (ix)  once the helper answers again after Ordax's calls failed, Ordax's
//        next call comes within a contact interval and a tick, unless the
//        fallback or the local side has the fans: no stale failure holds the
//        contact schedule back;
//  (x)   the helper's own promises, as the fans show them: a write whose
//        client hung up before it took the fans' turn never lands; a
//        connection's end leaves every fan automatic when the SMC takes
//        hand-backs; while a fan is watched, no silence longer than the
//        watchdog's 10 s and two of its periods passes without a hand-back; a
//        hand-back of its own (start-up, a connection's end, the watchdog's)
//        that the SMC refused comes within two watchdog periods once the SMC
//        takes them, however often Ordax speaks, unless a client took a fan
//        since; and in a hand-made schedule with no other writer about, a fan
//        a kept write set as it landed untold is handed back by the next
//        watchdog tick of the helper that watches it, whatever its watch did
//        for an older write;
//  (xi)  a fan another writer holds is reset for a late write's sake at most
//        twice for each write given up on or unseen, judged per write: each
//        such reset of a fan is assigned to one of two slots, for that fan, of
//        one write whose window holds it, and no slot takes two (the greatest
//        assignment is found, so an order of assigning cannot fail it). The
//        writes: each write the link gave up on (the helper's own, another
//        client's it carried, a hand-back of Ordax's; a killed helper's that
//        the machine kept too), and each write of Ordax's taking a fan whose
//        fate Ordax's client did not see (sent, or cut on its way, and failed
//        without an answer, or answered that the machine left it unanswered);
//        one of Ordax's that the link gave up on is one write. A reset is for
//        a late write's sake, and whose it may be, by who made it:
//         - the helper's hand-back for the writes its link gave up on (a
//           watchdog tick when no silence and no hand-back of its own is due:
//           its watch and its last look; its hand-back as it is told one
//           landed): a write that run of the helper kept, from when it was
//           kept to its told landing or the end of its watch (60 s), plus a
//           watchdog period and a tick, and as long past that as the helper
//           could not hand back (busy, stopped, gone, or the SMC refusing);
//           to that run's end at the latest. One that sets a fan's mode is
//           judged for that fan only; a mask for any;
//         - the machine carrying out a write it kept (a kept hand-back among
//           them): that write's own;
//         - a hand-back of Ordax's, judged as it goes out, made in a tick
//           (not a command's), out of the fallback and its trials, not the
//           one a read makes to tell the helper of a hand-back made
//           elsewhere, not the local side's made because the helper's timed
//           out, and not while a hand-back a command or the fallback made is
//           still owed: the loop handing back a fan it read manual while its
//           client doubted a write, or one a late reply said a write took, at
//           once or in a later tick when the contact schedule or a failure put
//           it off. A write of Ordax's whose fate went unseen, from when it
//           was sent to the end of its window (60 s), once a read answered
//           after it and nothing was owed, plus a contact interval and a tick;
//        checked after every step, inside the fault windows and after a quit
//        too. Not counted, since other bounds hold them: Ordax's commands (a
//        mode, the cooldown's end, a stop, a quit) and what they leave owed,
//        the fallback's, the helper's at start-up, at a connection's end, on a
//        stop and after a silence, and a writer letting go of its own fan.
// After a quit without local writes the helper runs on alone: once a stuck
// write or queue has run out and the helper has been idle for its watchdog's
// time, no fan Ordax wrote is manual ((iii) for a quit that could not be
// answered at once).
//
// ORDAX_SIM_SEED=<n> replays one seed and prints its schedule; a failure
// prints its seed and its schedule, the shortest for each invariant broken.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "control_loop/SimulatedHelperEvents.hpp"
#include "control_loop/SimulatedHelperSide.hpp"
#include "fan_control_client/FanControllerError.hpp"
#include "fan_control_client/HybridFanController.hpp"
#include "shared/Error.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

using test::HelperEvent;
using test::HelperFault;
using test::SimulatedFans;
using test::SimulatedHelperSide;
using test::StallIn;

const Seconds kTick{0.25};
const Seconds kContactInterval = FanAuthority::kContactInterval;
const Seconds kSettleBound = FanAuthority::kLongestRetryInterval + kContactInterval + 2 * kTick;
// How long the state is watched past the bound: longer than the helper's
// watchdog takes to hand back fans nobody speaks for.
constexpr double kWatchedPastBound = 12.5;
// Past the calls that find a failure, waits start at least a contact interval apart.
constexpr std::size_t kFindingWaits = 2 + 5 + 1;
// Failed trials after which the fallback waits its longest.
constexpr std::int64_t kTrialsToLongestBackOff = 5;
constexpr int kSchedulesPerBlock = 40;
constexpr int kBlocks = 10;
constexpr double kEpsilon = 1e-9;
// How often the program that keeps a fan looks at it; the targets other writers set.
constexpr double kKeeperPeriod = 1.0;
constexpr double kOtherProgramRPM = 3300;
constexpr double kOtherClientRPM = 3700;

std::optional<std::uint64_t> replaySeed() {
    if (const char* text = std::getenv("ORDAX_SIM_SEED")) {
        return std::strtoull(text, nullptr, 10);
    }
    return std::nullopt;
}

const char* describe(HelperFault fault) {
    switch (fault) {
        case HelperFault::none:
            return "helper answers";
        case HelperFault::errors:
            return "helper fails every fan access";
        case HelperFault::refusesWrites:
            return "helper refuses writes";
        case HelperFault::noFans:
            return "helper answers reads with no fans";
        case HelperFault::cuts:
            return "helper's connections are cut";
        case HelperFault::stopped:
            return "helper stopped";
        case HelperFault::absent:
            return "helper absent";
    }
    return "?";
}

// What a simulated stretch of time holds.
struct Faults {
    HelperFault helper = HelperFault::none;
    // The helper stalls inside the next access of this kind for this long; with `linkGivesUp`,
    // past the link's limit the link gives up on the access's write, and the machine carries it
    // out as that says.
    std::optional<StallIn> stallIn;
    double stallSeconds = 0;
    std::optional<test::LateLanding> linkGivesUp;
    test::ResetFault helperResets = test::ResetFault::none;
    bool localWritesFail = false;
    bool localResetsFail = false;
    bool localReadsFail = false;
    bool readingsVanish = false;

    bool any() const {
        return helper != HelperFault::none || stallIn || helperResets != test::ResetFault::none ||
               localWritesFail || localResetsFail || localReadsFail || readingsVanish;
    }
    std::string text() const {
        std::ostringstream out;
        out << describe(helper);
        if (stallIn) {
            out << ", stalls " << stallSeconds << " s inside its next " << test::describe(*stallIn);
        }
        if (stallIn && linkGivesUp) {
            out << " (the link gives up on its write after " << test::SimulatedSMC::kLinkLimit
                << " s; the machine carries it out "
                << (linkGivesUp->afterHandBack ? "as soon as a hand-back reached the fans, or "
                                               : "")
                << linkGivesUp->after << " s later"
                << (linkGivesUp->untold ? ", its late answer lost: the helper is never told" : "")
                << ")";
        }
        if (helperResets == test::ResetFault::refused) {
            out << ", refuses resets";
        } else if (helperResets == test::ResetFault::halfWay) {
            out << ", resets stop half-way";
        }
        if (localWritesFail) {
            out << "; local writes fail";
        }
        if (localResetsFail) {
            out << "; local resets fail";
        }
        if (localReadsFail) {
            out << "; local reads fail";
        }
        if (readingsVanish) {
            out << "; the machine's readings vanish";
        }
        return out.str();
    }
};

class FakeLocalSide final : public FanController {
  public:
    FakeLocalSide(SimulatedFans& fans, std::shared_ptr<ManualClock> clock)
        : fans_(fans), clock_(std::move(clock)) {}

    std::vector<FanLimits> readFans() override {
        if (faults->localReadsFail) {
            throw Error("SMC read failed");
        }
        auto found = fans_.read();
        if (!found.empty()) {
            fans_.readAnswered(now());
        }
        return found;
    }
    void setManualMode(std::int64_t fanID, bool enabled) override {
        if (faults->localWritesFail) {
            throw Error("SMC write refused");
        }
        fans_.ordaxReaches("local setFanMode", fans_.ordaxMayTouch(), fans_.ordaxInCommand,
                           now() - origin);
        fans_.setManual(fanID, enabled, now(), now());
        note("local: fan " + std::to_string(fanID) + (enabled ? " manual" : " automatic"));
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override {
        if (faults->localWritesFail) {
            throw Error("SMC write refused");
        }
        fans_.ordaxReaches("local setFanTargetRPM", fans_.ordaxMayTouch(), fans_.ordaxInCommand,
                           now() - origin);
        fans_.setTarget(fanID, rpm);
    }
    void resetAuto() override {
        const bool warranted = fans_.ordaxMayTouch();
        // The hand-back the hybrid controller makes here when the helper's timed out is its own,
        // whatever it was made for.
        const bool afterTimeOut = helperResetTimedOut && helperResetTimedOut();
        const bool forLateWrite =
            !afterTimeOut && fans_.ordaxHandsBackForItsDoubt && fans_.ordaxHandsBackForItsDoubt();
        fans_.ordaxHandsBack();
        if (faults->localResetsFail) {
            throw Error("SMC reset refused");
        }
        fans_.ordaxReaches("local reset", warranted, fans_.ordaxInCommand, now() - origin);
        fans_.resetCause =
            forLateWrite ? test::ResetCause::ordaxDoubt : test::ResetCause::ownReason;
        fans_.resetAll(now(), now());
        fans_.resetCause = test::ResetCause::ownReason;
        ++fans_.localHandBacks;
        fans_.lastLocalHandBack = now();
        note("local: reset");
    }

    const Faults* faults = nullptr;
    // Whether the helper's hand-back this one follows timed out (asked once per hand-back).
    std::function<bool()> helperResetTimedOut;
    // Where what lands is written down, beside what the helper landed.
    std::vector<std::string>* trace = nullptr;
    double origin = 0;

  private:
    double now() const { return clock_->monotonicNow().time_since_epoch().count(); }
    void note(const std::string& what) {
        if (trace) {
            trace->push_back(std::to_string(now() - origin) + " s: " + what);
        }
    }

    SimulatedFans& fans_;
    std::shared_ptr<ManualClock> clock_;
};

// The client's side as the hybrid controller reaches it, counting Ordax's writes that take a fan
// and whose fate went unseen: sent (or cut on their way) and failed without an answer, or answered
// that the machine left them unanswered. A write refused, or one never sent, is no such write.
class UnseenWriteCounter final : public HelperFanController {
  public:
    explicit UnseenWriteCounter(std::shared_ptr<SimulatedHelperSide> side)
        : side_(std::move(side)) {}

    std::vector<FanLimits> readFans() override {
        reading = true;
        try {
            auto found = side_->readFans();
            reading = false;
            return found;
        } catch (...) {
            reading = false;
            throw;
        }
    }
    void setManualMode(std::int64_t fanID, bool enabled) override {
        const std::size_t before = side_->received.size();
        const std::uint64_t lastWrite = side_->helper().lastOrdaxTakingWrite;
        const double sentAt = side_->helper().now();
        try {
            side_->setManualMode(fanID, enabled);
        } catch (const FanControllerError& error) {
            const bool sent =
                side_->received.size() > before && side_->received.back() == "setFanMode";
            const bool unseen = error.kind() != FanControllerError::Kind::helperError ||
                                SMCBridgeError::describesUnansweredWrite(error.what());
            if (enabled && sent && unseen) {
                const std::uint64_t request = side_->helper().lastOrdaxTakingWrite;
                writes.push_back(
                    {sentAt, fanID,
                     request != lastWrite ? std::optional<std::uint64_t>(request) : std::nullopt});
            }
            throw;
        }
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override { side_->setTargetRPM(fanID, rpm); }
    void resetAuto() override {
        resetTimedOut = false;
        try {
            side_->resetAuto();
        } catch (const FanControllerError& error) {
            resetTimedOut = error.kind() == FanControllerError::Kind::helperTimedOut;
            throw;
        }
    }
    LateFanReplies takeLateReplies() override { return side_->takeLateReplies(); }
    bool requestMayStillLand() override { return side_->requestMayStillLand(); }
    void handBackMadeElsewhere() override { side_->handBackMadeElsewhere(); }
    void fansReadLocally(const std::vector<FanLimits>& fans) override {
        side_->fansReadLocally(fans);
    }
    void fanTakenLocally(std::int64_t fanID) override { side_->fanTakenLocally(fanID); }
    void fansHandedBackLocally() override { side_->fansHandedBackLocally(); }
    std::optional<std::string> helperVersion() override { return side_->helperVersion(); }

    // Each of them: when it was sent, its fan, and its request to the helper if it reached one.
    struct Unseen {
        double sentAt = 0;
        std::int64_t fan = 0;
        std::optional<std::uint64_t> request;
    };
    std::vector<Unseen> writes;
    // A read is under way: a hand-back it makes tells the helper of one made elsewhere.
    bool reading = false;
    // The last hand-back asked of the helper timed out.
    bool resetTimedOut = false;

  private:
    std::shared_ptr<SimulatedHelperSide> side_;
};

// Hands every captured row to a check, as it is written.
class CheckedStore final : public PersistentStore {
  public:
    std::function<void(ControlAuthorityState, const char*)> check;

  protected:
    void storeSample(const TelemetrySample&, ControlMode,
                     ControlAuthorityState authority) noexcept override {
        if (check) {
            check(authority, "sample");
        }
    }
    void storeControlEvent(const ControlDecision&, std::optional<std::int64_t>,
                           const std::vector<ControlEventFlag>&,
                           const std::optional<DecisionAttribution>&,
                           ControlAuthorityState authority) noexcept override {
        if (check) {
            check(authority, "control event");
        }
    }
    void storeRuntimeEvent(const RuntimeEvent&) noexcept override {}
};

class SilentProvider final : public TelemetryProvider {
  public:
    void start(std::int64_t) override {}
    void stop() override {}
    std::optional<TelemetrySample> latestSample() override { return std::nullopt; }
    void subscribe(SampleCallback) override {}
};

enum class CommandKind { none, setMode, cooldownOn, cooldownOff, stop, quit, helperRestarts };

// What another writer does as a stretch begins: a program that writes the
// machine directly takes a fan, keeps one (takes it again whenever it finds
// it automatic, checked every second) or lets it go; another client of the
// helper takes one, lets it go or ends its connection.
enum class OtherWrite {
    none,
    programTakes,
    programKeeps,
    programReleases,
    clientTakes,
    clientReleases,
    clientLeaves
};

const char* describe(OtherWrite other) {
    switch (other) {
        case OtherWrite::none:
            return "";
        case OtherWrite::programTakes:
            return "another program takes fan ";
        case OtherWrite::programKeeps:
            return "another program keeps fan ";
        case OtherWrite::programReleases:
            return "another program lets go of fan ";
        case OtherWrite::clientTakes:
            return "another helper client takes (and writes every second) fan ";
        case OtherWrite::clientReleases:
            return "another helper client lets go of fan ";
        case OtherWrite::clientLeaves:
            return "another helper client ends its connection";
    }
    return "?";
}

// How a program that keeps fans lets go once it has found one of them reset while the machine
// keeps a write: it writes them automatic that many looks later, or it stops at once and leaves
// the fan it found automatic as it is.
struct LetGo {
    bool stopsAtTheReset = false;
    int looksLater = 0;
};

struct Segment {
    Faults faults;
    int ticks = 1;
    CommandKind command = CommandKind::none;
    ControlMode mode = ControlMode::systemAuto;
    OtherWrite other = OtherWrite::none;
    std::int64_t otherFan = 0;
    // A program takes, keeps or lets go of every fan at once, as fan programs do.
    bool everyFan = false;
    // A program that keeps fans lets go of them.
    std::optional<LetGo> letsGo;
    HelperEvent helperEvent;
};

struct Schedule {
    std::uint64_t seed = 0;
    bool allowLocalWrites = false;
    bool capture = false;
    // Fans a killed run left manual.
    bool fansLeftManual = false;
    ControlMode launchMode = ControlMode::systemAuto;
    std::vector<Segment> segments;
    // After the segments: no more commands; readings that still vanish keep
    // only (vi) in force.
    bool tailKeepsFansVanished = false;
    // What a hand-made schedule is written to bring about on the machine, so that one that no
    // longer does fails rather than test nothing: a forced-mode mask carried out late sets again
    // the bit of a fan it carried that ran automatic meanwhile; a mask write of Ordax's that lands
    // in its turn takes a fan another writer held.
    // With no other writer about, a fan a kept write sets as it lands untold is the write's for
    // certain: the helper's watch hands it back at its next tick, each write's landing its own,
    // and such landings come at least twice.
    struct Reaches {
        bool lateMaskSetsACarriedBit = false;
        bool ordaxTakesAnothersFan = false;
        bool untoldLandingsHandedBackAtTheNextTick = false;
    };
    Reaches reaches;

    double seconds() const {
        double total = 0;
        for (const Segment& segment : segments) {
            total += segment.ticks * kTick.count();
        }
        return total;
    }
    std::string text() const {
        std::ostringstream out;
        out << "seed " << seed << ": local writes " << (allowLocalWrites ? "allowed" : "refused")
            << (capture ? ", capture running" : "")
            << (fansLeftManual ? ", fans left manual by a killed run" : "") << ", launch in "
            << displayName(launchMode) << "\n";
        double at = 0;
        for (const Segment& segment : segments) {
            out << "  t=" << at << " s: ";
            switch (segment.command) {
                case CommandKind::none:
                    break;
                case CommandKind::setMode:
                    out << "setMode(" << displayName(segment.mode) << "); ";
                    break;
                case CommandKind::cooldownOn:
                    out << "cooldown on; ";
                    break;
                case CommandKind::cooldownOff:
                    out << "cooldown off; ";
                    break;
                case CommandKind::stop:
                    out << "stop, then on; ";
                    break;
                case CommandKind::quit:
                    out << "quit; ";
                    break;
                case CommandKind::helperRestarts:
                    out << "helper restarts; ";
                    break;
            }
            if (segment.other != OtherWrite::none) {
                out << describe(segment.other);
                if (segment.everyFan) {
                    out << "0 and 1 at once";
                } else if (segment.other != OtherWrite::clientLeaves) {
                    out << segment.otherFan;
                }
                if (segment.letsGo && segment.letsGo->stopsAtTheReset) {
                    out << ", and stops once it finds one reset while the machine keeps a write";
                } else if (segment.letsGo) {
                    out << ", and lets go " << segment.letsGo->looksLater
                        << " looks after it finds one reset while the machine keeps a write";
                }
                out << "; ";
            }
            out << segment.faults.text() << segment.helperEvent.text(kTick.count()) << " for "
                << segment.ticks * kTick.count() << " s\n";
            at += segment.ticks * kTick.count();
        }
        out << "  then " << (tailKeepsFansVanished ? "only the readings stay away" : "no faults")
            << "\n";
        return out.str();
    }
};

// Other writers join some schedules, drawn apart so that the faults and
// commands of a seed stay what they were without them.
void addOtherWriters(Schedule& schedule) {
    std::mt19937_64 random(schedule.seed ^ 0x5eedf00dULL);
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    if (!chance(0.35)) {
        return;
    }
    constexpr OtherWrite kWrites[] = {OtherWrite::programTakes,    OtherWrite::programKeeps,
                                      OtherWrite::programReleases, OtherWrite::clientTakes,
                                      OtherWrite::clientReleases,  OtherWrite::clientLeaves};
    for (Segment& segment : schedule.segments) {
        if (chance(0.45)) {
            segment.other = kWrites[std::discrete_distribution<int>({3, 3, 2, 3, 2, 1})(random)];
            segment.otherFan = std::uniform_int_distribution<int>(0, 1)(random);
        }
    }
}

// The link's faults and the landings they bring join the schedules, drawn apart so that the rest
// of a seed stays what it was without them: the link gives up on a write held past its limit, a
// killed helper's write lands after its successor's start-up hand-back, and a schedule may end in
// a quit while a write of Ordax's is stuck.
void addLinkFaults(Schedule& schedule) {
    std::mt19937_64 random(schedule.seed ^ 0x11ace5ULL);
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    const auto pick = [&](int count) {
        return std::uniform_int_distribution<int>(0, count - 1)(random);
    };
    // From before the next tick to near the end of the late-write window, off the helper's
    // watchdog ticks.
    constexpr double kLandingSeconds[] = {0.1, 0.7, 1.3, 3.1, 8.3, 20.1, 45.1};
    const auto landing = [&] {
        test::LateLanding late{kLandingSeconds[pick(7)], chance(0.5)};
        late.never = chance(0.1);
        late.everyWrite = chance(0.5);
        return late;
    };
    constexpr ControlMode kDriving[] = {ControlMode::quiet, ControlMode::performance};
    constexpr ControlMode kLeaving[] = {ControlMode::systemAuto, ControlMode::quietHybrid};
    // Somewhere in the schedule, a write of Ordax's whose fate goes unseen while the loop drives
    // the fans, and then a mode that leaves them to the system: the link gives up on it, or the
    // helper is killed inside it.
    if (chance(0.4)) {
        Segment driving;
        driving.command = CommandKind::setMode;
        driving.mode = kDriving[pick(2)];
        if (chance(0.65)) {
            driving.faults.stallIn = StallIn::write;
            driving.faults.stallSeconds = 12;
            driving.faults.linkGivesUp = landing();
            driving.ticks = 2 + pick(12);
        } else {
            driving.helperEvent.kind = HelperEvent::Kind::killedInsideAWrite;
            driving.helperEvent.atTick = 8;
            driving.ticks = 9 + pick(4);
        }
        Segment leaving;
        leaving.command = CommandKind::setMode;
        leaving.mode = kLeaving[pick(2)];
        leaving.ticks = 40 + pick(200);
        const auto at = schedule.segments.begin() +
                        pick(static_cast<int>(schedule.segments.size()) +
                             (schedule.segments.back().command == CommandKind::quit ? 0 : 1));
        schedule.segments.insert(schedule.segments.insert(at, driving) + 1, leaving);
    }
    for (Segment& segment : schedule.segments) {
        Faults& faults = segment.faults;
        if (faults.stallIn && *faults.stallIn != StallIn::read &&
            faults.stallSeconds > test::SimulatedSMC::kLinkLimit) {
            if (chance(0.8)) {
                faults.linkGivesUp = landing();
            }
        } else if (!faults.stallIn && chance(0.3)) {
            constexpr StallIn kGivingUp[] = {StallIn::write, StallIn::write, StallIn::write,
                                             StallIn::reset, StallIn::anyAccess};
            faults.stallIn = kGivingUp[pick(5)];
            faults.stallSeconds = 12;
            faults.linkGivesUp = landing();
        }
        if (segment.helperEvent.kind == HelperEvent::Kind::none && segment.ticks > 8 &&
            chance(0.08)) {
            segment.helperEvent.kind = HelperEvent::Kind::killedInsideAWrite;
            segment.helperEvent.atTick = 8;
        }
        segment.helperEvent.drawLanding(random);
    }
    // Ordax quits while a write of its own is held in the helper, or was given up on.
    if (chance(0.4) && schedule.segments.back().command != CommandKind::quit) {
        Segment stuck;
        stuck.command = CommandKind::setMode;
        stuck.mode = chance(0.5) ? ControlMode::quiet : ControlMode::performance;
        stuck.faults.stallIn = StallIn::write;
        constexpr double kStuckSeconds[] = {4, 12, 30};
        stuck.faults.stallSeconds = kStuckSeconds[pick(3)];
        if (stuck.faults.stallSeconds > test::SimulatedSMC::kLinkLimit && chance(0.5)) {
            stuck.faults.linkGivesUp = landing();
        }
        stuck.ticks = 2 + pick(8);
        Segment quit;
        quit.command = CommandKind::quit;
        quit.ticks = 1 + pick(40);
        schedule.segments.push_back(stuck);
        schedule.segments.push_back(quit);
    }
}

// A program that keeps a fan joins some schedules whose link gives up on a write, from the stretch
// before (so that it holds its fan as the mask is read, and the write carries its bit) or the same
// one: it takes its fan again whenever it finds it automatic while the machine keeps the write.
// Drawn apart, so that the rest of a seed stays what it was.
void addKeeperWhileWritesAreGivenUp(Schedule& schedule) {
    std::mt19937_64 random(schedule.seed ^ 0x6b33f5ULL);
    const auto pick = [&](int count) {
        return std::uniform_int_distribution<int>(0, count - 1)(random);
    };
    std::vector<std::size_t> givingUp;
    for (std::size_t i = 0; i < schedule.segments.size(); ++i) {
        const Segment& segment = schedule.segments[i];
        if (segment.faults.linkGivesUp ||
            segment.helperEvent.kind == HelperEvent::Kind::killedInsideAWrite) {
            givingUp.push_back(i);
        }
    }
    if (givingUp.empty() || !std::bernoulli_distribution(0.6)(random)) {
        return;
    }
    const std::size_t at =
        givingUp[static_cast<std::size_t>(pick(static_cast<int>(givingUp.size())))];
    Segment& keeping = schedule.segments[at > 0 && pick(4) != 0 ? at - 1 : at];
    keeping.other = OtherWrite::programKeeps;
    keeping.otherFan = pick(2);
}

// The turns another program's world takes around a late write, drawn apart so that the rest of a
// seed stays what it was: a program that keeps fans lets go of them while the machine keeps a
// write, once it found one reset; a program takes, keeps or lets go of every fan at once; the
// machine carries out a write the link gave up on but its late answer is lost, so that the helper
// is never told of the landing.
void addLateWriteTurns(Schedule& schedule) {
    std::mt19937_64 random(schedule.seed ^ 0x1a7e1a7eULL);
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    const auto pick = [&](int count) {
        return std::uniform_int_distribution<int>(0, count - 1)(random);
    };
    constexpr int kLooksLater[] = {0, 1, 3, 8};
    for (std::size_t i = 0; i < schedule.segments.size(); ++i) {
        Segment& segment = schedule.segments[i];
        const bool program = segment.other == OtherWrite::programTakes ||
                             segment.other == OtherWrite::programKeeps ||
                             segment.other == OtherWrite::programReleases;
        if (program && chance(0.3)) {
            segment.everyFan = true;
        }
        // A keeper beside a write the link gives up on lets go more often: there a fan the write
        // carried, set again as it lands, may be left with no holder.
        const auto givesUp = [&](std::size_t at) {
            return at < schedule.segments.size() && schedule.segments[at].faults.linkGivesUp;
        };
        const bool besideAGiveUp = givesUp(i) || givesUp(i + 1);
        if (segment.other == OtherWrite::programKeeps && chance(besideAGiveUp ? 0.85 : 0.5)) {
            segment.letsGo = LetGo{chance(0.3), kLooksLater[pick(4)]};
        }
        if (segment.faults.linkGivesUp && !segment.faults.linkGivesUp->never && chance(0.35)) {
            segment.faults.linkGivesUp->untold = true;
        }
    }
    // Somewhere in some schedules, a program keeps fan 1 through a mask write of Ordax's that the
    // link gives up on (so that it carries fan 1's bit), the hand-back of a mode that leaves the
    // fans to the system resets fan 1, and the program lets go some looks after it found it reset,
    // before the write lands 20 or 45 s after the link gave up, told or with its answer lost.
    if (chance(0.15)) {
        Segment keeps;
        keeps.other = OtherWrite::programKeeps;
        keeps.otherFan = 1;
        keeps.letsGo = LetGo{false, 1 + pick(3)};
        keeps.ticks = 4 + pick(8);
        Segment driving;
        driving.command = CommandKind::setMode;
        driving.mode = chance(0.5) ? ControlMode::quiet : ControlMode::performance;
        driving.faults.stallIn = StallIn::write;
        driving.faults.stallSeconds = 12;
        driving.faults.linkGivesUp = test::LateLanding{chance(0.5) ? 20.1 : 45.1, false};
        driving.faults.linkGivesUp->untold = chance(0.3);
        driving.ticks = 2 + pick(8);
        Segment leaving;
        leaving.command = CommandKind::setMode;
        leaving.mode = chance(0.5) ? ControlMode::systemAuto : ControlMode::quietHybrid;
        leaving.ticks = 240 + pick(80);
        const bool quits = schedule.segments.back().command == CommandKind::quit;
        const auto at = schedule.segments.begin() +
                        pick(static_cast<int>(schedule.segments.size()) + (quits ? 0 : 1));
        schedule.segments.insert(at, {keeps, driving, leaving});
    }
}

Schedule makeSchedule(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    const auto pick = [&](int count) {
        return std::uniform_int_distribution<int>(0, count - 1)(random);
    };
    constexpr ControlMode kModes[] = {ControlMode::systemAuto, ControlMode::quiet,
                                      ControlMode::quietHybrid, ControlMode::performance};
    constexpr StallIn kStalls[] = {StallIn::anyAccess, StallIn::read, StallIn::write,
                                   StallIn::reset};
    // From just past a reply's time-out to past the longest an owed reply is waited for.
    constexpr double kStallSeconds[] = {0.6, 1.5, 4, 12, 30, 75};

    Schedule schedule;
    schedule.seed = seed;
    std::mt19937_64 helperEvents(seed ^ 0x5DEECE66DULL);
    schedule.allowLocalWrites = chance(0.5);
    schedule.capture = chance(0.3);
    schedule.fansLeftManual = chance(0.4);
    schedule.launchMode = kModes[pick(4)];
    const int segments = 1 + pick(6);
    for (int i = 0; i < segments; ++i) {
        Segment segment;
        // A fault often lasts over several stretches, so that the back-off reaches its cap.
        const bool persists = i > 0 && chance(0.5);
        if (persists) {
            segment.faults = schedule.segments.back().faults;
            segment.faults.stallIn.reset();
        } else {
            // Weighted towards what the back-off and the contact schedule answer: a
            // helper that reads but refuses writes, one stopped, one absent.
            switch (std::discrete_distribution<int>({12, 20, 20, 8, 28, 4, 4, 4})(random)) {
                case 0:
                    break;
                case 1:
                    segment.faults.stallIn = kStalls[pick(4)];
                    segment.faults.stallSeconds = kStallSeconds[pick(6)];
                    break;
                case 2:
                    segment.faults.helper = HelperFault::refusesWrites;
                    break;
                case 3:
                    segment.faults.helper = HelperFault::stopped;
                    break;
                case 4:
                    segment.faults.helper = HelperFault::absent;
                    break;
                case 5:
                    segment.faults.helper = HelperFault::errors;
                    break;
                case 6:
                    segment.faults.helper = HelperFault::noFans;
                    break;
                default:
                    segment.faults.helper = HelperFault::cuts;
                    break;
            }
            if (chance(0.15)) {
                segment.faults.helperResets =
                    chance(0.5) ? test::ResetFault::refused : test::ResetFault::halfWay;
            }
            // Writes refused on both sides are what fails the fallback's trials.
            segment.faults.localWritesFail =
                chance(segment.faults.helper == HelperFault::refusesWrites ? 0.7 : 0.2);
            segment.faults.localResetsFail = chance(0.15);
            segment.faults.localReadsFail = chance(0.1);
            segment.faults.readingsVanish = chance(0.08);
        }
        // Faults that the back-off and the contact schedule answer last long more often.
        const bool lasting = segment.faults.helper == HelperFault::refusesWrites ||
                             segment.faults.helper == HelperFault::stopped ||
                             segment.faults.helper == HelperFault::absent ||
                             segment.faults.helper == HelperFault::errors;
        segment.ticks = 1 + pick(chance(lasting ? 0.65 : 0.1) ? 400 : 40);
        // A fault that lasts is mostly left alone, so that the count of its
        // contacts and of the fallback's failed trials runs on.
        switch (persists && chance(0.8) ? 11 : pick(12)) {
            case 0:
            case 1:
            case 2:
                segment.command = CommandKind::setMode;
                segment.mode = kModes[pick(4)];
                break;
            case 3:
                segment.command = CommandKind::cooldownOn;
                break;
            case 4:
                segment.command = CommandKind::cooldownOff;
                break;
            case 5:
                segment.command = CommandKind::stop;
                break;
            case 6:
                segment.command = i + 1 == segments ? CommandKind::quit : CommandKind::none;
                break;
            case 7:
                segment.command = CommandKind::helperRestarts;
                break;
            default:
                break;
        }
        segment.helperEvent = HelperEvent::draw(helperEvents, segment.ticks);
        schedule.segments.push_back(segment);
        if (segment.command == CommandKind::quit) {
            break;
        }
    }
    schedule.tailKeepsFansVanished = chance(0.15);
    addOtherWriters(schedule);
    addLinkFaults(schedule);
    addKeeperWhileWritesAreGivenUp(schedule);
    addLateWriteTurns(schedule);
    return schedule;
}

// How often each invariant was actually compared in one schedule.
struct Coverage {
    bool comparedAtBound = false;      // (i)
    bool fallbackCompared = false;     // (ii): a fallback was in force at some step, then judged
    int stopsCompared = 0;             // (iii)
    int waitPairs = 0;                 // (iv)
    bool longestBackOff = false;       // the fallback's back-off reached 60 s
    bool statusAutomaticSeen = false;  // (v)
    bool owedPaidCompared = false;     // (vi)
    int statusCompared = 0;            // (vii) status automatic against the fans
    int authorityCompared = 0;         // (vii) authority against the fans
    int rowsCompared = 0;              // (vii) captured rows against the fans
    bool lateLandings = false;         // a request Ordax had given up on landed
    int ordaxReachedWhileLeft = 0;     // (viii) writes and resets judged as they reached the fans
    int leftAloneSteps = 0;            // (viii) in force: nothing of Ordax's may reach the fans
    int leftAloneWithAnothers = 0;     // ... with another writer's fan manual
    int commandsResetAnothers = 0;     // a command's hand-back reset another writer's fan
    bool programHeld = false;          // another program held a fan
    bool programKept = false;          // ... and kept it
    bool clientHeld = false;           // another client of the helper held a fan
    int livenessCompared = 0;          // (ix)
    // (x): the helper's promises, and the harder turns its world took.
    int goneClientWrites = 0;
    int connectionEnds = 0;
    int watchdogSilences = 0;
    int watchdogHandBacks = 0;
    int owedHandBacks = 0;
    bool killedWriteLanded = false;
    bool stopWithRequestsInFlight = false;
    bool watchdogBeforeAWrite = false;
    int stuckStopsCompared = 0;  // (iii) once a stuck write or queue ran out
    // The link's faults: writes it gave up on, and writes of Ordax's that landed after it had,
    // after their helper's death (its successor's start-up hand-back made), and after a local
    // hand-back of Ordax's made once they had reached the machine.
    int writesGivenUp = 0;
    int landedAfterGiveUp = 0;
    int landedAfterDeath = 0;
    int landedAfterLocalHandBack = 0;
    int handBackWritesLandedLate = 0;
    int accessesLostSeveralWrites = 0;
    int handBackMasksRevivedAFan = 0;
    int ordaxMasksRevivedAFan = 0;
    int writesKeptForGood = 0;
    // (xi): steps it was compared at, whether once with a kept fan while the machine kept a write,
    // the resets it counted; writes of Ordax's that took another writer's fan in their turn.
    int lateResetsCompared = 0;
    bool keptFanWhileWriteKept = false;
    int lateResetsOfAnothers = 0;
    int ordaxTookAnothersFan = 0;
    // (xi) per write: the writes given up on or unseen it judged, the resets it assigned to them
    // (by whose hand-back: the helper's, the machine carrying out a kept write, Ordax's), the
    // writes that spent both slots on one fan, and Ordax's hand-backs for its doubts that went
    // out in a tick that began with them owed (a tick or more after the read that found the fan).
    int lateWritesJudged = 0;
    int lateResetsByHelper = 0;
    int lateResetsByMachine = 0;
    int lateResetsByOrdax = 0;
    int writesResetTwice = 0;
    int ordaxDoubtHandBacksOwedAsTheTickBegan = 0;
    // The world around a late write: a program that keeps fans let go of them while the machine
    // kept a write, after it found one reset; a program took every fan at once; the machine
    // carried out a numbered write whose late answer was lost.
    int keepersLetGo = 0;
    int programTookEveryFan = 0;
    int landingsNeverTold = 0;
    // (i) at the bound: a fan manual whose writer let go.
    int unheldFansCompared = 0;
};

SimulatedHelperSide::Options helperOptions(const Schedule& schedule) {
    SimulatedHelperSide::Options options;
    options.seed = schedule.seed;
    return options;
}

// One schedule's run; the first broken invariant ends it.
class Simulation {
  public:
    explicit Simulation(const Schedule& schedule)
        : schedule_(schedule),
          helper_(std::make_shared<SimulatedHelperSide>(fans_, clock_, helperOptions(schedule))),
          counter_(std::make_shared<UnseenWriteCounter>(helper_)),
          local_(std::make_shared<FakeLocalSide>(fans_, clock_)),
          hybrid_(
              std::make_shared<HybridFanController>(counter_, local_, schedule.allowLocalWrites)),
          store_(std::make_shared<CheckedStore>()),
          loop_(std::make_shared<SilentProvider>(), hybrid_, store_, events_, nullptr,
                ControlLoop::Environment{clock_}) {
        local_->faults = &faults_;
        local_->helperResetTimedOut = [this] {
            return std::exchange(counter_->resetTimedOut, false);
        };
        local_->trace = &helper_->helper().trace;
        local_->origin = origin_;
        fans_.modeLeavesFansToSystem = [this] { return leavesFansToSystem(); };
        fans_.ordaxInDoubt = [this] { return helper_->inDoubt(); };
        fans_.ordaxHandsBackForItsDoubt = [this] { return handsBackForItsDoubt(); };
        store_->check = [this](ControlAuthorityState authority, const char* row) {
            if (rowBroken_) {
                return;
            }
            if (auto broken = compareAuthority(authority, now(), kTick.count())) {
                rowBroken_ = "(vii) a captured " + std::string(row) + " row: " + *broken;
            } else if (dueToAgree(now(), kTick.count())) {
                ++coverage_.rowsCompared;
            }
        };
    }

    ~Simulation() {
        fans_.modeLeavesFansToSystem = nullptr;
        fans_.ordaxInDoubt = nullptr;
        fans_.ordaxHandsBackForItsDoubt = nullptr;
    }
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // The invariants broken, the first time each was.
    std::vector<std::string> run() {
        if (schedule_.fansLeftManual) {
            fans_.leftManualByAKilledRun();
        }
        if (schedule_.capture) {
            loop_.setActiveProfilingRunID(1);
        }
        // As the application launches, under the first stretch's faults: the
        // hand-back first, then the persisted mode.
        setFaults(schedule_.segments.front().faults);
        const bool pathWorked = resetPathWorks();
        fans_.ordaxHandsBack();
        command([&] { loop_.stop(); }, false);
        noteOwnHandBack();
        record(checkStop("launch", pathWorked));
        changeMode(schedule_.launchMode);
        for (const Segment& segment : schedule_.segments) {
            setFaults(segment.faults);
            segment.helperEvent.arm(helper_->helper());
            const bool stuck = helper_->helper().busy() || helper_->replyOwed();
            record(apply(segment));
            if (segment.command == CommandKind::quit) {
                afterQuit(segment, stuck);
                return found_;
            }
            applyOtherWrite(segment);
            for (int i = 0; i < segment.ticks; ++i) {
                if (i == segment.helperEvent.atTick) {
                    happen(segment.helperEvent);
                }
                record(step());
            }
        }
        tail();
        return found_;
    }

    // What landed on the fans and what the loop said, for a replay.
    std::string trace() const {
        std::string out;
        for (const std::string& line : trace_) {
            out += "  " + line + "\n";
        }
        out += "  landed:\n";
        for (const std::string& line : helper_->helper().trace) {
            out += "    " + line + "\n";
        }
        return out;
    }
    Coverage coverage() const {
        Coverage c = coverage_;
        const test::SimulatedHelperProcess& helper = helper_->helper();
        c.lateLandings = helper.landedAfterTheClientGaveUp > 0;
        c.goneClientWrites = helper.goneClientWritesCompared;
        c.connectionEnds = helper.connectionEndsCompared;
        c.watchdogSilences = helper.watchdogSilencesCompared;
        c.watchdogHandBacks = helper.watchdogHandBacksCompared;
        c.owedHandBacks = helper.owedHandBacksCompared;
        c.killedWriteLanded = helper.killedWritesLanded > 0;
        c.stopWithRequestsInFlight = helper.stopsWithRequestsInFlight > 0;
        c.watchdogBeforeAWrite = helper.watchdogTurnsBeforeAWrite > 0;
        c.writesGivenUp = helper.writesGivenUp;
        c.landedAfterGiveUp = helper.landedAfterGiveUp;
        c.landedAfterDeath = helper.landedAfterDeath;
        c.landedAfterLocalHandBack = helper.landedAfterLocalHandBack;
        c.handBackWritesLandedLate = helper.handBackWritesLandedLate;
        c.accessesLostSeveralWrites = helper.accessesLostSeveralWrites;
        c.handBackMasksRevivedAFan = helper.handBackMasksRevivedAFan;
        c.ordaxMasksRevivedAFan = helper.ordaxMasksRevivedAFan;
        c.writesKeptForGood = helper.writesKeptForGood;
        c.ordaxReachedWhileLeft = fans_.ordaxReachedWhileLeft;
        for (const int resets : fans_.anothersLateResets) {
            c.lateResetsOfAnothers += resets;
        }
        c.ordaxTookAnothersFan = fans_.ordaxTookAnothersFan;
        c.landingsNeverTold = helper.landingsNeverTold;
        noteLateResetCoverage(c);
        c.commandsResetAnothers = fans_.commandsResetAnothers;
        return c;
    }

  private:
    // A command may make the calls that find a failure; once one is known it
    // waits its turn as the tick does. What it changes (a mode that drives the
    // fans) finds the failure afresh in the ticks after it. A stop hands the
    // fans back whatever is known: its calls are not counted.
    template <class Command>
    void command(Command&& issue, bool counted = true) {
        const bool failureKnown = helper_->waits.size() > epochStartWait_;
        if (!failureKnown) {
            beginEpoch();
        }
        const std::size_t before = helper_->waits.size();
        helper_->inCommand = true;
        fans_.ordaxInCommand = true;
        issue();
        helper_->inCommand = false;
        fans_.ordaxInCommand = false;
        if (!counted) {
            helper_->waits.resize(before);
        } else if (failureKnown) {
            record(checkWaits());
        }
        beginEpoch();
        quietSince_ = now();
        record(strayed());
    }

    void changeMode(ControlMode mode) {
        // A change into a mode that leaves the fans to the system hands them back.
        const bool handsBack = mode != loop_.mode() && (mode == ControlMode::systemAuto ||
                                                        mode == ControlMode::quietHybrid);
        if (handsBack) {
            fans_.ordaxHandsBack();
        }
        command([&] { loop_.setMode(mode); });
        if (handsBack) {
            noteOwnHandBack();
        }
    }
    // A command that hands the fans back, or the fallback, left a hand-back owed: it is paid for
    // its own reason, whatever else it pays.
    void noteOwnHandBack() {
        ownHandBackOwed_ = ownHandBackOwed_ || loop_.fanAuthority().handBackOwed();
    }

    // What another writer does as a stretch begins; a change to the fans
    // that Ordax is to notice, as a fault is.
    void applyOtherWrite(const Segment& segment) {
        std::vector<std::int64_t> fans{segment.otherFan};
        if (segment.everyFan) {
            fans = {0, 1};
            coverage_.programTookEveryFan += segment.other == OtherWrite::programReleases ? 0 : 1;
        }
        const std::int64_t fan = segment.otherFan;
        switch (segment.other) {
            case OtherWrite::none:
                return;
            case OtherWrite::programKeeps:
                keptFans_ = fans;
                letGo_ = segment.letsGo;
                letGoAt_.reset();
                nextKeep_ = now() + kKeeperPeriod;
                [[fallthrough]];
            case OtherWrite::programTakes:
                programTakes(fans);
                break;
            case OtherWrite::programReleases:
                for (const std::int64_t each : fans) {
                    std::erase(keptFans_, each);
                }
                programReleases(fans);
                break;
            case OtherWrite::clientTakes:
                clientFan_ = fan;
                nextClientWrite_ = now() + kKeeperPeriod;
                helper_->helper().otherClientTakes(fan, kOtherClientRPM);
                break;
            case OtherWrite::clientReleases:
                if (clientFan_ == fan) {
                    clientFan_.reset();
                }
                helper_->helper().otherClientReleases(fan);
                break;
            case OtherWrite::clientLeaves:
                clientFan_.reset();
                helper_->helper().otherClientLeaves();
                break;
        }
        quietSince_ = now();
    }
    // Another program writes its fans manual at once, or automatic, each in the same step.
    void programTakes(const std::vector<std::int64_t>& fans) {
        for (const std::int64_t fan : fans) {
            programHolds_.insert(fan);
            fans_.setManual(fan, true, std::nullopt, now(), test::Writer::otherProgram);
            fans_.setTarget(fan, kOtherProgramRPM, test::Writer::otherProgram);
            noteOther("another program: fan " + std::to_string(fan) + " manual");
        }
    }
    void programReleases(const std::vector<std::int64_t>& fans) {
        for (const std::int64_t fan : fans) {
            programHolds_.erase(fan);
            fans_.setManual(fan, false, std::nullopt, now(), test::Writer::otherProgram);
            noteOther("another program: fan " + std::to_string(fan) + " automatic");
        }
    }
    // The program that keeps fans looks every second and takes them all again
    // if one is automatic; one that is to let go does so once it found one
    // reset while the machine keeps a write (it stops there, or writes them
    // automatic some looks later). The other client writes its fan every
    // second until it lets it go.
    void keepFans() {
        if (!keptFans_.empty() && now() >= nextKeep_ - kEpsilon) {
            nextKeep_ += kKeeperPeriod;
            const bool reset =
                std::any_of(keptFans_.begin(), keptFans_.end(), [this](std::int64_t fan) {
                    return !fans_.fans[static_cast<std::size_t>(fan)].manual;
                });
            if (letGoAt_ && now() >= *letGoAt_ - kEpsilon) {
                letsGo(false);
            } else if (reset && letGo_ && !letGoAt_ && helper_->helper().machineKeepsAnyWrite()) {
                if (letGo_->stopsAtTheReset) {
                    letsGo(true);
                } else {
                    programTakes(keptFans_);
                    letGoAt_ = now() + letGo_->looksLater * kKeeperPeriod;
                }
            } else if (reset) {
                programTakes(keptFans_);
            }
        }
        if (clientFan_ && now() >= nextClientWrite_ - kEpsilon) {
            nextClientWrite_ += kKeeperPeriod;
            helper_->helper().otherClientTakes(*clientFan_, kOtherClientRPM);
        }
    }
    // The keeper lets go of its fans: it stops looking, leaving a fan it found reset as it is, or
    // writes them automatic.
    void letsGo(bool stops) {
        ++coverage_.keepersLetGo;
        if (stops) {
            for (const std::int64_t fan : keptFans_) {
                programHolds_.erase(fan);
                noteOther("another program stops keeping fan " + std::to_string(fan));
            }
        } else {
            programReleases(keptFans_);
        }
        keptFans_.clear();
        letGo_.reset();
        letGoAt_.reset();
    }
    void noteOther(const std::string& what) {
        helper_->helper().trace.push_back(std::to_string(now() - origin_) + " s: " + what);
    }

    // (viii): the mode leaves the fans to the system, cooldown aside.
    bool leavesFansToSystem() const {
        const ControlMode mode = loop_.mode();
        return !cooldown_ && (mode == ControlMode::systemAuto ||
                              (mode == ControlMode::quietHybrid &&
                               loop_.fanAuthority().claim() == ControlAuthorityState::system));
    }
    std::optional<std::string> strayed() {
        if (fans_.ordaxStrayed.empty()) {
            return std::nullopt;
        }
        const std::string first = fans_.ordaxStrayed.front();
        fans_.ordaxStrayed.clear();
        return "(viii) a " + first +
               " of Ordax's reached the fans while the mode left them to the system and nothing "
               "of Ordax's could reach them";
    }

    std::optional<std::string> apply(const Segment& segment) {
        switch (segment.command) {
            case CommandKind::none:
                return std::nullopt;
            case CommandKind::setMode:
                changeMode(segment.mode);
                return std::nullopt;
            case CommandKind::cooldownOn:
                cooldown_ = true;
                command([&] { loop_.setExternalCooldownMaxFans(true); });
                return std::nullopt;
            case CommandKind::cooldownOff:
                if (cooldown_) {
                    fans_.ordaxHandsBack();
                }
                cooldown_ = false;
                command([&] { loop_.setExternalCooldownMaxFans(false); });
                noteOwnHandBack();
                return std::nullopt;
            case CommandKind::stop:
            case CommandKind::quit: {
                cooldown_ = false;
                fans_.ordaxHandsBack();
                const bool pathWorked = resetPathWorks();
                command([&] { loop_.stop(); }, false);
                noteOwnHandBack();
                return checkStop(segment.command == CommandKind::stop ? "stop" : "quit",
                                 pathWorked);
            }
            case CommandKind::helperRestarts:
                // A helper that goes away hands the fans back; the new one does too as it starts.
                helper_->restart();
                beginEpoch();
                quietSince_ = now();
                return std::nullopt;
        }
        return std::nullopt;
    }

    void setFaults(const Faults& faults) {
        if (faults.helper != faults_.helper || faults.stallIn) {
            beginEpoch();
        }
        if (faults.any() || faults_.any()) {
            quietSince_ = now();
        }
        faults_ = faults;
        helper_->setFault(faults.helper, faults.helperResets);
        if (faults.stallIn) {
            helper_->stallNext(*faults.stallIn, faults.stallSeconds, faults.linkGivesUp);
        } else {
            helper_->disarmStall();
        }
        fans_.readingsVanish = faults.readingsVanish;
        resetsAnsweredSince_.reset();
        noteResetPath();
    }

    void happen(const HelperEvent& event) {
        event.happen(helper_->helper());
        if (event.kind != HelperEvent::Kind::none) {
            beginEpoch();
        }
        quietSince_ = now();
    }

    // The application is gone: its connection ends with it, and the helper alone looks after
    // the fans. A stuck write or queue runs out, the faults end, and once the helper has been
    // idle for its watchdog's time, no fan of Ordax's is still manual: (iii) for a quit whose
    // hand-back could not be answered at once. Local writes, which the helper does not know
    // of, are left to (iii) as the quit found them.
    void afterQuit(const Segment& segment, bool stuck) {
        // A write the machine still keeps is as stuck as one the helper holds.
        stuck = stuck || helper_->helper().machineKeepsWrites();
        helper_->quit();
        for (int i = 0; i < segment.ticks; ++i) {
            helper_->advance(kTick.count());
            record(helperPromises());
            record(checkLateResets());
        }
        helper_->helper().otherClientLeaves();
        setFaults(Faults{});
        std::optional<double> idleSince;
        const double giveUp = now() + 200;
        const int orphansBefore = helper_->helper().landedAfterDeath;
        while (now() < giveUp && (!idleSince || now() - *idleSince < kWatchedPastBound)) {
            helper_->advance(kTick.count());
            record(helperPromises());
            record(checkLateResets());
            if (helper_->helper().busy() || helper_->helper().machineKeepsWrites()) {
                idleSince.reset();
            } else if (!idleSince) {
                idleSince = now();
            }
        }
        // A write whose helper died before it landed is nobody's to hand back once Ordax has
        // gone: the next launch's hand-back is.
        if (schedule_.allowLocalWrites || helper_->helper().landedAfterDeath > orphansBefore) {
            return;
        }
        coverage_.stuckStopsCompared += stuck ? 1 : 0;
        if (fans_.ordaxHolds()) {
            record(std::string("(iii) quit") + (stuck ? " with a stuck write or queue" : "") +
                   ": a fan Ordax had written stayed manual once the helper had run out of what "
                   "it held");
        }
    }

    // (ix): once the helper answers again after Ordax's calls failed, Ordax's next call comes
    // within a contact interval (and the tick that makes it).
    void noteLiveness() {
        const bool answering = helper_->helper().answersNow();
        if (answering && !helperAnswered_ && helper_->lastCallFailed()) {
            liveSince_ = now();
            callsWhenLive_ = helper_->callsMade();
        }
        helperAnswered_ = answering;
    }
    std::optional<std::string> checkLiveness() {
        if (!liveSince_) {
            return std::nullopt;
        }
        if (!helper_->helper().answersNow() || loop_.fanAuthority().inFallback() ||
            hybrid_->prefersLocal()) {
            liveSince_.reset();
            return std::nullopt;
        }
        if (helper_->callsMade() > callsWhenLive_) {
            ++coverage_.livenessCompared;
            liveSince_.reset();
            return std::nullopt;
        }
        if (now() - *liveSince_ > kContactInterval.count() + kTick.count() + kEpsilon) {
            std::ostringstream out;
            out << "(ix) the helper answers again since " << *liveSince_ - origin_
                << " s, and Ordax has not called it for " << now() - *liveSince_ << " s";
            liveSince_.reset();
            return out.str();
        }
        return std::nullopt;
    }

    // (x): what the helper promises, as the fans show it.
    std::optional<std::string> helperPromises() const {
        const auto& broken = helper_->helper().broken;
        if (broken.empty()) {
            return std::nullopt;
        }
        return "(x) the helper broke a promise: " + broken.front().what;
    }

    std::optional<std::string> step() {
        keepFans();
        const bool onTrial = loop_.fanAuthority().onTrial();
        tickStart_ = now();
        noteLiveness();
        owedAsTheTickBegan_ = loop_.fanAuthority().handBackOwed();
        fallbackAsTheTickBegan_ = loop_.fanAuthority().inFallback();
        inTick_ = true;
        // A calm machine, so that quiet hybrid leaves the fans to the system.
        loop_.tickNow(test::calmMachineSample(clock_->now()));
        inTick_ = false;
        record(checkLiveness());
        // A hand-back the fallback owes is its own until one is answered.
        if (loop_.fanAuthority().inFallback()) {
            noteOwnHandBack();
        }
        ownHandBackOwed_ = ownHandBackOwed_ && loop_.fanAuthority().handBackOwed();
        helper_->advance(kTick.count());
        // Another client, while it is there, reads the fans each second.
        if (++ticks_ % 4 == 0) {
            helper_->helper().otherClientChats();
        }
        record(helperPromises());
        if (!onTrial && loop_.fanAuthority().onTrial()) {
            beginEpoch();
        }
        if (faults_.any() || helper_->stallEnds() || helper_->helper().machineKeepsWrites()) {
            quietSince_ = now();
        }
        noteResetPath();
        if (replaySeed() || std::getenv("ORDAX_SIM_TRACE")) {
            std::ostringstream line;
            line << tickStart_ - origin_ << " s: status " << toString(loop_.status())
                 << ", authority " << toString(loop_.controlAuthorityState()) << ", fans "
                 << (fans_.allAutomatic() ? "automatic"
                     : fans_.allManual()  ? "manual"
                                          : "mixed")
                 << (fans_.ordaxHolds() ? " (Ordax's)" : "")
                 << (fans_.anotherHolds() ? " (another's)" : "") << ", owed "
                 << loop_.fanAuthority().handBackOwed() << ", fallback "
                 << loop_.fanAuthority().inFallback() << ", heard "
                 << (fans_.heardAt() ? std::to_string(*fans_.heardAt() - origin_) : "not yet");
            if (trace_.empty() || trace_.back().substr(trace_.back().find(':')) !=
                                      line.str().substr(line.str().find(':'))) {
                trace_.push_back(line.str());
            }
        }
        record(rowBroken_);
        record(strayed());
        noteOtherWriters();
        record(checkLateResets());
        if (schedule_.reaches.untoldLandingsHandedBackAtTheNextTick) {
            record(checkUntoldLandingsHandedBack());
        }
        return checkAfterStep();
    }

    // For a hand-made schedule with no other writer: a fan a kept write set as it landed untold
    // reads manual no longer than a watchdog period and a tick while the helper that watches the
    // write can hand back.
    std::optional<std::string> checkUntoldLandingsHandedBack() {
        const test::SimulatedHelperProcess& helper = helper_->helper();
        for (std::size_t fan = 0; fan < fans_.fans.size(); ++fan) {
            const SimulatedFans::Fan& state = fans_.fans[fan];
            const auto kept = helper.keptWrites.find(state.setByKept);
            const bool untold = state.manual && kept != helper.keptWrites.end() &&
                                !kept->second.toldAt &&
                                kept->second.helperRun == helper.helperRun() &&
                                helper.handsBackNow() && !helper.busy();
            if (!untold) {
                untoldManualSince_[fan].reset();
                continue;
            }
            if (!untoldManualSince_[fan]) {
                untoldManualSince_[fan] = now();
            }
            const double limit = HelperService::kWatchdogPeriod.count() + kTick.count();
            if (now() - *untoldManualSince_[fan] > limit + kEpsilon) {
                return "(x) fan " + std::to_string(fan) + ", set by kept write " +
                       std::to_string(state.setByKept) +
                       " as it landed untold, stayed manual past the helper's next watchdog "
                       "tick with no other writer about";
            }
        }
        return std::nullopt;
    }

    // Whether a hand-back of Ordax's going out now is made for a write of its own whose fate went
    // unseen: made in a tick (a command's is its own) out of the fallback (the fallback's, its
    // trials' included, are its own), not as a read tells the helper of a hand-back made elsewhere,
    // and not while a hand-back a command or the fallback made is still owed (that one pays for
    // its own reason). What is left is the loop handing back a manual fan it read while its client
    // doubted a write, or that a late reply said a write of its own took: at once, or in a later
    // tick when the contact schedule or a failure put it off.
    bool handsBackForItsDoubt() {
        const bool forDoubt = inTick_ && !fans_.ordaxInCommand && !counter_->reading &&
                              !loop_.fanAuthority().inFallback() && !fallbackAsTheTickBegan_ &&
                              !ownHandBackOwed_;
        coverage_.ordaxDoubtHandBacksOwedAsTheTickBegan += forDoubt && owedAsTheTickBegan_ ? 1 : 0;
        return forDoubt;
    }

    // (xi), per write: every reset of another writer's fan made for a late write's sake is
    // assigned to a slot of a write given up on or unseen whose window holds it, two slots a write
    // for each fan. A write is one the link gave up on (kept by the machine, whoever wrote it; a
    // killed helper's kept too), or one of Ordax's taking a fan whose fate its client did not see;
    // one of Ordax's that the link gave up on is both, and one write.
    struct JudgedWrite {
        std::string what;
        // The SMC's numbers of its kept writes: the machine carrying one out is this write's.
        std::vector<std::uint64_t> kept;
        // The helper's watch: from when it was kept, by that run of the helper, to its told
        // landing or the end of its watch (its last look), plus a watchdog period and a tick, and
        // as long as the helper could not hand back then; or to that helper's end.
        int helperRun = 0;
        double keptAt = 0;
        bool anyFan = false;
        std::int64_t fan = 0;
        std::optional<double> toldAt;
        double blockedPastEnd = 0;
        std::optional<double> helperClosed;
        // Ordax's doubt: from when it was sent to the end of its window, once a read answered
        // after that end (its last look) and nothing was owed, plus a contact interval and a tick.
        std::optional<double> sentAt;
        std::optional<double> lookedAt;
        std::optional<double> clientClosed;
    };
    static constexpr std::size_t kSlotsPerWrite = 2;

    // The write judged for a request of Ordax's, when it has room for what `fits` asks; a new
    // one otherwise.
    template <class Fits>
    JudgedWrite* writeOfRequest(std::optional<std::uint64_t> request, Fits fits) {
        if (request) {
            if (auto found = requestWrite_.find(*request);
                found != requestWrite_.end() && fits(judged_[found->second])) {
                return &judged_[found->second];
            }
        }
        judged_.push_back({});
        if (request && requestWrite_.count(*request) == 0) {
            requestWrite_[*request] = judged_.size() - 1;
        }
        return &judged_.back();
    }

    void noteJudgedWrites(double step) {
        const test::SimulatedHelperProcess& helper = helper_->helper();
        for (const auto& [id, kept] : helper.keptWrites) {
            if (keptJudged_.count(id) != 0) {
                continue;
            }
            keptJudged_.insert(id);
            // A second kept write of one request of Ordax's is a write of its own.
            JudgedWrite* write = writeOfRequest(
                kept.ordaxRequest, [](const JudgedWrite& each) { return each.kept.empty(); });
            keptWrite_[id] = static_cast<std::size_t>(write - judged_.data());
            write->what += (write->what.empty() ? "" : ", ") + std::string("kept write ") +
                           std::to_string(id) + " (" + kept.key + ")";
            write->kept.push_back(id);
            write->helperRun = kept.helperRun;
            write->keptAt = kept.keptAt;
            write->anyFan = kept.key == "FS! ";
            write->fan = kept.fan;
        }
        for (std::size_t i = unseenJudged_; i < counter_->writes.size(); ++i) {
            const UnseenWriteCounter::Unseen& unseen = counter_->writes[i];
            JudgedWrite* write = writeOfRequest(
                unseen.request, [](const JudgedWrite& each) { return !each.sentAt; });
            write->what += (write->what.empty() ? "" : ", ") +
                           std::string("Ordax's unseen write of fan ") +
                           std::to_string(unseen.fan) + " sent at " +
                           std::to_string(unseen.sentAt - origin_) + " s";
            write->sentAt = unseen.sentAt;
        }
        unseenJudged_ = counter_->writes.size();
        // Windows that end.
        const double watch = HelperService::kLateWriteWatch.count();
        const double slack = HelperService::kWatchdogPeriod.count() + kTick.count() + kEpsilon;
        const bool helperBlocked = !helper.handsBackNow() || helper.busy();
        for (JudgedWrite& write : judged_) {
            if (write.helperRun != 0 && !write.helperClosed) {
                for (const std::uint64_t id : write.kept) {
                    const auto& kept = helper.keptWrites.at(id);
                    if (kept.toldAt && !write.toldAt) {
                        write.toldAt = kept.toldAt;
                    }
                }
                const double end = write.toldAt.value_or(write.keptAt + watch);
                if (auto ended = helper.runEnded.find(write.helperRun);
                    ended != helper.runEnded.end()) {
                    write.helperClosed = ended->second;
                } else if (now() > end && helperBlocked) {
                    write.blockedPastEnd += step;
                } else if (now() > end + write.blockedPastEnd + slack) {
                    write.helperClosed = now();
                }
            }
            if (write.sentAt && !write.clientClosed) {
                const double end =
                    *write.sentAt + test::SimulatedHelperSide::Options{}.lateWriteWindow;
                const bool owed = loop_.fanAuthority().handBackOwed();
                if (!write.lookedAt && now() >= end && fans_.lastReadAnswered &&
                    *fans_.lastReadAnswered >= end && !owed) {
                    write.lookedAt = now();
                }
                if (write.lookedAt && !owed &&
                    now() > *write.lookedAt + kContactInterval.count() + kTick.count()) {
                    write.clientClosed = now();
                }
            }
        }
    }

    static bool within(double at, double from, const std::optional<double>& to) {
        return at >= from - kEpsilon && (!to || at <= *to + kEpsilon);
    }
    static bool assignable(const test::LateReset& reset, const JudgedWrite& write) {
        switch (reset.cause) {
            case test::ResetCause::helperLateWrite:
                return write.helperRun != 0 && write.helperRun == reset.helperRun &&
                       (write.anyFan || static_cast<std::size_t>(write.fan) == reset.fan) &&
                       within(reset.at, write.keptAt, write.helperClosed);
            case test::ResetCause::machineCarriesOut:
                return std::find(write.kept.begin(), write.kept.end(), reset.kept) !=
                       write.kept.end();
            case test::ResetCause::ordaxDoubt:
                return write.sentAt && within(reset.at, *write.sentAt, write.clientClosed);
            case test::ResetCause::ownReason:
                break;
        }
        return false;
    }
    static const char* describe(test::ResetCause cause) {
        switch (cause) {
            case test::ResetCause::helperLateWrite:
                return "the helper's hand-back for a write its link gave up on";
            case test::ResetCause::machineCarriesOut:
                return "the machine carrying out a kept write";
            case test::ResetCause::ordaxDoubt:
                return "a hand-back of Ordax's for a write of its own it doubts";
            case test::ResetCause::ownReason:
                break;
        }
        return "?";
    }
    // The resets of `fan` assigned to the writes' slots (each slot's reset, or -1); the first
    // that found none, if any. Augmenting paths: each reset is placed in turn, moving earlier ones
    // to other slots where that frees one, so that a reset is left over only when no assignment
    // of them all exists.
    std::optional<std::size_t> assign(std::size_t fan, std::vector<int>& slots) const {
        std::vector<std::size_t> resets;
        for (std::size_t i = 0; i < fans_.lateResets.size(); ++i) {
            if (fans_.lateResets[i].fan == fan) {
                resets.push_back(i);
            }
        }
        std::stable_sort(resets.begin(), resets.end(), [this](std::size_t a, std::size_t b) {
            return fans_.lateResets[a].at < fans_.lateResets[b].at;
        });
        slots.assign(judged_.size() * kSlotsPerWrite, -1);
        std::vector<bool> visited;
        std::function<bool(std::size_t)> place = [&](std::size_t reset) {
            for (std::size_t w = 0; w < judged_.size(); ++w) {
                if (!assignable(fans_.lateResets[reset], judged_[w])) {
                    continue;
                }
                for (std::size_t k = 0; k < kSlotsPerWrite; ++k) {
                    const std::size_t slot = w * kSlotsPerWrite + k;
                    if (visited[slot]) {
                        continue;
                    }
                    visited[slot] = true;
                    if (slots[slot] < 0 || place(static_cast<std::size_t>(slots[slot]))) {
                        slots[slot] = static_cast<int>(reset);
                        return true;
                    }
                }
            }
            return false;
        };
        for (const std::size_t reset : resets) {
            visited.assign(slots.size(), false);
            if (!place(reset)) {
                return reset;
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> checkLateResets() {
        const double step = now() - lastJudgedAt_;
        lastJudgedAt_ = now();
        noteJudgedWrites(step);
        ++coverage_.lateResetsCompared;
        coverage_.keptFanWhileWriteKept |=
            !keptFans_.empty() && helper_->helper().machineKeepsAnyWrite();
        if (fans_.lateResets.size() == resetsJudged_ || lateResetsBroken_) {
            return std::nullopt;
        }
        resetsJudged_ = fans_.lateResets.size();
        for (std::size_t fan = 0; fan < fans_.fans.size(); ++fan) {
            std::vector<int> slots;
            const auto left = assign(fan, slots);
            if (!left) {
                continue;
            }
            lateResetsBroken_ = true;
            const test::LateReset& reset = fans_.lateResets[*left];
            std::ostringstream out;
            out << "(xi) another writer's fan " << fan << " was reset for a late write's sake at "
                << reset.at - origin_ << " s (" << describe(reset.cause)
                << ") with no slot left of a write given up on or unseen whose window holds it: "
                << fans_.anothersLateResets[fan] << " such resets of it, " << judged_.size()
                << " writes";
            trace_.push_back(out.str());
            for (const test::LateReset& each : fans_.lateResets) {
                std::ostringstream line;
                line << "  reset of fan " << each.fan << " at " << each.at - origin_
                     << " s: " << describe(each.cause);
                trace_.push_back(line.str());
            }
            for (const JudgedWrite& write : judged_) {
                std::ostringstream line;
                line << "  write: " << write.what;
                if (write.helperRun != 0) {
                    line << "; watched by helper run " << write.helperRun << " from "
                         << write.keptAt - origin_ << " s to "
                         << (write.helperClosed ? std::to_string(*write.helperClosed - origin_)
                                                : std::string("now"));
                }
                if (write.sentAt) {
                    line << "; in doubt from " << *write.sentAt - origin_ << " s to "
                         << (write.clientClosed ? std::to_string(*write.clientClosed - origin_)
                                                : std::string("now"));
                }
                trace_.push_back(line.str());
            }
            return out.str();
        }
        return std::nullopt;
    }

    // The resets judged, by whose hand-back, and the writes that spent both slots on one fan.
    void noteLateResetCoverage(Coverage& c) const {
        c.lateWritesJudged = static_cast<int>(judged_.size());
        for (const test::LateReset& reset : fans_.lateResets) {
            c.lateResetsByHelper += reset.cause == test::ResetCause::helperLateWrite ? 1 : 0;
            c.lateResetsByMachine += reset.cause == test::ResetCause::machineCarriesOut ? 1 : 0;
            c.lateResetsByOrdax += reset.cause == test::ResetCause::ordaxDoubt ? 1 : 0;
        }
        for (std::size_t fan = 0; fan < fans_.fans.size(); ++fan) {
            std::vector<int> slots;
            if (assign(fan, slots)) {
                continue;
            }
            for (std::size_t w = 0; w < judged_.size(); ++w) {
                c.writesResetTwice +=
                    slots[w * kSlotsPerWrite] >= 0 && slots[w * kSlotsPerWrite + 1] >= 0 ? 1 : 0;
            }
        }
    }

    void noteOtherWriters() {
        for (const SimulatedFans::Fan& fan : fans_.fans) {
            coverage_.programHeld |= fan.manual && fan.heldBy == test::Writer::otherProgram;
            coverage_.clientHeld |= fan.manual && fan.heldBy == test::Writer::otherClient;
        }
        coverage_.programKept |= !keptFans_.empty();
        if (leavesFansToSystem() && !fans_.ordaxMayReach()) {
            ++coverage_.leftAloneSteps;
            coverage_.leftAloneWithAnothers += fans_.anotherHolds() ? 1 : 0;
        }
    }

    // No more commands; faults stop (the readings may stay away), and a
    // stall under way runs out. At the bound the state must be as the mode
    // asks; it is watched for a while after.
    void tail() {
        Faults quiet;
        quiet.readingsVanish = schedule_.tailKeepsFansVanished;
        setFaults(quiet);
        while (helper_->stallEnds() || helper_->helper().machineKeepsWrites()) {
            record(step());
        }
        quietSince_ = now();
        const double bound = quietSince_ + kSettleBound.count();
        while (now() < bound - kEpsilon) {
            record(step());
        }
        if (!schedule_.tailKeepsFansVanished) {
            coverage_.comparedAtBound = true;
            coverage_.fallbackCompared = fallbackSeen_;
            if (std::string broken = expectedStateHolds(); !broken.empty()) {
                record(broken + " at the bound");
            }
        }
        while (now() < bound + kWatchedPastBound) {
            record(step());
        }
    }

    std::optional<std::string> checkStop(const char* what, bool pathWorked) {
        if (!pathWorked) {
            return std::nullopt;
        }
        ++coverage_.stopsCompared;
        // Another client of the helper may take a fan again once the hand-back is done.
        if (std::any_of(fans_.fans.begin(), fans_.fans.end(), [](const SimulatedFans::Fan& fan) {
                return fan.manual && fan.heldBy != test::Writer::otherClient;
            })) {
            return std::string("(iii) ") + what + " with a working write path left a fan manual";
        }
        return std::nullopt;
    }

    // Whether the writer whose write holds `fan` manual still holds it: another program that took
    // it and has not let go (its writes land as it makes them), or another client of the helper
    // (its release is a write of the helper's, which the machine may keep for good, and the
    // hand-back at its connection's end is the helper's promise, (x)).
    bool stillHeld(std::size_t fan) const {
        const SimulatedFans::Fan& state = fans_.fans[fan];
        return (state.heldBy == test::Writer::otherProgram &&
                programHolds_.count(static_cast<std::int64_t>(fan)) != 0) ||
               state.heldBy == test::Writer::otherClient;
    }

    // Whether a reset reaches the fans at once, by the hybrid controller's own routing.
    bool resetPathWorks() const {
        const bool helperResets = helper_->answersResetsNow();
        const bool localResets = schedule_.allowLocalWrites && !faults_.localResetsFail;
        if (schedule_.allowLocalWrites && hybrid_->prefersLocal()) {
            return localResets;
        }
        return helperResets || localResets;
    }
    void noteResetPath() {
        if (!resetPathWorks()) {
            resetsAnsweredSince_.reset();
        } else if (!resetsAnsweredSince_) {
            resetsAnsweredSince_ = now();
        }
    }

    // What (i) asks once nothing fails: empty when it holds.
    std::string expectedStateHolds() {
        const ControlMode mode = loop_.mode();
        const bool drives = cooldown_ || mode == ControlMode::quiet ||
                            mode == ControlMode::performance ||
                            (mode == ControlMode::quietHybrid &&
                             loop_.fanAuthority().claim() == ControlAuthorityState::ordax);
        const ControlStatus status = loop_.status();
        const ControlAuthorityState authority = loop_.controlAuthorityState();
        if (loop_.fanAuthority().inFallback()) {
            return "(ii) the fallback outlasts a helper that answers everything";
        }
        if (drives && !(fans_.allManual() && status == ControlStatus::manual &&
                        authority == ControlAuthorityState::ordax)) {
            return "(i) the mode asks Ordax to drive the fans, but fans " +
                   std::string(fans_.allManual() ? "manual" : "not all manual") + ", status " +
                   std::string(toString(status)) + ", authority " +
                   std::string(toString(authority));
        }
        // A fan manual whose writer let go of it is nobody's: a late write's, left manual.
        if (!drives) {
            ++coverage_.unheldFansCompared;
            for (std::size_t fan = 0; fan < fans_.fans.size(); ++fan) {
                if (fans_.fans[fan].manual && !stillHeld(fan)) {
                    const test::Writer by = fans_.fans[fan].heldBy;
                    return "(i) the mode leaves the fans to the system, but fan " +
                           std::to_string(fan) + " is manual and nobody holds it (set by " +
                           (by == test::Writer::ordax          ? "a write of Ordax's"
                            : by == test::Writer::otherProgram ? "a program that let go of it"
                                                               : "a write of the helper's") +
                           ")";
                }
            }
        }
        // Fans another writer holds stay as it left them.
        if (!drives && !(fans_.automaticButAnothers() && status == ControlStatus::automatic &&
                         authority == ControlAuthorityState::system)) {
            return "(i) the mode leaves the fans to the system, but fans " +
                   std::string(fans_.automaticButAnothers() ? "automatic (but another's)"
                                                            : "not all automatic") +
                   ", status " + std::string(toString(status)) + ", authority " +
                   std::string(toString(authority));
        }
        return {};
    }

    // Whether what Ordax reports at `at` is due to agree with the fans: their
    // state reached it more than `grace` before.
    bool dueToAgree(double at, double grace) const {
        const auto heard = fans_.heardAt();
        return heard && at - *heard > grace + kEpsilon;
    }
    std::optional<std::string> compareAuthority(ControlAuthorityState authority, double at,
                                                double grace) const {
        if (!dueToAgree(at, grace)) {
            return std::nullopt;
        }
        // A fan another writer holds reads as Ordax's while a hand-back of
        // Ordax's is owed (nothing tells it from one of Ordax's own), and
        // while the mode claims the fans: the loop takes a manual fan it is
        // to drive for its own, whoever wrote it last; Ordax's next write
        // that goes through holds it.
        if (authority == ControlAuthorityState::ordax && !fans_.ordaxHolds() &&
            !(fans_.anotherHolds() && (fans_.ordaxMayReach() || !leavesFansToSystem()))) {
            return std::string("authority ordax while no write of Ordax holds a fan (fans ") +
                   (fans_.allAutomatic() ? "automatic)" : "manual, not by Ordax)");
        }
        if (authority == ControlAuthorityState::system && fans_.ordaxHolds() &&
            !onlyUntoldLandingsWatched()) {
            return std::string("authority system while a write of Ordax holds a fan manual");
        }
        return std::nullopt;
    }
    // Whether every fan a write of Ordax's holds was set by a kept write of its own that the
    // machine carried out untold, while that write is still watched by the helper or doubted by
    // Ordax's client: nothing either reads tells that landing from another writer's take, and the
    // watch's hand-back, its last look or the doubt's, hands it back.
    bool onlyUntoldLandingsWatched() const {
        const auto& kept = helper_->helper().keptWrites;
        for (const SimulatedFans::Fan& fan : fans_.fans) {
            if (!fan.heldByOrdax()) {
                continue;
            }
            const auto found = kept.find(fan.setByKept);
            if (fan.setByKept == 0 || found == kept.end() || found->second.toldAt) {
                return false;
            }
            const auto write = keptWrite_.find(fan.setByKept);
            if (write == keptWrite_.end()) {
                return false;
            }
            const JudgedWrite& judged = judged_[write->second];
            const bool watched = judged.helperRun != 0 && !judged.helperClosed;
            const bool doubted = judged.sentAt && !judged.clientClosed;
            if (!watched && !doubted) {
                return false;
            }
        }
        return true;
    }

    std::optional<std::string> checkAfterStep() {
        const FanAuthority authority = loop_.fanAuthority();
        // (v)
        if (loop_.status() == ControlStatus::automatic) {
            coverage_.statusAutomaticSeen = true;
            if (authority.handBackOwed() || authority.holder() != ControlAuthorityState::system) {
                return "(v) status automatic while a hand-back is owed or Ordax holds the fans";
            }
        }
        // (vii): a tick that began after the fans' state reached Ordax has had its say.
        // A row is written before its tick's calls: it may show the tick before.
        const double grace = now() - tickStart_;
        if (dueToAgree(now(), grace)) {
            ++coverage_.authorityCompared;
            if (auto broken = compareAuthority(loop_.controlAuthorityState(), now(), grace)) {
                return "(vii) " + *broken + " at " + std::to_string(now() - origin_) + " s";
            }
            if (loop_.status() == ControlStatus::automatic) {
                ++coverage_.statusCompared;
                if (!fans_.automaticButAnothers() && !onlyUntoldLandingsWatched()) {
                    return std::string("(vii) status automatic while a write of Ordax holds a fan");
                }
            }
        }
        if (authority.failedTrials() >= kTrialsToLongestBackOff) {
            coverage_.longestBackOff = true;
        }
        // (i), (ii)
        if (!fans_.readingsVanish && now() - quietSince_ >= kSettleBound.count()) {
            if (std::string broken = expectedStateHolds(); !broken.empty()) {
                return broken;
            }
        } else if (authority.inFallback()) {
            fallbackSeen_ = true;
        }
        // (vi)
        if (authority.handBackOwed()) {
            lastOwed_ = now();
        }
        if (resetsAnsweredSince_ && now() - *resetsAnsweredSince_ >= kSettleBound.count()) {
            if (lastOwed_ && *lastOwed_ >= *resetsAnsweredSince_) {
                coverage_.owedPaidCompared = true;
            }
            if (authority.handBackOwed() &&
                (authority.inFallback() || authority.claim() == ControlAuthorityState::system)) {
                return "(vi) a hand-back stays owed to a side that answers resets";
            }
        }
        // (iv)
        return checkWaits();
    }

    void beginEpoch() {
        epochStartWait_ = helper_->waits.size();
        comparedInEpoch_ = 0;
    }

    std::optional<std::string> checkWaits() {
        const auto& waits = helper_->waits;
        // The epoch's unanswered contacts, in commands too: past the finding ones, an
        // interval apart.
        std::vector<double> epoch;
        for (std::size_t i = epochStartWait_; i < waits.size(); ++i) {
            epoch.push_back(waits[i].at);
        }
        for (std::size_t i = kFindingWaits + 1; i < epoch.size(); ++i) {
            if (i > comparedInEpoch_) {
                comparedInEpoch_ = i;
                ++coverage_.waitPairs;
            }
            if (epoch[i] - epoch[i - 1] < kContactInterval.count() - kEpsilon) {
                std::ostringstream out;
                const auto& first = waits[epochStartWait_ + i - 1];
                const auto& second = waits[epochStartWait_ + i];
                out << "(iv) the loop reached for the helper at " << epoch[i - 1] - origin_
                    << " s (" << first.operation << (first.inCommand ? ", in a command" : "")
                    << ") and " << epoch[i] - origin_ << " s (" << second.operation
                    << (second.inCommand ? ", in a command" : "") << ")";
                return out.str();
            }
        }
        return std::nullopt;
    }

    double now() const { return clock_->monotonicNow().time_since_epoch().count(); }

    // Keeps the first failure of each invariant; the run goes on, so that one
    // invariant broken does not hide another.
    void record(const std::optional<std::string>& broken) {
        if (!broken) {
            return;
        }
        const std::string number = broken->substr(0, broken->find(')') + 1);
        for (const std::string& each : found_) {
            if (each.substr(0, each.find(')') + 1) == number) {
                return;
            }
        }
        std::ostringstream at;
        at << *broken << " (at " << now() - origin_ << " s)";
        found_.push_back(at.str());
    }

    const Schedule& schedule_;
    SimulatedFans fans_;
    Faults faults_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    const double origin_ = clock_->monotonicNow().time_since_epoch().count();
    std::shared_ptr<EventRing> events_ = std::make_shared<EventRing>(200, 3600, clock_);
    std::shared_ptr<SimulatedHelperSide> helper_;
    std::shared_ptr<UnseenWriteCounter> counter_;
    std::shared_ptr<FakeLocalSide> local_;
    std::shared_ptr<HybridFanController> hybrid_;
    std::shared_ptr<CheckedStore> store_;
    ControlLoop loop_;
    bool cooldown_ = false;
    double quietSince_ = 0;
    double tickStart_ = 0;
    std::optional<double> resetsAnsweredSince_;
    std::optional<double> lastOwed_;
    bool fallbackSeen_ = false;
    std::size_t epochStartWait_ = 0;
    std::size_t comparedInEpoch_ = 0;
    std::optional<std::string> rowBroken_;
    bool helperAnswered_ = true;
    std::optional<double> liveSince_;
    std::uint64_t callsWhenLive_ = 0;
    int ticks_ = 0;
    std::vector<std::string> found_;
    Coverage coverage_;
    std::vector<std::string> trace_;
    // The fans another program keeps, and how it is to let go of them.
    std::vector<std::int64_t> keptFans_;
    std::optional<LetGo> letGo_;
    std::optional<double> letGoAt_;
    double nextKeep_ = 0;
    // The fans another program holds: taken and not let go.
    std::set<std::int64_t> programHolds_;
    std::optional<std::int64_t> clientFan_;
    double nextClientWrite_ = 0;
    bool inTick_ = false;
    bool owedAsTheTickBegan_ = false;
    bool fallbackAsTheTickBegan_ = false;
    bool ownHandBackOwed_ = false;
    // (xi)'s writes and what it has judged.
    std::vector<JudgedWrite> judged_;
    std::map<std::uint64_t, std::size_t> requestWrite_;
    std::set<std::uint64_t> keptJudged_;
    std::map<std::uint64_t, std::size_t> keptWrite_;
    std::size_t unseenJudged_ = 0;
    std::size_t resetsJudged_ = 0;
    bool lateResetsBroken_ = false;
    std::vector<std::optional<double>> untoldManualSince_ = std::vector<std::optional<double>>(2);
    double lastJudgedAt_ = origin_;
};

// The kind of a broken invariant: its number and the words up to the first figure.
std::string kindOf(const std::string& broken) {
    const std::size_t cut = broken.find_first_of("0123456789", broken.find(')'));
    return broken.substr(0, std::min(cut, std::size_t{90}));
}

class FanAuthoritySimulation : public testing::TestWithParam<int> {};

TEST_P(FanAuthoritySimulation, EveryFanComesBackUnderRandomFaultSchedules) {
#if defined(__SANITIZE_THREAD__)
    // The schedules run on one thread, the loop ticked by hand on its manual clock: there is no
    // second thread for ThreadSanitizer to see, only ten minutes of its overhead on two cores.
    // The agreement of the helper side with the real client, which does run threads, stays.
    GTEST_SKIP() << "single-threaded: run under AddressSanitizer only";
#endif
    std::vector<std::uint64_t> seeds;
    if (const auto replay = replaySeed()) {
        if (GetParam() != 0) {
            GTEST_SKIP() << "replaying one seed";
        }
        seeds.push_back(*replay);
    } else {
        for (int i = 0; i < kSchedulesPerBlock; ++i) {
            seeds.push_back(static_cast<std::uint64_t>(GetParam() * kSchedulesPerBlock + i + 1));
        }
    }
    // For each kind of failure, the shortest failing schedule: the easiest to read.
    struct Failure {
        Schedule schedule;
        std::string broken;
        int count = 0;
        std::string seeds;
    };
    std::map<std::string, Failure> failures;
    int atBound = 0, fallbackJudged = 0, stopSchedules = 0, stops = 0, waitSchedules = 0,
        waitPairs = 0, longestBackOff = 0, statusAutomatic = 0, owedPaid = 0, statusSchedules = 0,
        statusCompared = 0, authoritySchedules = 0, authorityCompared = 0, rowSchedules = 0,
        rowsCompared = 0, lateLandings = 0, reachedWhileLeft = 0, leftAloneSteps = 0,
        leftAloneSchedules = 0, leftAloneWithAnothers = 0, leftAloneWithAnothersSchedules = 0,
        commandsResetAnothers = 0, programHeld = 0, programKept = 0, clientHeld = 0,
        livenessCompared = 0, livenessSchedules = 0, goneClientWrites = 0, connectionEnds = 0,
        watchdogSilences = 0, watchdogHandBacks = 0, owedHandBacks = 0, killedWriteLanded = 0,
        stopWithRequestsInFlight = 0, watchdogBeforeAWrite = 0, stuckStops = 0,
        stuckStopSchedules = 0, writesGivenUp = 0, givenUpSchedules = 0, landedAfterGiveUp = 0,
        landedAfterGiveUpSchedules = 0, landedAfterDeath = 0, landedAfterDeathSchedules = 0,
        landedAfterLocalHandBack = 0, landedAfterLocalHandBackSchedules = 0,
        handBackWritesLandedLate = 0, handBackWritesLandedLateSchedules = 0,
        accessesLostSeveralWrites = 0, accessesLostSeveralWritesSchedules = 0,
        writesKeptForGood = 0, writesKeptForGoodSchedules = 0, handBackMasksRevived = 0,
        handBackMasksRevivedSchedules = 0, ordaxMasksRevived = 0, ordaxMasksRevivedSchedules = 0,
        lateResetsCompared = 0, lateResetsSchedules = 0, keptFanWhileWriteKept = 0,
        lateResetsOfAnothers = 0, lateResetsOfAnothersSchedules = 0, ordaxTookAnothersFan = 0,
        ordaxTookAnothersFanSchedules = 0, lateWritesJudged = 0, lateWritesSchedules = 0,
        lateResetsByHelper = 0, lateResetsByMachine = 0, lateResetsByOrdax = 0,
        writesResetTwice = 0, writesResetTwiceSchedules = 0, ordaxDoubtHandBacksDeferred = 0,
        ordaxDoubtHandBacksDeferredSchedules = 0, keepersLetGo = 0, keepersLetGoSchedules = 0,
        programTookEveryFan = 0, programTookEveryFanSchedules = 0, landingsNeverTold = 0,
        landingsNeverToldSchedules = 0, unheldFansCompared = 0;
    for (const std::uint64_t seed : seeds) {
        const Schedule schedule = makeSchedule(seed);
        if (replaySeed()) {
            std::printf("%s", schedule.text().c_str());
        }
        Simulation simulation(schedule);
        const std::vector<std::string> broken = simulation.run();
        if (replaySeed()) {
            std::printf("%s", simulation.trace().c_str());
            for (const std::string& each : broken) {
                std::printf("broken: %s\n", each.c_str());
            }
        }
        const Coverage c = simulation.coverage();
        atBound += c.comparedAtBound ? 1 : 0;
        fallbackJudged += c.fallbackCompared ? 1 : 0;
        stopSchedules += c.stopsCompared > 0 ? 1 : 0;
        stops += c.stopsCompared;
        waitSchedules += c.waitPairs > 0 ? 1 : 0;
        waitPairs += c.waitPairs;
        longestBackOff += c.longestBackOff ? 1 : 0;
        statusAutomatic += c.statusAutomaticSeen ? 1 : 0;
        owedPaid += c.owedPaidCompared ? 1 : 0;
        statusSchedules += c.statusCompared > 0 ? 1 : 0;
        statusCompared += c.statusCompared;
        authoritySchedules += c.authorityCompared > 0 ? 1 : 0;
        authorityCompared += c.authorityCompared;
        rowSchedules += c.rowsCompared > 0 ? 1 : 0;
        rowsCompared += c.rowsCompared;
        lateLandings += c.lateLandings ? 1 : 0;
        reachedWhileLeft += c.ordaxReachedWhileLeft;
        leftAloneSteps += c.leftAloneSteps;
        leftAloneSchedules += c.leftAloneSteps > 0 ? 1 : 0;
        leftAloneWithAnothers += c.leftAloneWithAnothers;
        leftAloneWithAnothersSchedules += c.leftAloneWithAnothers > 0 ? 1 : 0;
        commandsResetAnothers += c.commandsResetAnothers;
        programHeld += c.programHeld ? 1 : 0;
        programKept += c.programKept ? 1 : 0;
        clientHeld += c.clientHeld ? 1 : 0;
        livenessCompared += c.livenessCompared;
        livenessSchedules += c.livenessCompared > 0 ? 1 : 0;
        goneClientWrites += c.goneClientWrites;
        connectionEnds += c.connectionEnds;
        watchdogSilences += c.watchdogSilences;
        watchdogHandBacks += c.watchdogHandBacks;
        owedHandBacks += c.owedHandBacks;
        killedWriteLanded += c.killedWriteLanded ? 1 : 0;
        stopWithRequestsInFlight += c.stopWithRequestsInFlight ? 1 : 0;
        watchdogBeforeAWrite += c.watchdogBeforeAWrite ? 1 : 0;
        stuckStops += c.stuckStopsCompared;
        stuckStopSchedules += c.stuckStopsCompared > 0 ? 1 : 0;
        writesGivenUp += c.writesGivenUp;
        givenUpSchedules += c.writesGivenUp > 0 ? 1 : 0;
        landedAfterGiveUp += c.landedAfterGiveUp;
        landedAfterGiveUpSchedules += c.landedAfterGiveUp > 0 ? 1 : 0;
        landedAfterDeath += c.landedAfterDeath;
        landedAfterDeathSchedules += c.landedAfterDeath > 0 ? 1 : 0;
        landedAfterLocalHandBack += c.landedAfterLocalHandBack;
        landedAfterLocalHandBackSchedules += c.landedAfterLocalHandBack > 0 ? 1 : 0;
        handBackWritesLandedLate += c.handBackWritesLandedLate;
        handBackWritesLandedLateSchedules += c.handBackWritesLandedLate > 0 ? 1 : 0;
        accessesLostSeveralWrites += c.accessesLostSeveralWrites;
        accessesLostSeveralWritesSchedules += c.accessesLostSeveralWrites > 0 ? 1 : 0;
        writesKeptForGood += c.writesKeptForGood;
        writesKeptForGoodSchedules += c.writesKeptForGood > 0 ? 1 : 0;
        handBackMasksRevived += c.handBackMasksRevivedAFan;
        handBackMasksRevivedSchedules += c.handBackMasksRevivedAFan > 0 ? 1 : 0;
        ordaxMasksRevived += c.ordaxMasksRevivedAFan;
        ordaxMasksRevivedSchedules += c.ordaxMasksRevivedAFan > 0 ? 1 : 0;
        lateResetsCompared += c.lateResetsCompared;
        lateResetsSchedules += c.lateResetsCompared > 0 ? 1 : 0;
        keptFanWhileWriteKept += c.keptFanWhileWriteKept ? 1 : 0;
        lateResetsOfAnothers += c.lateResetsOfAnothers;
        lateResetsOfAnothersSchedules += c.lateResetsOfAnothers > 0 ? 1 : 0;
        ordaxTookAnothersFan += c.ordaxTookAnothersFan;
        ordaxTookAnothersFanSchedules += c.ordaxTookAnothersFan > 0 ? 1 : 0;
        lateWritesJudged += c.lateWritesJudged;
        lateWritesSchedules += c.lateWritesJudged > 0 ? 1 : 0;
        lateResetsByHelper += c.lateResetsByHelper;
        lateResetsByMachine += c.lateResetsByMachine;
        lateResetsByOrdax += c.lateResetsByOrdax;
        writesResetTwice += c.writesResetTwice;
        writesResetTwiceSchedules += c.writesResetTwice > 0 ? 1 : 0;
        ordaxDoubtHandBacksDeferred += c.ordaxDoubtHandBacksOwedAsTheTickBegan;
        ordaxDoubtHandBacksDeferredSchedules += c.ordaxDoubtHandBacksOwedAsTheTickBegan > 0 ? 1 : 0;
        keepersLetGo += c.keepersLetGo;
        keepersLetGoSchedules += c.keepersLetGo > 0 ? 1 : 0;
        programTookEveryFan += c.programTookEveryFan;
        programTookEveryFanSchedules += c.programTookEveryFan > 0 ? 1 : 0;
        landingsNeverTold += c.landingsNeverTold;
        landingsNeverToldSchedules += c.landingsNeverTold > 0 ? 1 : 0;
        unheldFansCompared += c.unheldFansCompared > 0 ? 1 : 0;
        for (const std::string& each : broken) {
            Failure& kind = failures[kindOf(each)];
            ++kind.count;
            kind.seeds += (kind.seeds.empty() ? "" : " ") + std::to_string(seed);
            if (kind.count == 1 || schedule.seconds() < kind.schedule.seconds()) {
                kind.schedule = schedule;
                kind.broken = each;
            }
        }
    }
    const int n = static_cast<int>(seeds.size());
    std::printf(
        "block %d, %d schedules:\n"
        "  (i) compared at the bound in %d of %d schedules; (ii) in %d of them after a fallback\n"
        "  (iii) compared at %d stops in %d schedules\n"
        "  (iv) compared %d pairs of unanswered contacts in %d schedules; the 60-s back-off "
        "reached in %d\n"
        "  (v) status automatic compared in %d schedules\n"
        "  (vi) an owed hand-back compared with a side answering resets in %d schedules\n"
        "  (vii) status automatic compared with the fans %d times in %d schedules; authority %d "
        "times in %d; captured rows %d in %d\n"
        "  (viii) in force at %d steps in %d schedules, with another writer's fan manual at %d "
        "in %d; %d writes and resets of Ordax's judged as they reached fans left to the system\n"
        "  (ix) Ordax's next call after the helper answered again compared %d times in %d "
        "schedules\n"
        "  (x) the helper's promises compared: writes after a hang-up %d times, connection ends "
        "%d, watchdog silences %d, watchdog hand-backs after their turn came %d, refused "
        "hand-backs "
        "of its own owed %d\n"
        "  (iii) a quit with a stuck write or queue compared once it ran out %d times in %d "
        "schedules\n"
        "  the link gave up on %d writes in %d schedules; a write of Ordax's landed after its "
        "link gave up %d times in %d schedules, after its helper's death (the next one's "
        "start-up hand-back made) %d times in %d, after a local hand-back of Ordax's %d times "
        "in %d\n"
        "  a write of a hand-back landed after its link gave up %d times in %d schedules; a reset "
        "lost more than one write %d times in %d; the machine kept %d writes for good in %d\n"
        "  a late forced-mode mask set the bit of a fan that ran automatic again: the helper's "
        "hand-back's %d times in %d schedules, Ordax's write's %d times in %d\n"
        "  a request of Ordax's that it had given up on changed a fan in %d schedules\n"
        "  the helper killed inside a write that landed in %d schedules; stopped with requests "
        "in flight in %d; its watchdog took the fans' turn before a waiting write in %d\n"
        "  another program held a fan in %d schedules (one kept a fan in %d), another helper "
        "client in %d; a command's hand-back reset another writer's fan %d times\n"
        "  (xi) another writer's fan reset for late writes' sake compared at %d steps in %d "
        "schedules, %d of them with a kept fan while the machine kept a write; such resets %d "
        "times in %d schedules; a write of Ordax's took another writer's fan in its turn %d "
        "times in %d\n",
        GetParam(), n, atBound, n, fallbackJudged, stops, stopSchedules, waitPairs, waitSchedules,
        longestBackOff, statusAutomatic, owedPaid, statusCompared, statusSchedules,
        authorityCompared, authoritySchedules, rowsCompared, rowSchedules, leftAloneSteps,
        leftAloneSchedules, leftAloneWithAnothers, leftAloneWithAnothersSchedules, reachedWhileLeft,
        livenessCompared, livenessSchedules, goneClientWrites, connectionEnds, watchdogSilences,
        watchdogHandBacks, owedHandBacks, stuckStops, stuckStopSchedules, writesGivenUp,
        givenUpSchedules, landedAfterGiveUp, landedAfterGiveUpSchedules, landedAfterDeath,
        landedAfterDeathSchedules, landedAfterLocalHandBack, landedAfterLocalHandBackSchedules,
        handBackWritesLandedLate, handBackWritesLandedLateSchedules, accessesLostSeveralWrites,
        accessesLostSeveralWritesSchedules, writesKeptForGood, writesKeptForGoodSchedules,
        handBackMasksRevived, handBackMasksRevivedSchedules, ordaxMasksRevived,
        ordaxMasksRevivedSchedules, lateLandings, killedWriteLanded, stopWithRequestsInFlight,
        watchdogBeforeAWrite, programHeld, programKept, clientHeld, commandsResetAnothers,
        lateResetsCompared, lateResetsSchedules, keptFanWhileWriteKept, lateResetsOfAnothers,
        lateResetsOfAnothersSchedules, ordaxTookAnothersFan, ordaxTookAnothersFanSchedules);
    std::printf(
        "  (xi) per write: %d writes given up on or unseen judged in %d schedules; resets "
        "assigned to their slots: %d by the helper's hand-backs, %d by the machine carrying out a "
        "kept write, %d by Ordax's hand-backs for its doubts; a write spent both slots on one fan "
        "%d times in %d schedules; Ordax's hand-backs for its doubts made in a tick that began "
        "with them owed: %d in %d schedules\n"
        "  a program that kept fans let go of them while the machine kept a write, after a reset, "
        "%d times in %d schedules; a program took every fan at once %d times in %d; the machine "
        "carried out a numbered write whose late answer was lost %d times in %d\n"
        "  (i) a fan manual that nobody holds compared in %d schedules\n",
        lateWritesJudged, lateWritesSchedules, lateResetsByHelper, lateResetsByMachine,
        lateResetsByOrdax, writesResetTwice, writesResetTwiceSchedules, ordaxDoubtHandBacksDeferred,
        ordaxDoubtHandBacksDeferredSchedules, keepersLetGo, keepersLetGoSchedules,
        programTookEveryFan, programTookEveryFanSchedules, landingsNeverTold,
        landingsNeverToldSchedules, unheldFansCompared);
    for (const auto& [kind, failure] : failures) {
        ADD_FAILURE() << failure.count << " schedule(s) failed with " << kind
                      << "; the shortest: " << failure.broken << "\n"
                      << failure.schedule.text()
                      << "replay: ORDAX_SIM_SEED=" << failure.schedule.seed
                      << "\nall seeds: " << failure.seeds;
    }
}

INSTANTIATE_TEST_SUITE_P(SeedBlocks, FanAuthoritySimulation, testing::Range(0, kBlocks));

// Schedules written out by hand: the faults seen on the real programs, which
// random schedules reach only now and then.
Schedule handMade(bool allowLocalWrites, ControlMode launch, std::vector<Segment> segments) {
    Schedule schedule;
    schedule.allowLocalWrites = allowLocalWrites;
    schedule.capture = true;
    schedule.launchMode = launch;
    schedule.segments = std::move(segments);
    return schedule;
}

Segment stallInsideTheNextWrite(double seconds, int ticks) {
    Segment segment;
    segment.faults.stallIn = StallIn::write;
    segment.faults.stallSeconds = seconds;
    segment.ticks = ticks;
    return segment;
}

Segment modeChange(ControlMode mode, int ticks) {
    Segment segment;
    segment.command = CommandKind::setMode;
    segment.mode = mode;
    segment.ticks = ticks;
    return segment;
}

Segment anotherWriter(OtherWrite other, std::int64_t fan, int ticks) {
    Segment segment;
    segment.other = other;
    segment.otherFan = fan;
    segment.ticks = ticks;
    return segment;
}

template <class Schedules>
void runByHand(const Schedules& schedules) {
    for (const Schedule& schedule : schedules) {
        Simulation simulation(schedule);
        const std::vector<std::string> broken = simulation.run();
        for (const std::string& each : broken) {
            ADD_FAILURE() << each << "\n" << schedule.text() << simulation.trace();
        }
        const Coverage c = simulation.coverage();
        if (schedule.reaches.lateMaskSetsACarriedBit &&
            c.ordaxMasksRevivedAFan + c.handBackMasksRevivedAFan == 0) {
            ADD_FAILURE() << "no forced-mode mask carried out late set the bit of a fan it "
                             "carried that ran automatic meanwhile\n"
                          << schedule.text() << simulation.trace();
        }
        if (schedule.reaches.untoldLandingsHandedBackAtTheNextTick && c.landingsNeverTold < 2) {
            ADD_FAILURE() << "fewer than two kept writes landed untold\n"
                          << schedule.text() << simulation.trace();
        }
        if (schedule.reaches.ordaxTakesAnothersFan && c.ordaxTookAnothersFan == 0) {
            ADD_FAILURE() << "no write of Ordax's took a fan another writer held in its turn\n"
                          << schedule.text() << simulation.trace();
        }
        if (broken.empty() && std::getenv("ORDAX_SIM_TRACE")) {
            std::printf("%s%s", schedule.text().c_str(), simulation.trace().c_str());
        }
    }
}

TEST(FanAuthoritySimulationByHand, AWriteTheHelperCarriesOutLateIsNoticed) {
    const Schedule schedules[] = {
        // The helper held inside a fan write for 4 s in Quiet, System chosen meanwhile.
        handMade(true, ControlMode::quiet,
                 {stallInsideTheNextWrite(4, 4), modeChange(ControlMode::systemAuto, 80)}),
        handMade(false, ControlMode::quiet,
                 {stallInsideTheNextWrite(4, 4), modeChange(ControlMode::systemAuto, 80)}),
        // The same with Quiet Hybrid chosen: no takeover is due on a calm machine.
        handMade(true, ControlMode::quiet,
                 {stallInsideTheNextWrite(4, 4), modeChange(ControlMode::quietHybrid, 80)}),
        // A first write that lands late.
        handMade(false, ControlMode::systemAuto,
                 {modeChange(ControlMode::performance, 0), stallInsideTheNextWrite(1.5, 40)}),
    };
    runByHand(schedules);
}

TEST(FanAuthoritySimulationByHand, AFanAnotherWriterHoldsIsLeftAlone) {
    Segment helperRestarts = anotherWriter(OtherWrite::none, 0, 40);
    helperRestarts.command = CommandKind::helperRestarts;
    Segment systemWhileTheWriteIsLate = modeChange(ControlMode::systemAuto, 8);
    systemWhileTheWriteIsLate.other = OtherWrite::programKeeps;
    systemWhileTheWriteIsLate.otherFan = 0;
    const Schedule schedules[] = {
        // A program keeps a fan in System: found manual, it is not Ordax's to hand back, also
        // after the helper restarts and the program takes the fan again.
        handMade(false, ControlMode::systemAuto,
                 {anotherWriter(OtherWrite::programKeeps, 1, 40), helperRestarts}),
        // In Quiet Hybrid, observing, with local writes allowed.
        handMade(true, ControlMode::quietHybrid,
                 {anotherWriter(OtherWrite::programTakes, 0, 40),
                  anotherWriter(OtherWrite::programReleases, 0, 20)}),
        // Another client of the helper takes a fan in Quiet (Ordax drives it again), keeps it
        // once System is chosen, then ends its connection: the helper hands every fan back.
        handMade(
            false, ControlMode::quiet,
            {anotherWriter(OtherWrite::clientTakes, 1, 8), modeChange(ControlMode::systemAuto, 8),
             anotherWriter(OtherWrite::clientTakes, 1, 40),
             anotherWriter(OtherWrite::clientLeaves, 0, 40)}),
        // A write of Ordax's held inside the helper as System is chosen, and a program taking a
        // fan meanwhile: Ordax hands back once the write lands, then leaves the program's fan.
        handMade(true, ControlMode::quiet,
                 {stallInsideTheNextWrite(4, 4), systemWhileTheWriteIsLate,
                  anotherWriter(OtherWrite::none, 0, 80)}),
    };
    runByHand(schedules);
}

Segment quitting(int ticks) {
    Segment segment;
    segment.command = CommandKind::quit;
    segment.ticks = ticks;
    return segment;
}

Schedule seeded(Schedule schedule, std::uint64_t seed) {
    schedule.seed = seed;
    return schedule;
}

TEST(FanAuthoritySimulationByHand, TheHelperLooksAfterTheFansWhenOrdaxCannot) {
    std::vector<Schedule> schedules;
    // A write held inside the helper for 75 s while Quiet drives the fans: Ordax falls silent,
    // gives the write up after 60 s and asks again on a new connection, another client asks to
    // take a fan, and the watchdog waits for the fans' turn beside them. Each seed lets another
    // of them go first.
    const Segment otherTakes = anotherWriter(OtherWrite::clientTakes, 0, 400);
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        schedules.push_back(seeded(
            handMade(false, ControlMode::quiet, {stallInsideTheNextWrite(75, 260), otherTakes}),
            seed));
    }
    // Another client asks to take a fan behind a write held inside the helper and hangs up before
    // its turn comes: nobody waits for its write, and carried out it would land after the hand-back
    // its connection's end brings.
    schedules.push_back(
        handMade(false, ControlMode::quiet,
                 {stallInsideTheNextWrite(20, 8), anotherWriter(OtherWrite::clientTakes, 0, 8),
                  anotherWriter(OtherWrite::clientLeaves, 0, 120)}));
    // Ordax quits while its write is held inside the helper: the write lands, and the helper
    // hands it back as the connection's end comes after it.
    schedules.push_back(
        handMade(false, ControlMode::quiet, {stallInsideTheNextWrite(30, 8), quitting(200)}));
    runByHand(schedules);
}

Segment linkGivesUpOnTheNextWrite(test::LateLanding landing, int ticks) {
    Segment segment = stallInsideTheNextWrite(12, ticks);
    segment.faults.linkGivesUp = landing;
    return segment;
}

Segment helperKilledInsideTheNextWrite(std::optional<double> landsAfterStartUpBy, int ticks) {
    Segment segment;
    segment.ticks = ticks;
    segment.helperEvent.kind = HelperEvent::Kind::killedInsideAWrite;
    segment.helperEvent.atTick = 8;
    segment.helperEvent.landsAfterStartUpBy = landsAfterStartUpBy;
    return segment;
}

// A write of Ordax's that the machine carries out after its link gave up on it, after its helper
// was killed (the next helper's start-up hand-back made), or right after Ordax's local side handed
// the fans back in place of a helper that did not answer: once the system is to hold the fans,
// Ordax hands such a write back, and says whose the fan is.
TEST(FanAuthoritySimulationByHand, AWriteThatLandsAfterItsFateWentUnseenIsHandedBack) {
    const Schedule schedules[] = {
        // The link gives up after 5 s; the machine carries the write out 3 s later, after the
        // hand-back System asked for went through.
        handMade(
            false, ControlMode::quiet,
            {linkGivesUpOnTheNextWrite({3, false}, 4), modeChange(ControlMode::systemAuto, 120)}),
        handMade(
            false, ControlMode::quiet,
            {linkGivesUpOnTheNextWrite({3, false}, 4), modeChange(ControlMode::quietHybrid, 120)}),
        // The helper is killed inside a write that lands 2 s after its successor's start-up
        // hand-back, System chosen meanwhile.
        handMade(false, ControlMode::quiet,
                 {helperKilledInsideTheNextWrite(2, 9), modeChange(ControlMode::systemAuto, 120)}),
        // With local writes allowed, System chosen while the write is held: the local side hands
        // back, and the machine carries the write out right after.
        handMade(
            true, ControlMode::quiet,
            {linkGivesUpOnTheNextWrite({20, true}, 4), modeChange(ControlMode::systemAuto, 120)}),
    };
    runByHand(schedules);
}

// The link gives up on a write of Ordax's while another client of the helper holds a fan, and the
// machine carries it out once System was chosen: the helper that answered watches it, but leaves
// it while a client holds a fan, and Ordax, told the helper watches it, leaves it too.
TEST(FanAuthoritySimulationByHand, ALateWriteThatLandsWhileAnotherClientHoldsAFanIsHandedBack) {
    // Another client writes its fan every second; the next write after it is Ordax's.
    const Segment otherTakes = anotherWriter(OtherWrite::clientTakes, 1, 9);
    const Schedule schedules[] = {
        handMade(false, ControlMode::quiet,
                 {otherTakes, linkGivesUpOnTheNextWrite({3.1, false}, 4),
                  modeChange(ControlMode::systemAuto, 120)}),
    };
    runByHand(schedules);
}

// The SMC refuses the hand-back the helper owes when another client ends its connection, or when
// the helper starts again after a program took a fan: the fan is nobody's, and Ordax, in System,
// leaves a fan it finds manual alone. The helper tries again once the SMC takes hand-backs,
// however often Ordax speaks. (It used to wait for a silence that Ordax's calls never left.)
TEST(FanAuthoritySimulationByHand, AHandBackTheHelperOwesIsTriedAgainWhileOrdaxSpeaks) {
    Segment leavesWhileRefused = anotherWriter(OtherWrite::clientLeaves, 0, 8);
    leavesWhileRefused.faults.helperResets = test::ResetFault::refused;
    Segment restartsWhileRefused = anotherWriter(OtherWrite::none, 0, 8);
    restartsWhileRefused.command = CommandKind::helperRestarts;
    restartsWhileRefused.faults.helperResets = test::ResetFault::halfWay;
    const Schedule schedules[] = {
        handMade(false, ControlMode::systemAuto,
                 {anotherWriter(OtherWrite::clientTakes, 1, 8), leavesWhileRefused,
                  anotherWriter(OtherWrite::none, 0, 120)}),
        handMade(true, ControlMode::quietHybrid,
                 {anotherWriter(OtherWrite::programTakes, 1, 8), restartsWhileRefused,
                  anotherWriter(OtherWrite::none, 0, 120)}),
    };
    runByHand(schedules);
}

Schedule reaching(Schedule schedule, Schedule::Reaches reaches) {
    schedule.reaches = reaches;
    return schedule;
}

// Another program keeps a fan (takes it again each second it finds it automatic) while the link
// gives up on a write of the forced-mode mask that carries that fan's bit, and the machine never
// carries it out: the helper watches the write for a minute, and may hand the kept fan back for
// it once, not every time its watch comes round.
TEST(FanAuthoritySimulationByHand, AKeptFanIsResetOnceForAMaskWriteTheLinkGaveUpOn) {
    const test::LateLanding never{0, false, true, false};
    Segment takesFan0 = linkGivesUpOnTheNextWrite(never, 24);
    takesFan0.command = CommandKind::setMode;
    takesFan0.mode = ControlMode::quiet;
    Segment clientGivesBack = linkGivesUpOnTheNextWrite(never, 280);
    clientGivesBack.other = OtherWrite::clientReleases;
    clientGivesBack.otherFan = 0;
    const Schedule schedules[] = {
        // Quiet is chosen: Ordax's write taking fan 0 (mask 0b11, fan 1 the program's) is given
        // up on; Ordax's next takes fan 1 in its turn; System hands both back.
        reaching(handMade(false, ControlMode::systemAuto,
                          {anotherWriter(OtherWrite::programKeeps, 1, 8), takesFan0,
                           modeChange(ControlMode::systemAuto, 280)}),
                 {false, true}),
        // Another client gives fan 0 back with the mask 0b10, fan 1 the program's: given up on.
        handMade(false, ControlMode::systemAuto,
                 {anotherWriter(OtherWrite::clientTakes, 0, 8),
                  anotherWriter(OtherWrite::programKeeps, 1, 8), clientGivesBack}),
    };
    runByHand(schedules);
}

// A write of Ordax's that takes a fan, whose fate went unseen (the link gave up on it, then its
// helper was killed and cannot watch it), lands after another program took that fan and Ordax
// handed it back: it is Ordax's again, and Ordax hands it back. And a mask that carried the bit
// of a fan another program let go of meanwhile sets it again as it lands.
TEST(FanAuthoritySimulationByHand, AnUnseenWriteThatLandsAfterAnotherProgramsTakeIsHandedBack) {
    Segment restarts = anotherWriter(OtherWrite::none, 0, 8);
    restarts.command = CommandKind::helperRestarts;
    Segment takesFan0Late = linkGivesUpOnTheNextWrite({8.3, false}, 24);
    takesFan0Late.command = CommandKind::setMode;
    takesFan0Late.mode = ControlMode::quiet;
    const Schedule schedules[] = {
        handMade(false, ControlMode::quiet,
                 {linkGivesUpOnTheNextWrite({20.1, false}, 24), restarts,
                  modeChange(ControlMode::systemAuto, 8),
                  anotherWriter(OtherWrite::programTakes, 0, 200)}),
        // The program holds fan 1 as Ordax's write of fan 0 (mask 0b11) is given up on, and lets
        // it go once System is chosen; the mask lands 8.3 s after the link gave up.
        reaching(handMade(false, ControlMode::systemAuto,
                          {anotherWriter(OtherWrite::programTakes, 1, 4), takesFan0Late,
                           anotherWriter(OtherWrite::programReleases, 1, 0),
                           modeChange(ControlMode::systemAuto, 200)}),
                 {true, false}),
    };
    runByHand(schedules);
}

// Another program keeps fan 1 as the cooldown's first write (the forced-mode mask, which carries
// fan 1's bit) is given up on; the cooldown's end resets fan 1, the program takes it again, and
// once it found it reset while the machine keeps the write it lets go. The write then lands 20 s
// after the link gave up, told to the helper, or with its late answer lost: every fan it set is
// handed back, by its told landing or by the last look at the end of its watch, fan 1 included,
// though the watch had reset it already.
TEST(FanAuthoritySimulationByHand,
     AFanAHeldWriteCarriedIsHandedBackAtItsLandingOnceItsKeeperLetGo) {
    std::vector<Schedule> schedules;
    for (const bool untold : {false, true}) {
        for (const LetGo letGo : {LetGo{false, 3}, LetGo{true, 0}}) {
            Segment keeps = anotherWriter(OtherWrite::programKeeps, 1, 8);
            keeps.letsGo = letGo;
            test::LateLanding landing{20.1, false};
            landing.untold = untold;
            Segment cooldown = linkGivesUpOnTheNextWrite(landing, 12);
            cooldown.command = CommandKind::cooldownOn;
            Segment cooldownEnds = anotherWriter(OtherWrite::none, 0, 320);
            cooldownEnds.command = CommandKind::cooldownOff;
            schedules.push_back(
                handMade(false, ControlMode::systemAuto, {keeps, cooldown, cooldownEnds}));
        }
    }
    runByHand(schedules);
}

// A write of Ordax's taking fan 0 goes unseen and unwatched (its helper is killed inside it, and
// the machine carries it out 20 s after the next helper's start-up), System's hand-back is
// answered, and another program takes every fan at once, then lets go of them. Its take is one,
// whatever it took with fan 0: when the write lands inside its window, Ordax hands fan 0 back by
// the end of that window.
TEST(FanAuthoritySimulationByHand, AnUnseenWriteLandingAfterEveryFanWasTakenAndLetGoIsHandedBack) {
    Segment takesEvery = anotherWriter(OtherWrite::programTakes, 0, 8);
    takesEvery.everyFan = true;
    Segment releasesEvery = anotherWriter(OtherWrite::programReleases, 0, 320);
    releasesEvery.everyFan = true;
    const Schedule schedules[] = {
        handMade(false, ControlMode::quiet,
                 {helperKilledInsideTheNextWrite(20, 9), modeChange(ControlMode::systemAuto, 8),
                  takesEvery, releasesEvery}),
    };
    runByHand(schedules);
}

// Two writes of Ordax's that take fan 0 are given up on, each while Quiet begins, and each lands
// untold with no other writer about: the first's landing is handed back at the helper's next
// watchdog tick, and so is the second's, which that reset was not counted against.
TEST(FanAuthoritySimulationByHand, EachOfTwoWritesLandingUntoldIsHandedBackAtTheNextTick) {
    const auto quietGivesUp = [](double after) {
        test::LateLanding landing{after, false};
        landing.untold = true;
        Segment segment = linkGivesUpOnTheNextWrite(landing, 4);
        segment.command = CommandKind::setMode;
        segment.mode = ControlMode::quiet;
        return segment;
    };
    Schedule::Reaches reaches;
    reaches.untoldLandingsHandedBackAtTheNextTick = true;
    const Schedule schedules[] = {
        reaching(handMade(false, ControlMode::systemAuto,
                          {quietGivesUp(20.1), modeChange(ControlMode::systemAuto, 28),
                           quietGivesUp(20.1), modeChange(ControlMode::systemAuto, 320)}),
                 reaches),
    };
    runByHand(schedules);
}

// A write of Ordax's taking fan 0 is given up on while the helper that says so watches it, System
// is chosen, and another program keeps fan 0. While the helper watches the write, a reading of
// fan 0 manual is the watcher's to hand back; after the helper restarts, only the write's last
// look is left to Ordax: the program's fan is reset at most twice for the one write.
TEST(FanAuthoritySimulationByHand, AWriteTheHelperWatchedCostsAKeptFanTwiceAfterTheHelperRestarts) {
    const test::LateLanding never{0, false, true, false};
    Segment restarts = anotherWriter(OtherWrite::none, 0, 320);
    restarts.command = CommandKind::helperRestarts;
    const Schedule schedules[] = {
        handMade(false, ControlMode::quiet,
                 {linkGivesUpOnTheNextWrite(never, 4), modeChange(ControlMode::systemAuto, 8),
                  anotherWriter(OtherWrite::programKeeps, 0, 16), restarts}),
    };
    runByHand(schedules);
}

}  // namespace
}  // namespace ordax
