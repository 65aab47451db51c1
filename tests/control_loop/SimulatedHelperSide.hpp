#pragma once

// The helper side of the fan controller, as hard as the real one, on a manual
// clock: the fan-control helper's serial service and the client's handling of
// it, acting on one simulated machine of two fans.
//
// The helper (as HelperService does it):
//  - serves each connection in order; a fan access (a read, a write, a reset)
//    takes the fans' turn, which one access at a time holds. Every request it
//    read is carried out, however late, also after the client gave up on it;
//    a write that makes a fan manual finds out first whether its client has
//    hung up, and is refused if so;
//  - hands every fan back when a connection ends (after what that connection
//    still had queued), at start-up, and from its watchdog: every 2 s, while
//    it holds a fan, a silence of more than 10 s (every request is a heartbeat);
//  - may stall inside any fan access, which then lands when the stall ends
//    with all that queued behind it, or be stopped as a whole (nothing runs,
//    the watchdog neither), be absent (killed: the fans keep what they had
//    until the next one starts), or cut its connections.
// The client (as XPCFanController does it): one connection, made on demand
// and checked with a ping and the version before its first request; a
// request waits at most the reply time-out; one that times out keeps its
// connection and is owed: a call within the time-out after that waits for
// the reply, later ones fail at once as it did, until the reply comes or the
// owed reply is older than its longest wait (then the connection is dropped);
// any failure but a time-out drops the connection; a cut connection is tried
// once more on a fresh one; no helper to connect to fails at once as a "ping"
// that timed out; replies that come after their calls failed are kept for
// the caller to take; a request may still land while a reply is owed or a
// late one that took a fan is not yet taken.
// Other writers: another client of the helper, on a connection of its own,
// takes and releases fans without waiting for the replies (its requests are
// heartbeats, and its connection's end hands every fan back, Ordax's too);
// another program writes the machine directly. The fans keep whose write
// holds each, and which writes and resets of Ordax's reached them when
// nothing of Ordax's was to.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fan_control_client/FanControllerError.hpp"
#include "fan_control_client/HelperFanController.hpp"
#include "shared/Clock.hpp"
#include "shared/Error.hpp"

namespace ordax::test {

// Who writes the fans: Ordax (through the helper or its local side),
// another program that writes the machine directly, another client of the
// helper, or the helper on its own (start-up, a connection's end, the
// watchdog).
enum class Writer { ordax, otherProgram, otherClient, helper };

// Two fans; every writer acts on them. What holds a fan is kept beside it, so
// that what Ordax reports can be compared with the fans themselves.
class SimulatedFans {
  public:
    struct Fan {
        bool manual = false;
        double target = 2000;
        // Whose write holds it manual: Ordax's (this run's, or one a killed
        // run left), or another program's or client's.
        Writer heldBy = Writer::helper;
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
    bool ordaxMayReach() const { return ordaxHolds() || ordaxOwes_; }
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
        for (Fan& each : fans) {
            each.manual = false;
            each.heldBy = by;
        }
        if (by == Writer::ordax && heard && sentAfter.value_or(ordaxDebts_) == ordaxDebts_ &&
            !(ordaxWritePending && ordaxWritePending())) {
            ordaxOwes_ = false;
        }
        changed(before, heard, now);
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
        if (!heardAt_) {
            heardAt_ = now;
        }
    }
    // When the fans' present state reached Ordax: since then what it reports
    // is due to agree with them. Absent while it has not.
    std::optional<double> heardAt() const { return heardAt_; }

  private:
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

// How the helper behaves for a while.
enum class HelperFault {
    none,
    // Every fan access fails (the machine refuses it); ping and version answer.
    errors,
    // Reads are answered, writes fail.
    refusesWrites,
    // Reads find no fans.
    noFans,
    // Every connection is cut as a request goes out on it.
    cuts,
    // The whole helper is stopped: nothing runs, not even its watchdog.
    stopped,
    // Not running: connecting is refused.
    absent,
};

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

// The loop's thread reaching for a helper that does not answer: a wait for a
// reply, or a connect or a request refused or cut at once. When it began, how
// long it waited and what for.
struct HelperWait {
    double at;
    double seconds;
    std::string operation;
    bool inCommand;
};

class SimulatedHelperSide final : public HelperFanController {
  public:
    struct Options {
        double replyTimeOut = 0.5;
        double longestOwedReply = 60.0;
        double watchdogSilence = 10.0;
        double watchdogPeriod = 2.0;
    };

    SimulatedHelperSide(SimulatedFans& fans, std::shared_ptr<ManualClock> clock)
        : SimulatedHelperSide(fans, std::move(clock), Options{}) {}
    SimulatedHelperSide(SimulatedFans& fans, std::shared_ptr<ManualClock> clock, Options options)
        : fans_(fans), clock_(std::move(clock)), options_(options), origin_(now()) {
        nextWatchdog_ = now() + options_.watchdogPeriod;
        lastHeartbeat_ = now();
        fans_.ordaxWritePending = [this] { return ordaxWritePending(); };
    }
    ~SimulatedHelperSide() override { fans_.ordaxWritePending = nullptr; }
    SimulatedHelperSide(const SimulatedHelperSide&) = delete;
    SimulatedHelperSide& operator=(const SimulatedHelperSide&) = delete;

    // ---------------------------------------------------------------- the client's calls

    std::vector<FanLimits> readFans() override {
        auto request = call(Operation::readFans, 0, false, 0);
        return request->fansRead;
    }
    // Each write and hand-back is judged as it is asked for: whether it was
    // Ordax's business then.
    void setManualMode(std::int64_t fanID, bool enabled) override {
        callWarranted_ = fans_.ordaxMayTouch();
        call(Operation::setFanMode, fanID, enabled, 0);
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override {
        callWarranted_ = fans_.ordaxMayTouch();
        call(Operation::setFanTargetRPM, fanID, true, rpm);
    }
    void resetAuto() override {
        callWarranted_ = fans_.ordaxMayTouch();
        fans_.ordaxHandsBack();
        call(Operation::resetFanControl, 0, false, 0);
    }
    LateFanReplies takeLateReplies() override { return std::exchange(lateReplies_, {}); }
    // As the real client: a reply still owed, or a late reply not yet taken
    // that says a fan was taken. The real one counts too a dropped connection
    // that a call still waits on; a call lets go of its connection as it
    // returns, and the loop's thread makes one call at a time, so between
    // calls there is none.
    bool requestMayStillLand() override {
        return owed_.has_value() || lateReplies_.effect == LateFanReplies::Effect::fanTaken;
    }
    std::optional<std::string> helperVersion() override { return "0.3.0"; }

    // ---------------------------------------------------------------- another client

    // Another client of the helper, on a connection of its own, takes a fan
    // (manual at its own target) and lets it go; it does not wait for the
    // replies. Its requests are heartbeats as Ordax's are, and when its
    // connection ends the helper hands every fan back, Ordax's too.
    void otherClientTakes(std::int64_t fan, double rpm) {
        sendForAnotherClient(Operation::setFanMode, fan, true, 0);
        sendForAnotherClient(Operation::setFanTargetRPM, fan, true, rpm);
    }
    void otherClientReleases(std::int64_t fan) {
        sendForAnotherClient(Operation::setFanMode, fan, false, 0);
    }
    void otherClientLeaves() {
        if (otherConnection_) {
            connectionEndedByClient(*otherConnection_);
            otherConnection_.reset();
        }
    }

    // ---------------------------------------------------------------- the schedule's hand

    // Moves the clock on, letting the helper do what falls due meanwhile.
    void advance(double seconds) { advanceTo(now() + seconds); }

    // A new stretch of faults: a helper stopped or absent comes back when it ends.
    void setFault(HelperFault fault, bool refusesResets) {
        if (fault_ == HelperFault::absent && fault != HelperFault::absent) {
            start();
        }
        if (fault_ == HelperFault::stopped && fault != HelperFault::stopped) {
            frozen_ = false;
            nextWatchdog_ = now() + options_.watchdogPeriod;
        }
        if (fault == HelperFault::absent && fault_ != HelperFault::absent) {
            die();
        }
        if (fault == HelperFault::stopped) {
            frozen_ = true;
        }
        fault_ = fault;
        refusesResets_ = refusesResets;
        pump();
    }
    // The next fan access of this kind stalls inside the helper for `seconds`.
    void stallNext(StallIn in, double seconds) { armed_ = Stall{in, seconds}; }
    void disarmStall() { armed_.reset(); }
    // A helper stalled inside an access: when it runs again.
    std::optional<double> stallEnds() const {
        return stalled_ ? std::optional<double>(stallEnd_) : std::nullopt;
    }
    // A stall that waits for a hand to end it (the agreement test's helper).
    void stallNextUntilReleased(StallIn in) {
        armed_ = Stall{in, std::numeric_limits<double>::infinity()};
    }
    void release() {
        if (stalled_) {
            stallEnd_ = now();
            pump();
        }
    }
    // The helper stops as a stop or a crash and comes back at once: the new
    // one hands every fan back as it starts.
    void restart() {
        die();
        start();
        if (fault_ == HelperFault::stopped || fault_ == HelperFault::absent) {
            fault_ = HelperFault::none;
        }
    }

    // Whether a reset sent now would be carried out and answered at once.
    bool answersResetsNow() const {
        const bool resetStalls =
            armed_ && (armed_->in == StallIn::reset || armed_->in == StallIn::anyAccess);
        return !frozen_ && !stalled_ && !owed_ && !resetStalls && fault_ != HelperFault::absent &&
               fault_ != HelperFault::cuts && fault_ != HelperFault::errors && !refusesResets_;
    }
    bool replyOwed() const { return owed_.has_value(); }

    bool inCommand = false;
    std::vector<HelperWait> waits;
    // What the helper received from Ordax, in order, by selector (the agreement test's record).
    std::vector<std::string> received;
    // What landed on the fans, in order.
    std::vector<std::string> landed;
    // The same with times, for a replay.
    std::vector<std::string> trace;
    // Writes and resets carried out after the client had given up on them.
    int landedAfterTheClientGaveUp = 0;

  private:
    enum class Operation {
        ping,
        version,
        readFans,
        setFanMode,
        setFanTargetRPM,
        resetFanControl,
        connectionEnded,
        watchdogReset,
    };
    static const char* nameOf(Operation operation) {
        switch (operation) {
            case Operation::ping:
                return "ping";
            case Operation::version:
                return "version";
            case Operation::readFans:
                return "readFans";
            case Operation::setFanMode:
                return "setFanMode";
            case Operation::setFanTargetRPM:
                return "setFanTargetRPM";
            case Operation::resetFanControl:
                return "resetFanControl";
            case Operation::connectionEnded:
                return "connectionEnded";
            case Operation::watchdogReset:
                return "watchdogReset";
        }
        return "?";
    }
    struct Request {
        std::uint64_t number = 0;
        int connection = 0;
        Operation operation = Operation::ping;
        std::int64_t fan = 0;
        bool enabled = false;
        double rpm = 0;
        bool done = false;
        bool cut = false;
        std::optional<std::string> error;
        std::vector<FanLimits> fansRead;
        // The outcome decided as the access began; landed when it ends.
        bool refused = false;
        // The client gave up on it: its reply, should it come, comes late.
        bool timedOut = false;
        // Ordax's, not another client's; whether it was Ordax's business as
        // it went out; and whether a command sent it.
        bool ordax = true;
        bool warranted = true;
        bool inCommand = false;
        std::uint64_t debtsBefore = 0;
    };
    using RequestPtr = std::shared_ptr<Request>;
    struct Connection {
        std::deque<RequestPtr> queue;
        bool busy = false;
        // The client hung up: a write that would make a fan manual is refused.
        bool clientLeft = false;
    };
    struct Stall {
        StallIn in;
        double seconds;
    };
    struct Owed {
        std::uint64_t request;
        std::string operation;
        double since;
    };
    // A connection the helper cut under a request.
    struct Cut {};

    double now() const { return clock_->monotonicNow().time_since_epoch().count(); }
    void setClock(double to) {
        const double at = now();
        if (to > at) {
            clock_->advance(Seconds(to - at));
        }
    }

    // The next moment the helper does something of its own accord.
    std::optional<double> nextEvent() const {
        if (frozen_ || fault_ == HelperFault::absent) {
            return std::nullopt;
        }
        std::optional<double> next;
        if (!watchdogBlocked_) {
            next = nextWatchdog_;
        }
        if (stalled_) {
            next = std::min(next.value_or(stallEnd_), stallEnd_);
        }
        return next;
    }

    void advanceTo(double to) {
        for (;;) {
            const std::optional<double> next = nextEvent();
            if (!next || *next > to) {
                break;
            }
            setClock(*next);
            if (!watchdogBlocked_ && now() >= nextWatchdog_) {
                watchdogTick();
                nextWatchdog_ += options_.watchdogPeriod;
            }
            pump();
        }
        setClock(to);
        pump();
    }

    // ------------------------------------------------------------ the helper

    void die() {
        // Killed: whatever it had queued or was doing is lost, the fans keep what they had.
        connections_.clear();
        lockQueue_.clear();
        stalled_.reset();
        armed_.reset();
        watchdogBlocked_ = false;
        frozen_ = false;
        // The clients' connections are lost with it.
        connection_.reset();
        otherConnection_.reset();
        validated_ = false;
        owed_.reset();
    }
    void start() {
        fans_.resetAll(std::nullopt, now(), Writer::helper);
        note("start-up reset");
        manualFans_.clear();
        allFansManual_ = false;
        lastHeartbeat_ = now();
        nextWatchdog_ = now() + options_.watchdogPeriod;
    }

    void heartbeat() { lastHeartbeat_ = now(); }
    void note(const std::string& what, const RequestPtr& request = nullptr,
              std::optional<double> heard = std::nullopt) {
        landed.push_back(what);
        std::string line = std::to_string(now() - origin_) + " s: " + what;
        if (request && request->connection >= 0) {
            line += std::string(request->ordax ? "" : " by another client") + " (request " +
                    std::to_string(request->number) + " on connection " +
                    std::to_string(request->connection) + (heard ? ", answered" : ", unanswered") +
                    ")";
        }
        trace.push_back(line);
    }
    bool manualControlActive() const { return allFansManual_ || !manualFans_.empty(); }

    void watchdogTick() {
        if (manualControlActive() && now() - lastHeartbeat_ > options_.watchdogSilence) {
            auto reset = std::make_shared<Request>();
            reset->operation = Operation::watchdogReset;
            reset->connection = -1;
            watchdogBlocked_ = true;
            lockQueue_.push_back(reset);
        }
    }

    // Runs whatever can run now.
    void pump() {
        if (frozen_ || fault_ == HelperFault::absent) {
            return;
        }
        if (stalled_ && now() >= stallEnd_) {
            finishStall();
        }
        bool progress = true;
        while (progress) {
            progress = false;
            for (auto& [id, connection] : connections_) {
                if (connection.busy || connection.queue.empty()) {
                    continue;
                }
                RequestPtr head = connection.queue.front();
                if (head->operation != Operation::connectionEnded) {
                    heartbeat();
                }
                connection.busy = true;
                if (head->operation == Operation::ping || head->operation == Operation::version) {
                    complete(head);
                } else {
                    lockQueue_.push_back(head);
                }
                progress = true;
                break;
            }
            if (!stalled_ && !lockQueue_.empty()) {
                RequestPtr next = lockQueue_.front();
                lockQueue_.pop_front();
                access(next);
                progress = true;
            }
        }
    }

    bool stallsIn(const Request& request) const {
        if (!armed_) {
            return false;
        }
        switch (request.operation) {
            case Operation::readFans:
                return armed_->in == StallIn::anyAccess || armed_->in == StallIn::read;
            case Operation::setFanMode:
            case Operation::setFanTargetRPM:
                return armed_->in == StallIn::anyAccess || armed_->in == StallIn::write;
            case Operation::resetFanControl:
                return armed_->in == StallIn::anyAccess || armed_->in == StallIn::reset;
            default:
                return false;
        }
    }

    // One fan access, with the fans' turn.
    void access(const RequestPtr& request) {
        const bool makesManual =
            (request->operation == Operation::setFanMode && request->enabled) ||
            request->operation == Operation::setFanTargetRPM;
        if (makesManual && clientLeft(request->connection)) {
            request->error = "Fan-control client has gone";
            request->refused = true;
            complete(request);
            return;
        }
        const bool isReset = request->operation == Operation::resetFanControl ||
                             request->operation == Operation::connectionEnded ||
                             request->operation == Operation::watchdogReset;
        if (fault_ == HelperFault::errors ||
            (fault_ == HelperFault::refusesWrites && !isReset &&
             request->operation != Operation::readFans) ||
            (isReset && refusesResets_)) {
            request->error = isReset ? "SMC reset refused" : "SMC access failed";
            request->refused = true;
            if (isReset) {
                // Any fan may still be manual: the watchdog keeps watching every one.
                allFansManual_ = true;
            }
        }
        if (stallsIn(*request) && !request->refused) {
            stalled_ = request;
            stallEnd_ = now() + armed_->seconds;
            armed_.reset();
            return;
        }
        land(request);
        complete(request);
    }

    void finishStall() {
        RequestPtr request = stalled_;
        stalled_.reset();
        land(request);
        complete(request);
    }

    // The access's effect on the fans.
    void land(const RequestPtr& request) {
        if (request->refused) {
            return;
        }
        // The answer reaches the client only over a connection it still has.
        const bool answered = request->connection >= 0 && connection_ == request->connection;
        const bool ownReset = request->operation == Operation::connectionEnded ||
                              request->operation == Operation::watchdogReset;
        const std::optional<double> heard =
            answered && !ownReset ? std::optional<double>(now()) : std::nullopt;
        const bool givenUp = request->ordax && request->connection >= 0 &&
                             (!answered || (owed_ && owed_->request == request->number));
        if (givenUp && request->operation != Operation::readFans &&
            request->operation != Operation::connectionEnded) {
            ++landedAfterTheClientGaveUp;
        }
        const Writer by = request->ordax ? Writer::ordax : Writer::otherClient;
        if (request->ordax &&
            (isWrite(request->operation) || request->operation == Operation::resetFanControl)) {
            fans_.ordaxReaches(nameOf(request->operation), request->warranted, request->inCommand,
                               now() - origin_);
        }
        switch (request->operation) {
            case Operation::readFans:
                request->fansRead =
                    fault_ == HelperFault::noFans ? std::vector<FanLimits>{} : fans_.read();
                break;
            case Operation::setFanMode:
                fans_.setManual(request->fan, request->enabled, heard, now(), by);
                note("fan " + std::to_string(request->fan) +
                         (request->enabled ? " manual" : " automatic"),
                     request, heard);
                if (request->enabled) {
                    manualFans_.insert(request->fan);
                } else {
                    manualFans_.erase(request->fan);
                    if (!manualControlActive()) {
                        heartbeat();
                    }
                }
                break;
            case Operation::setFanTargetRPM:
                fans_.setTarget(request->fan, request->rpm, by);
                note("fan " + std::to_string(request->fan) + " target", request, heard);
                manualFans_.insert(request->fan);
                break;
            case Operation::resetFanControl:
            case Operation::connectionEnded:
            case Operation::watchdogReset:
                fans_.resetAll(
                    request->operation == Operation::resetFanControl ? heard : std::nullopt, now(),
                    request->operation == Operation::resetFanControl ? by : Writer::helper,
                    request->debtsBefore);
                note(request->operation == Operation::resetFanControl
                         ? "reset"
                         : std::string(nameOf(request->operation)) + " reset",
                     request, heard);
                manualFans_.clear();
                allFansManual_ = false;
                heartbeat();
                break;
            case Operation::ping:
            case Operation::version:
                break;
        }
    }

    void complete(const RequestPtr& request) {
        request->done = true;
        if (request->operation == Operation::watchdogReset) {
            watchdogBlocked_ = false;
            if (nextWatchdog_ <= now()) {
                nextWatchdog_ = now() + options_.watchdogPeriod;
            }
            return;
        }
        auto found = connections_.find(request->connection);
        if (found != connections_.end()) {
            found->second.busy = false;
            if (!found->second.queue.empty() && found->second.queue.front() == request) {
                found->second.queue.pop_front();
            }
            if (request->operation == Operation::connectionEnded) {
                connections_.erase(found);
            }
        }
        // A late reply settles the one still owed, and the client keeps what it did.
        if (request->timedOut && connection_ == request->connection) {
            if (owed_ && owed_->request == request->number) {
                owed_.reset();
            }
            lateReplies_.arrived = true;
            if (!request->error) {
                if (request->operation == Operation::setFanMode && request->enabled) {
                    lateReplies_.effect = LateFanReplies::Effect::fanTaken;
                } else if (request->operation == Operation::resetFanControl) {
                    lateReplies_.effect = LateFanReplies::Effect::handedBack;
                }
            }
        }
        // A read that finds the fans shows them as they are.
        if (request->operation == Operation::readFans && !request->error &&
            !request->fansRead.empty() && connection_ == request->connection) {
            fans_.readAnswered(now());
        }
    }

    bool clientLeft(int connection) const {
        auto found = connections_.find(connection);
        return found == connections_.end() || found->second.clientLeft;
    }

    // The client hung up: what it had queued is still read, then the helper hands back.
    void connectionEndedByClient(int connection) {
        auto found = connections_.find(connection);
        if (found == connections_.end() || found->second.clientLeft) {
            return;
        }
        found->second.clientLeft = true;
        auto ended = std::make_shared<Request>();
        ended->operation = Operation::connectionEnded;
        ended->connection = connection;
        found->second.queue.push_back(ended);
        pump();
    }

    RequestPtr newRequest(int connection, Operation operation, std::int64_t fan, bool enabled,
                          double rpm) {
        auto request = std::make_shared<Request>();
        request->number = ++lastRequest_;
        request->connection = connection;
        request->operation = operation;
        request->fan = fan;
        request->enabled = enabled;
        request->rpm = rpm;
        return request;
    }

    RequestPtr send(Operation operation, std::int64_t fan, bool enabled, double rpm) {
        RequestPtr request = newRequest(*connection_, operation, fan, enabled, rpm);
        request->inCommand = fans_.ordaxInCommand;
        received.push_back(nameOf(operation));
        if (fault_ == HelperFault::cuts) {
            contactFailed_ = true;
            // The helper side sees its connection end as any other.
            connectionEndedByClient(*connection_);
            throw Cut{};
        }
        request->warranted = callWarranted_;
        if (isWrite(operation)) {
            fans_.ordaxSendsWrite();
        }
        request->debtsBefore = fans_.ordaxDebts();
        connections_[*connection_].queue.push_back(request);
        pump();
        return request;
    }

    static bool isWrite(Operation operation) {
        return operation == Operation::setFanMode || operation == Operation::setFanTargetRPM;
    }
    // A write of Ordax's the helper has yet to carry out or refuse.
    bool ordaxWritePending() const {
        return std::any_of(connections_.begin(), connections_.end(), [](const auto& entry) {
            return std::any_of(entry.second.queue.begin(), entry.second.queue.end(),
                               [](const RequestPtr& request) {
                                   return request->ordax && !request->done &&
                                          isWrite(request->operation);
                               });
        });
    }

    // Another client's request: sent on its own connection, made on demand;
    // a helper not running refuses it, a cut connection loses it.
    void sendForAnotherClient(Operation operation, std::int64_t fan, bool enabled, double rpm) {
        if (fault_ == HelperFault::absent) {
            return;
        }
        if (!otherConnection_) {
            otherConnection_ = nextConnection_++;
            connections_[*otherConnection_];
        }
        if (fault_ == HelperFault::cuts) {
            connectionEndedByClient(*otherConnection_);
            otherConnection_.reset();
            return;
        }
        RequestPtr request = newRequest(*otherConnection_, operation, fan, enabled, rpm);
        request->ordax = false;
        connections_[*otherConnection_].queue.push_back(request);
        pump();
    }

    // ------------------------------------------------------------ the client

    // The loop's thread waits until `until`, or until the request is answered
    // (without one: until the owed reply comes).
    void wait(double until, const std::string& operation, const RequestPtr& request) {
        const double start = now();
        const auto settled = [&] { return request ? request->done : !owed_; };
        while (now() < until && !settled()) {
            advanceTo(std::min(until, nextEvent().value_or(until)));
        }
        if (now() > start) {
            waits.push_back({start, now() - start, operation, inCommand});
        }
    }

    void dropConnection() {
        if (connection_) {
            const int dropped = *connection_;
            connection_.reset();
            connectionEndedByClient(dropped);
        }
        validated_ = false;
        owed_.reset();
    }

    RequestPtr request(Operation operation, std::int64_t fan, bool enabled, double rpm) {
        RequestPtr sent = send(operation, fan, enabled, rpm);
        const double start = now();
        if (!sent->done) {
            wait(start + options_.replyTimeOut, nameOf(operation), sent);
        }
        if (!sent->done) {
            sent->timedOut = true;
            owed_ = Owed{sent->number, nameOf(operation), now()};
            throw FanControllerError::helperTimedOut(nameOf(operation));
        }
        if (sent->error) {
            dropConnection();
            throw FanControllerError::helperError(*sent->error);
        }
        return sent;
    }

    RequestPtr attempt(Operation operation, std::int64_t fan, bool enabled, double rpm) {
        if (owed_) {
            const double graceEnd = owed_->since + options_.replyTimeOut;
            if (now() < graceEnd) {
                wait(graceEnd, owed_->operation, nullptr);
            }
            if (owed_) {
                if (now() - owed_->since < options_.longestOwedReply) {
                    throw FanControllerError::helperTimedOut(owed_->operation);
                }
                dropConnection();
            }
        }
        if (!connection_) {
            if (fault_ == HelperFault::absent) {
                contactFailed_ = true;
                throw FanControllerError::helperTimedOut("ping");
            }
            connection_ = nextConnection_++;
            connections_[*connection_];
            validated_ = false;
        }
        try {
            if (!validated_) {
                request(Operation::ping, 0, false, 0);
                request(Operation::version, 0, false, 0);
                validated_ = true;
            }
            return request(operation, fan, enabled, rpm);
        } catch (const Cut&) {
            connection_.reset();
            validated_ = false;
            owed_.reset();
            throw;
        }
    }

    // One call, with the one more attempt a cut connection is worth. A call
    // refused or cut at once is one contact with a helper that did not answer.
    RequestPtr call(Operation operation, std::int64_t fan, bool enabled, double rpm) {
        const std::size_t waitsBefore = waits.size();
        const double start = now();
        contactFailed_ = false;
        try {
            try {
                return attempt(operation, fan, enabled, rpm);
            } catch (const Cut&) {
            }
            try {
                return attempt(operation, fan, enabled, rpm);
            } catch (const Cut&) {
                throw FanControllerError::helperUnavailable();
            }
        } catch (...) {
            if (contactFailed_ && waits.size() == waitsBefore) {
                waits.push_back({start, 0, nameOf(operation), inCommand});
            }
            throw;
        }
    }

    SimulatedFans& fans_;
    std::shared_ptr<ManualClock> clock_;
    Options options_;
    double origin_;

    // The helper.
    HelperFault fault_ = HelperFault::none;
    bool refusesResets_ = false;
    bool frozen_ = false;
    std::map<int, Connection> connections_;
    std::deque<RequestPtr> lockQueue_;
    RequestPtr stalled_;
    double stallEnd_ = 0;
    std::optional<Stall> armed_;
    std::set<std::int64_t> manualFans_;
    bool allFansManual_ = false;
    double lastHeartbeat_ = 0;
    double nextWatchdog_ = 0;
    bool watchdogBlocked_ = false;

    // Another client's connection.
    std::optional<int> otherConnection_;

    // The client.
    std::optional<int> connection_;
    int nextConnection_ = 1;
    bool validated_ = false;
    std::optional<Owed> owed_;
    std::uint64_t lastRequest_ = 0;
    bool contactFailed_ = false;
    LateFanReplies lateReplies_;
    bool callWarranted_ = true;
};

}  // namespace ordax::test
