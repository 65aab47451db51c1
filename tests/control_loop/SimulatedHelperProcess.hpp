#pragma once

// The fan-control helper as the fault simulation runs it: the real
// HelperService, in this process, on the simulation's clock, over a
// SimulatedSMC on the simulation's fans. What the service decides (what a
// write or a hand-back does, the refusal of a write whose client hung up, the
// refusals while it stops, the sessions and their heartbeat, the hand-back
// when any connection ends, at start-up, on stop and from its watchdog) is
// the service's own. Only what its threads and its socket would do is kept
// here, on one thread:
//  - each connection's requests are served in order; ping and version at
//    once, every other request takes the fans' turn (the service's fan lock),
//    and so do the watchdog's and a connection end's hand-backs. The turn is
//    one plain mutex: when it comes free, any waiter may take it next (the
//    schedule's seed picks; without one, the first to wait);
//  - an access may stall: the service runs it when it takes the turn, and
//    what it wrote lands (and its reply goes) when the stall ends; nothing
//    else takes the turn meanwhile;
//  - or the link gives up on a write of a stalled access after its limit
//    (5 s): the service sees the link's failure, its reply goes then, and the
//    machine keeps the write, to carry it out later (at a set time, or as soon
//    as a hand-back has reached the fans); the SMC then tells the helper that
//    gave up on it, which takes the fans' turn to act on it;
//  - the watchdog ticks every 2 s; a tick that finds the silence too long
//    while the turn is taken waits for it and then hands back. A helper
//    stopped (SIGSTOP) does nothing; as it resumes, its late tick may run
//    before or after what was queued;
//  - a hand-back the helper made on nobody's behalf (at start-up, at a
//    connection's end, after a silence) that the SMC refused is owed, in the
//    fans' terms, until a hand-back lands, the fans are all automatic or a
//    client takes a fan; while the SMC takes hand-backs and the fans' turn is
//    free, it must come within two watchdog periods, whoever is speaking;
//  - killed, it loses what it had queued; a write stalled inside the SMC may
//    have landed all the same, its reply lost, or the machine may carry it
//    out after the next helper's start-up hand-back, telling nobody. A write
//    the link gave up on is still carried out, but a dead helper is not told
//    of it. A stop (SIGTERM) takes its
//    turn at the fans like the rest, the requests still in flight are then
//    answered (refused while it stops), and it ends. A new helper starts on
//    the next connection after an absence, or at once after a restart.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "control_loop/SimulatedFans.hpp"
#include "control_loop/SimulatedSMC.hpp"
#include "fan_control_helper/HelperService.hpp"
#include "fan_control_protocol/FanReadingDTO.hpp"
#include "shared/Clock.hpp"

namespace ordax::test {

// How the helper behaves for a while.
enum class HelperFault {
    none,
    // Every fan access fails (the machine refuses it); ping and version answer.
    errors,
    // Reads are answered, writes that take a fan fail.
    refusesWrites,
    // The fans' readings cannot be read.
    noFans,
    // Every connection is cut as a request goes out on it.
    cuts,
    // The whole helper is stopped: nothing runs, not even its watchdog.
    stopped,
    // Not running: connecting is refused.
    absent,
};

// How the helper's hand-backs fare for a while.
enum class ResetFault { none, refused, halfWay };

enum class HelperOperation {
    ping,
    version,
    readFans,
    setFanMode,
    setFanTargetRPM,
    resetFanControl,
    // The helper's own: a connection's end, the watchdog, a stop, what it does when its SMC tells
    // it that a write it gave up on was carried out.
    connectionEnded,
    watchdogReset,
    stop,
    lateWriteLanded,
};

inline const char* nameOf(HelperOperation operation) {
    switch (operation) {
        case HelperOperation::ping:
            return "ping";
        case HelperOperation::version:
            return "version";
        case HelperOperation::readFans:
            return "readFans";
        case HelperOperation::setFanMode:
            return "setFanMode";
        case HelperOperation::setFanTargetRPM:
            return "setFanTargetRPM";
        case HelperOperation::resetFanControl:
            return "resetFanControl";
        case HelperOperation::connectionEnded:
            return "connectionEnded";
        case HelperOperation::watchdogReset:
            return "watchdogReset";
        case HelperOperation::stop:
            return "stop";
        case HelperOperation::lateWriteLanded:
            return "lateWriteLanded";
    }
    return "?";
}

// When the machine carries out a write the link gave up on: `after` seconds after the link gave
// up, or, with `afterHandBack`, as soon as a hand-back has reached the fans since the write
// reached the machine (and `after` seconds after at the latest); with `never`, it keeps the write
// for good. With `everyWrite` the link gives up on every write of the access, not only its first
// (a reset writes several keys). With `untold`, the machine carries it out but its late answer is
// lost on the way: the helper that gave up on it is never told that it landed.
struct LateLanding {
    double after = 0;
    bool afterHandBack = false;
    bool never = false;
    bool everyWrite = false;
    bool untold = false;
};

struct HelperRequest {
    std::uint64_t number = 0;
    // -1 for the helper's own.
    int connection = -1;
    HelperOperation operation = HelperOperation::ping;
    std::int64_t fan = 0;
    bool enabled = false;
    double rpm = 0;
    bool done = false;
    std::optional<std::string> error;
    std::vector<FanLimits> fansRead;
    // The client gave up on it: its reply, should it come, comes late.
    bool timedOut = false;
    // Its client had hung up before it took the fans' turn.
    bool clientGoneBeforeTurn = false;
    // The SMC took hand-backs as it took the fans' turn.
    bool handBacksTaken = false;
    // When it took the fans' turn, and when Ordax sent it.
    double tookTurnAt = 0;
    double sentAt = 0;
    // For the helper's own lateWriteLanded: the write its SMC said landed, and its key.
    std::uint64_t write = 0;
    std::string key;
    // For a write or reset of Ordax's: whether it was Ordax's business as it went out, whether a
    // command sent it, and the hand-back debts counted then (see SimulatedFans).
    struct Judged {
        bool warranted = true;
        bool inCommand = false;
        std::uint64_t debtsBefore = 0;
    };
    Judged judged;
    // For a hand-back of Ordax's: made only because a write of Ordax's whose fate went unseen may
    // land (judged as it went out).
    bool forLateWrite = false;
    // When it was asked for.
    double madeAt = 0;
};
using HelperRequestPtr = std::shared_ptr<HelperRequest>;

// A helper's promise that the fans show broken, the first time.
struct HelperPromiseBroken {
    std::string what;
};

class SimulatedHelperProcess {
  public:
    // What the helper needs to know of Ordax's client.
    struct Client {
        // Whether Ordax still listens on this connection: its answers reach Ordax.
        std::function<bool(int)> listensOn;
        // A reply to a request of Ordax's came.
        std::function<void(const HelperRequestPtr&)> replied;
        // The helper died: Ordax's connection is lost with it.
        std::function<void()> helperDied;
    };
    struct Options {
        double watchdogPeriod = HelperService::kWatchdogPeriod.count();
        // Who takes the fans' turn when several wait: picked with this seed; without one, the
        // first to wait.
        std::optional<std::uint64_t> seed;
    };

    SimulatedHelperProcess(SimulatedFans& fans, std::shared_ptr<ManualClock> clock, Options options,
                           Client client)
        : fans_(fans),
          clock_(std::move(clock)),
          serviceClock_(std::make_shared<SteppingClock>(clock_)),
          options_(options),
          client_(std::move(client)),
          smc_(std::make_shared<SimulatedSMC>(fans)),
          origin_(now()) {
        if (options_.seed) {
            random_.emplace(*options_.seed);
        }
        fans_.ordaxWritePending = [this] { return ordaxWritePending(); };
        start();
    }
    ~SimulatedHelperProcess() {
        fans_.ordaxWritePending = nullptr;
        service_.reset();
    }
    SimulatedHelperProcess(const SimulatedHelperProcess&) = delete;
    SimulatedHelperProcess& operator=(const SimulatedHelperProcess&) = delete;

    // ---------------------------------------------------------------- connections

    // A new connection; empty when there is no helper to connect to, or it refused.
    std::optional<int> connect(bool ordax) {
        if (!alive_) {
            return std::nullopt;
        }
        const int id = nextConnection_++;
        connections_[id].ordax = ordax;
        // Closed by the helper to make room: it ends once the service is out of the call.
        auto session = service_->openSession([this, id] { return clientLeft(id); },
                                             [this, id] { closedByHelper_.push_back(id); });
        if (!session) {
            connections_.erase(id);
            return std::nullopt;
        }
        connections_[id].session = session->id;
        connections_[id].endpoint = session->endpoint;
        return id;
    }
    // The client hung up: what it had queued is still served, then the connection ends.
    void hangUp(int connection) {
        auto found = connections_.find(connection);
        if (found == connections_.end() || found->second.clientLeft) {
            return;
        }
        found->second.clientLeft = true;
        auto ended = std::make_shared<HelperRequest>();
        ended->operation = HelperOperation::connectionEnded;
        ended->connection = connection;
        found->second.queue.push_back(ended);
        pump();
    }
    HelperRequestPtr send(int connection, HelperOperation operation, std::int64_t fan, bool enabled,
                          double rpm, HelperRequest::Judged judged = {}) {
        auto request = std::make_shared<HelperRequest>();
        request->number = ++lastRequest_;
        request->connection = connection;
        request->operation = operation;
        request->fan = fan;
        request->enabled = enabled;
        request->rpm = rpm;
        request->judged = judged;
        request->madeAt = now();
        auto found = connections_.find(connection);
        if (found != connections_.end() && found->second.ordax && makesManual(*request) &&
            operation == HelperOperation::setFanMode) {
            lastOrdaxTakingWrite = request->number;
        }
        request->forLateWrite = operation == HelperOperation::resetFanControl &&
                                found != connections_.end() && found->second.ordax &&
                                fans_.ordaxHandsBackForItsDoubt &&
                                fans_.ordaxHandsBackForItsDoubt();
        if (found == connections_.end() || found->second.clientLeft) {
            request->done = true;
            request->error = "connection closed";
            return request;
        }
        found->second.queue.push_back(request);
        pump();
        return request;
    }

    // ---------------------------------------------------------------- the schedule's hand

    double now() const { return clock_->monotonicNow().time_since_epoch().count(); }

    // The next moment the helper does something of its own accord.
    std::optional<double> nextEvent() const {
        if (!running()) {
            return std::nullopt;
        }
        std::optional<double> next;
        if (!watchdogWaits_) {
            next = nextWatchdog_;
        }
        if (holder_) {
            next = std::min(next.value_or(holderEnd_), holderEnd_);
        }
        return next;
    }
    void advanceTo(double to) {
        for (;;) {
            std::optional<double> next = nextEvent();
            if (const std::optional<double> landing = nextLanding();
                landing && (!next || *landing < *next)) {
                next = landing;
            }
            if (!next || *next > to) {
                break;
            }
            setClock(*next);
            carryOutDue();
            if (running() && !watchdogWaits_ && now() >= nextWatchdog_) {
                nextWatchdog_ += options_.watchdogPeriod;
                watchdogTick();
            }
            pump();
        }
        setClock(to);
        carryOutDue();
        pump();
        checkWatchdogSilence();
        checkOwedHandBack();
    }

    void setFault(HelperFault fault, ResetFault resets) {
        if (fault_ == HelperFault::absent && fault != HelperFault::absent) {
            start();
        }
        if (fault == HelperFault::absent && fault_ != HelperFault::absent) {
            die(false);
        }
        const bool resumes = frozen_ && fault != HelperFault::stopped;
        frozen_ = fault == HelperFault::stopped && alive_;
        fault_ = fault;
        smc_->faults.everyAccessFails = fault == HelperFault::errors;
        smc_->faults.refusesTakingFans = fault == HelperFault::refusesWrites;
        smc_->faults.readingsGone = fault == HelperFault::noFans;
        smc_->faults.refusesHandBacks = resets != ResetFault::none;
        smc_->faults.handBackFailsHalfWay = resets == ResetFault::halfWay;
        resetFault_ = resets;
        watchedSince_.reset();
        if (resumes) {
            resume();
        }
        pump();
    }
    HelperFault fault() const { return fault_; }

    // The next fan access of this kind stalls inside the SMC for `seconds`; with `givesUp`, the
    // link gives up on its first write after its limit and the machine carries it out then.
    void stallNext(StallIn in, double seconds, std::optional<LateLanding> givesUp = std::nullopt) {
        armed_ = Stall{in, seconds, givesUp.has_value(), givesUp.value_or(LateLanding{}), false};
    }
    void disarmStall() { armed_.reset(); }
    std::optional<double> stallEnds() const {
        return holder_ ? std::optional<double>(holderEnd_) : std::nullopt;
    }
    // A stall that waits for a hand to end it (the agreement test's helper): with `givesUp`, the
    // end is the link giving up on its write, which the machine keeps until carryOutKept().
    void stallNextUntilReleased(StallIn in, bool givesUp = false) {
        armed_ = Stall{in, std::numeric_limits<double>::infinity(), givesUp, LateLanding{}, true};
    }
    // The link gives up at once on every write that takes a fan; the machine keeps it.
    void setWritesGiveUp(bool giveUp) { smc_->faults.givesUpOnTakingWrites = giveUp; }
    // The machine carries out the oldest write it kept, now.
    void carryOutKept() {
        if (!smc_->kept().empty()) {
            carryOut(smc_->kept().front().id);
            pump();
        }
    }
    void release() {
        if (holder_) {
            holderEnd_ = now();
            pump();
        }
    }
    // Killed (and started again at once): a write stalled inside the SMC lands all the same when
    // `stalledWriteLands`, its reply lost: before the new helper starts, or with
    // `landsAfterStartUpBy`, that long after its start-up hand-back.
    void restart(bool stalledWriteLands, std::optional<double> landsAfterStartUpBy = std::nullopt) {
        die(stalledWriteLands, landsAfterStartUpBy);
        start();
        if (fault_ == HelperFault::stopped || fault_ == HelperFault::absent) {
            fault_ = HelperFault::none;
        }
    }
    // Asked to stop (SIGTERM), with whatever is in flight: it takes its turn at the fans.
    void stop() {
        if (!alive_ || stopQueued_) {
            return;
        }
        stopQueued_ = true;
        auto stop = std::make_shared<HelperRequest>();
        stop->operation = HelperOperation::stop;
        contenders_.push_back(stop);
        pump();
    }

    // Whether a reset sent now would be carried out at once and answered.
    bool answersResetsNow() const {
        const bool resetStalls =
            armed_ && (armed_->in == StallIn::reset || armed_->in == StallIn::anyAccess);
        return running() && !holder_ && contenders_.empty() && !resetStalls &&
               fault_ != HelperFault::cuts && fault_ != HelperFault::errors &&
               resetFault_ == ResetFault::none && !stopQueued_;
    }
    // Whether the helper runs and the SMC takes hand-backs: then what it promises is due.
    bool handsBackNow() const {
        return running() && fault_ != HelperFault::errors && resetFault_ == ResetFault::none;
    }
    bool busy() const { return holder_ != nullptr || !contenders_.empty(); }
    // Whether a request sent now would be answered at once (what it asks may still fail).
    bool answersNow() const {
        return running() && !busy() && !stopQueued_ && fault_ != HelperFault::cuts &&
               fault_ != HelperFault::errors;
    }

    // ---------------------------------------------------------------- another client

    // Another program, a client of the helper too, takes a fan (manual at its own target), or
    // gives it back; it does not wait for the replies.
    void otherClientTakes(std::int64_t fan, double rpm) {
        if (auto connection = otherConnection()) {
            send(*connection, HelperOperation::setFanMode, fan, true, 0);
            send(*connection, HelperOperation::setFanTargetRPM, fan, true, rpm);
        }
    }
    void otherClientReleases(std::int64_t fan) {
        if (auto connection = otherConnection()) {
            send(*connection, HelperOperation::setFanMode, fan, false, 0);
        }
    }
    // It quits: its connection's end hands every fan back.
    void otherClientLeaves() {
        if (other_) {
            hangUp(*other_);
            other_.reset();
        }
    }
    // While it is there, it reads the fans now and then: every request is the heartbeat.
    void otherClientChats() {
        if (other_ && connections_.count(*other_) != 0) {
            send(*other_, HelperOperation::readFans, 0, false, 0);
        }
    }
    bool otherClientPresent() const { return other_.has_value(); }

    // A write of Ordax's the helper has yet to carry out or refuse, or one the machine keeps.
    bool ordaxWritePending() const {
        if (smc_->keepsWriteBy(Writer::ordax)) {
            return true;
        }
        return std::any_of(connections_.begin(), connections_.end(), [](const auto& entry) {
            return entry.second.ordax &&
                   std::any_of(entry.second.queue.begin(), entry.second.queue.end(),
                               [](const HelperRequestPtr& request) {
                                   return !request->done && isWrite(*request);
                               });
        });
    }

    // A write the link gave up on, or a killed helper's that the machine kept, by the SMC's
    // number for it: when, whose, by which run of the helper (0 for a killed helper's, which no
    // helper watches), the request of Ordax's it was part of, and when the helper was told that
    // it landed.
    struct KeptWrite {
        double keptAt = 0;
        Writer by = Writer::helper;
        std::string key;
        std::int64_t fan = 0;
        int helperRun = 0;
        std::optional<std::uint64_t> ordaxRequest;
        std::optional<double> toldAt;
    };
    std::map<std::uint64_t, KeptWrite> keptWrites;
    // When each run of the helper ended (killed, stopped or gone).
    std::map<int, double> runEnded;
    int helperRun() const { return run_; }
    // The last write of Ordax's that takes a fan, by its request number.
    std::uint64_t lastOrdaxTakingWrite = 0;
    // Landings the machine carried out whose late answer was lost, its helper still running.
    int landingsNeverTold = 0;

    // What landed on the fans, in order; the same with times, for a replay.
    std::vector<std::string> landed;
    std::vector<std::string> trace;
    // Writes and resets of Ordax's that changed a fan after Ordax had given up on them.
    int landedAfterTheClientGaveUp = 0;
    // The helper's promises the fans showed broken.
    std::vector<HelperPromiseBroken> broken;
    // How often each promise was compared.
    int goneClientWritesCompared = 0;
    int connectionEndsCompared = 0;
    int watchdogSilencesCompared = 0;
    int watchdogHandBacksCompared = 0;
    int owedHandBacksCompared = 0;
    // How often the harder turns came: a killed helper's stalled write landed, a stop found
    // requests in flight, the watchdog took the fans' turn before a write that waited for it.
    int killedWritesLanded = 0;
    int stopsWithRequestsInFlight = 0;
    int watchdogTurnsBeforeAWrite = 0;
    // Writes the link gave up on; writes of Ordax's the machine carried out after the link gave
    // up on them, after the helper that had them died (the new one's start-up hand-back already
    // made), and after a hand-back of Ordax's local side that came once they had reached the
    // machine.
    int writesGivenUp = 0;
    int landedAfterGiveUp = 0;
    int landedAfterDeath = 0;
    int landedAfterLocalHandBack = 0;
    // Writes of hand-backs (the helper's or a client's) the machine carried out after the link
    // gave up on them; accesses of which the link gave up on more than one write; writes the
    // machine kept for good.
    int handBackWritesLandedLate = 0;
    int accessesLostSeveralWrites = 0;
    int writesKeptForGood = 0;
    // Mask writes the machine carried out late that set another fan's bit again, one that ran
    // automatic as it landed: the helper's own hand-backs, and Ordax's writes.
    int handBackMasksRevivedAFan = 0;
    int ordaxMasksRevivedAFan = 0;
    // Whether the machine keeps any write, for good included.
    bool machineKeepsAnyWrite() const { return !smc_->kept().empty(); }
    // Whether the machine still holds a write it will carry out.
    bool machineKeepsWrites() const {
        return std::any_of(landings_.begin(), landings_.end(),
                           [](const auto& each) { return !each.second.never; });
    }

  private:
    struct Connection {
        std::deque<HelperRequestPtr> queue;
        // Its head waits for, or holds, the fans' turn.
        bool inService = false;
        bool clientLeft = false;
        bool ordax = true;
        std::uint64_t session = 0;
        std::shared_ptr<FanControlXPCProtocol> endpoint;
    };
    struct Stall {
        StallIn in;
        double seconds;
        bool givesUp = false;
        LateLanding landing;
        // Carried out only by hand (carryOutKept).
        bool byHand = false;
    };
    // When the machine carries out a write it kept.
    struct Landing {
        double earliest = 0;
        double latest = 0;
        bool afterHandBack = false;
        std::uint64_t handBacksBefore = 0;
        int localHandBacksBefore = 0;
        bool byHand = false;
        bool never = false;
        // A killed helper's write: its helper was gone as it landed.
        bool killed = false;
        // Its late answer is lost: the helper is never told.
        bool untold = false;
    };
    void noteKept(const SimulatedSMC::Kept& kept, const HelperRequest& request, int run) {
        KeptWrite write;
        write.keptAt = now();
        write.by = kept.by;
        write.key = kept.key;
        write.fan = kept.fan;
        write.helperRun = run;
        if (kept.by == Writer::ordax) {
            write.ordaxRequest = request.number;
        }
        keptWrites[kept.id] = write;
    }
    // The service's clock: the simulation's, except that a sleep of the service (its stop's
    // retries, after which it ends) moves only its own reading on: the simulation's clock stays
    // where the loop's ticks keep it.
    class SteppingClock final : public Clock {
      public:
        explicit SteppingClock(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
        Date now() const override { return clock_->now(); }
        Instant monotonicNow() const override { return clock_->monotonicNow() + ahead_; }
        bool sleepUntil(Instant deadline, std::stop_token) const override {
            if (deadline > monotonicNow()) {
                ahead_ += deadline - monotonicNow();
            }
            return true;
        }
        // A new helper starts on the simulation's time.
        void rejoin() { ahead_ = Seconds(0); }

      private:
        std::shared_ptr<ManualClock> clock_;
        mutable Seconds ahead_{0};
    };

    bool running() const { return alive_ && !frozen_; }
    void setClock(double to) {
        const double at = now();
        if (to > at) {
            clock_->advance(Seconds(to - at));
        }
    }
    bool clientLeft(int connection) const {
        auto found = connections_.find(connection);
        return found == connections_.end() || found->second.clientLeft;
    }
    std::optional<int> otherConnection() {
        if (other_ && connections_.count(*other_) == 0) {
            other_.reset();
        }
        if (!other_) {
            other_ = connect(false);
        }
        return other_;
    }

    // ------------------------------------------------------------ life

    void start() {
        ++run_;
        alive_ = true;
        frozen_ = false;
        stopQueued_ = false;
        serviceClock_->rejoin();
        HelperService::Options options;
        options.clock = serviceClock_;
        options.directory = platform::xpc::ServiceDirectory::at("/nonexistent/ordax-simulation");
        options.runWatchdog = false;
        options.smc = smc_;
        service_ = HelperService::create(options);
        service_->handBackAtStartUp();
        noteOwnHandBack(true);
        landOwn("start-up reset");
        nextWatchdog_ = now() + options_.watchdogPeriod;
        watchdogWaits_ = false;
        watchedSince_.reset();
    }
    void die(bool stalledWriteLands, std::optional<double> landsAfterStartUpBy = std::nullopt) {
        if (holder_ && smc_->holdsWrites() && stalledWriteLands) {
            if (landsAfterStartUpBy) {
                // The machine carries it out once the next helper has started and handed back.
                const std::size_t before = smc_->kept().size();
                smc_->keepHeld(writerOf(*holder_));
                const std::vector<SimulatedSMC::Kept> kept = smc_->kept();
                for (std::size_t i = before; i < kept.size(); ++i) {
                    noteKept(kept[i], *holder_, 0);
                    Landing landing;
                    landing.earliest = landing.latest = now() + *landsAfterStartUpBy;
                    landing.handBacksBefore = fans_.handBacksLanded;
                    landing.localHandBacksBefore = fans_.localHandBacks;
                    landing.killed = true;
                    landings_[kept[i].id] = landing;
                }
            } else {
                ++killedWritesLanded;
                land(holder_, true);
            }
        }
        smc_->drop();
        smc_->helperDied();
        runEnded[run_] = now();
        holder_.reset();
        contenders_.clear();
        connections_.clear();
        other_.reset();
        armed_.reset();
        watchdogWaits_ = false;
        frozen_ = false;
        alive_ = false;
        owedByHelper_ = false;
        service_.reset();
        client_.helperDied();
    }
    void resume() {
        // Its watchdog's deadline passed while it was stopped: that tick runs as it resumes,
        // before or after what its connections had waiting.
        if (nextWatchdog_ > now()) {
            return;
        }
        nextWatchdog_ = now() + options_.watchdogPeriod;
        if (coin()) {
            watchdogTick();
        } else {
            pump();
            watchdogTick();
        }
    }
    bool coin() { return random_ && std::bernoulli_distribution(0.5)(*random_); }

    // ------------------------------------------------------------ the fans' turn

    void watchdogTick() {
        if (!running()) {
            return;
        }
        const bool resetStalls =
            armed_ && (armed_->in == StallIn::reset || armed_->in == StallIn::anyAccess);
        if (!busy() && !resetStalls) {
            const bool due = service_->watchdogState().shouldReset(serviceClock_->monotonicNow());
            // A silence, or a hand-back of its own still owed, hands every fan back for the
            // watchdog's own reason; otherwise what the tick hands back is its watch of the
            // writes its link gave up on.
            const bool ownReason = due || owedByHelper_;
            service_->watchdogTick();
            noteOwnHandBack(due);
            landOwn("watchdogReset reset",
                    ownReason ? ResetCause::ownReason : ResetCause::helperLateWrite);
            return;
        }
        // The turn is taken, or the hand-back is to stall: the service's own check, made here,
        // so that the hand-back can wait for its turn.
        if (!service_->watchdogState().shouldReset(serviceClock_->monotonicNow())) {
            return;
        }
        auto tick = std::make_shared<HelperRequest>();
        tick->operation = HelperOperation::watchdogReset;
        watchdogWaits_ = true;
        contenders_.push_back(tick);
        pump();
    }

    // Serves whatever can be served now.
    void pump() {
        if (!running()) {
            return;
        }
        for (const int closed : std::exchange(closedByHelper_, {})) {
            hangUp(closed);
        }
        if (holder_ && now() >= holderEnd_) {
            HelperRequestPtr done = std::exchange(holder_, nullptr);
            land(done, false);
            complete(done);
        }
        bool progress = true;
        while (progress && running()) {
            progress = false;
            for (auto& [id, connection] : connections_) {
                if (connection.inService || connection.queue.empty()) {
                    continue;
                }
                HelperRequestPtr head = connection.queue.front();
                connection.inService = true;
                if (head->operation == HelperOperation::ping ||
                    head->operation == HelperOperation::version) {
                    run(head);
                    complete(head);
                } else {
                    head->clientGoneBeforeTurn = connection.clientLeft;
                    contenders_.push_back(head);
                }
                progress = true;
                break;
            }
            if (!holder_ && !contenders_.empty()) {
                take(nextContender());
                progress = true;
            }
        }
    }
    HelperRequestPtr nextContender() {
        std::size_t index = 0;
        if (random_ && contenders_.size() > 1) {
            index = std::uniform_int_distribution<std::size_t>(0, contenders_.size() - 1)(*random_);
        }
        HelperRequestPtr next = contenders_[index];
        if (next->operation == HelperOperation::watchdogReset &&
            std::any_of(contenders_.begin(), contenders_.end(), [](const HelperRequestPtr& each) {
                return each->operation == HelperOperation::setFanMode ||
                       each->operation == HelperOperation::setFanTargetRPM;
            })) {
            ++watchdogTurnsBeforeAWrite;
        }
        contenders_.erase(contenders_.begin() + static_cast<std::ptrdiff_t>(index));
        return next;
    }
    bool stallsIn(const HelperRequest& request) const {
        if (!armed_) {
            return false;
        }
        switch (request.operation) {
            case HelperOperation::readFans:
                return armed_->in == StallIn::anyAccess || armed_->in == StallIn::read;
            case HelperOperation::setFanMode:
            case HelperOperation::setFanTargetRPM:
                return armed_->in == StallIn::anyAccess || armed_->in == StallIn::write;
            case HelperOperation::resetFanControl:
            case HelperOperation::connectionEnded:
            case HelperOperation::watchdogReset:
            // The hand-back the helper makes as a late write lands is a reset like any other.
            case HelperOperation::lateWriteLanded:
                return armed_->in == StallIn::anyAccess || armed_->in == StallIn::reset;
            default:
                return false;
        }
    }
    // One access with the fans' turn: the service runs it now; what it wrote lands, and its
    // reply goes, now or when its stall ends.
    void take(const HelperRequestPtr& request) {
        if (request->connection >= 0 && clientLeft(request->connection)) {
            request->clientGoneBeforeTurn = true;
        }
        request->handBacksTaken = handsBackNow();
        request->tookTurnAt = now();
        // The watchdog decided before it waited for the turn; a request served meanwhile is a
        // heartbeat, and a hand-back after it would undo a write its client has just made.
        const bool silenceStillDue =
            request->operation == HelperOperation::watchdogReset &&
            service_->watchdogState().shouldReset(serviceClock_->monotonicNow());
        const bool linkMayGiveUp = stallsIn(*request) && armed_->givesUp;
        const bool takesFan = request->operation == HelperOperation::setFanMode && request->enabled;
        smc_->beginAccess(writerOf(*request),
                          takesFan ? std::optional<std::int64_t>(request->fan) : std::nullopt);
        const std::uint64_t keptBefore = smc_->lastKeptId();
        if (linkMayGiveUp) {
            smc_->giveUpOnNextWrite();
            if (armed_->landing.everyWrite) {
                smc_->giveUpOnNextWrites(std::numeric_limits<int>::max());
            }
        }
        run(request);
        if (request->operation == HelperOperation::connectionEnded) {
            noteOwnHandBack(true);
        } else if (request->operation == HelperOperation::watchdogReset) {
            noteOwnHandBack(silenceStillDue);
        } else if (request->connection >= 0 && makesManual(*request) && !request->error) {
            owedByHelper_ = false;  // a client takes a fan: from now on the fans are its own
        }
        if (request->operation == HelperOperation::watchdogReset) {
            ++watchdogHandBacksCompared;
            if (!silenceStillDue && smc_->holdsWrites()) {
                promiseBroken("the watchdog handed the fans back after a heartbeat had come");
            }
        }
        if (request->operation == HelperOperation::stop) {
            land(request, false);
            complete(request);
            finishStop();
            return;
        }
        if (request->operation == HelperOperation::watchdogReset) {
            watchdogWaits_ = false;
        }
        if (linkMayGiveUp && smc_->disarmGiveUp()) {
            linkGaveUp(request, keptBefore);
            return;
        }
        // An access refused before it reached the SMC, or a watchdog that found nothing to do,
        // does not stall there.
        const bool reachedTheSMC =
            smc_->holdsWrites() ||
            (request->operation == HelperOperation::readFans && !request->error);
        if (stallsIn(*request) && reachedTheSMC) {
            holder_ = request;
            holderEnd_ = now() + armed_->seconds;
            armed_.reset();
            return;
        }
        land(request, false);
        complete(request);
    }
    // The stop ended the helper: what was in flight is answered, then it exits and a new one
    // starts.
    void finishStop() {
        if (!contenders_.empty() || queued()) {
            ++stopsWithRequestsInFlight;
        }
        for (int guard = 0; guard < 1000 && (!contenders_.empty() || queued()); ++guard) {
            for (auto& [id, connection] : connections_) {
                if (!connection.inService && !connection.queue.empty()) {
                    connection.inService = true;
                    contenders_.push_back(connection.queue.front());
                }
            }
            if (!contenders_.empty()) {
                HelperRequestPtr next = nextContender();
                run(next);
                land(next, false);
                complete(next);
            }
        }
        die(false);
        start();
    }
    bool queued() const {
        for (const auto& [id, connection] : connections_) {
            if (!connection.queue.empty()) {
                return true;
            }
        }
        return false;
    }

    // The service carries the request out; its writes wait in the SMC.
    void run(const HelperRequestPtr& request) {
        const auto write = [request](bool success, std::optional<std::string> error) {
            if (!success) {
                request->error = error.value_or("failed");
            }
        };
        Connection* connection = nullptr;
        if (request->connection >= 0) {
            auto found = connections_.find(request->connection);
            if (found == connections_.end()) {
                request->error = "connection closed";
                return;
            }
            connection = &found->second;
        }
        switch (request->operation) {
            case HelperOperation::ping:
                connection->endpoint->ping([](bool) {});
                break;
            case HelperOperation::version:
                connection->endpoint->version([](std::string) {});
                break;
            case HelperOperation::readFans:
                connection->endpoint->readFans(
                    [request](platform::xpc::Array fans, std::optional<std::string> error) {
                        if (error) {
                            request->error = error;
                            return;
                        }
                        for (const auto& element : fans) {
                            if (auto dto = element.object<FanReadingDTO>()) {
                                request->fansRead.push_back(dto->toModel());
                            }
                        }
                    });
                break;
            case HelperOperation::setFanMode:
                connection->endpoint->setFanMode(request->fan, request->enabled, write);
                break;
            case HelperOperation::setFanTargetRPM:
                connection->endpoint->setFanTargetRPM(request->fan, request->rpm, write);
                break;
            case HelperOperation::resetFanControl:
                connection->endpoint->resetFanControl(write);
                break;
            case HelperOperation::connectionEnded:
                service_->endSession(connection->session);
                break;
            case HelperOperation::watchdogReset:
                service_->watchdogHandBack();
                break;
            case HelperOperation::stop:
                service_->stop();
                break;
            case HelperOperation::lateWriteLanded:
                smc_->tellLanded(request->write);
                break;
        }
    }

    // What the access wrote reaches the fans.
    void land(const HelperRequestPtr& request, bool replyLost) {
        const bool own =
            request->connection < 0 || request->operation == HelperOperation::connectionEnded;
        auto found = connections_.find(request->connection);
        const bool ordax = found == connections_.end() || found->second.ordax;
        // A failure tells Ordax nothing of what changed: it learns that with its next read.
        const bool answered = !own && !replyLost && ordax && !request->error &&
                              client_.listensOn(request->connection);
        const std::optional<double> heard = answered ? std::optional<double>(now()) : std::nullopt;
        const bool wrote = smc_->holdsWrites();
        const Writer by = own ? Writer::helper : ordax ? Writer::ordax : Writer::otherClient;
        const bool ordaxReset =
            by == Writer::ordax && request->operation == HelperOperation::resetFanControl;
        if (wrote && by == Writer::ordax && (isWrite(*request) || ordaxReset)) {
            fans_.ordaxReaches(nameOf(request->operation), request->judged.warranted,
                               request->judged.inCommand, now() - origin_);
        }
        // The helper's own hand-back as a late write lands, and Ordax's made for a write of its
        // own that may land, land for a late write's sake; the rest for reasons of their own.
        fans_.resetCause = request->operation == HelperOperation::lateWriteLanded
                               ? ResetCause::helperLateWrite
                           : ordaxReset && request->forLateWrite ? ResetCause::ordaxDoubt
                                                                 : ResetCause::ownReason;
        fans_.resetHelperRun = run_;
        fans_.resetSentAt = ordaxReset ? std::optional<double>(request->madeAt) : std::nullopt;
        const bool changed = smc_->land(heard, by, now());
        fans_.resetCause = ResetCause::ownReason;
        fans_.resetSentAt.reset();
        owedByHelper_ = owedByHelper_ && !fans_.allAutomatic();
        if (ordaxReset && heard) {
            fans_.ordaxResetHeard(request->judged.debtsBefore);
        }
        if (wrote) {
            if (makesManual(*request) && request->clientGoneBeforeTurn) {
                promiseBroken("a write of a client that had hung up landed");
            }
            if (makesManual(*request)) {
                ++goneClientWritesCompared;
            }
            note(labelOf(*request) + (request->error ? " (in part)" : ""), request, heard);
        }
        const bool givenUp =
            replyLost || request->timedOut || !client_.listensOn(request->connection);
        if (changed && ordax && !own && givenUp) {
            ++landedAfterTheClientGaveUp;
        }
        if (changed && by == Writer::ordax && makesManual(*request) && fans_.lastLocalHandBack &&
            *fans_.lastLocalHandBack >= request->tookTurnAt) {
            ++landedAfterLocalHandBack;
        }
        if (request->operation == HelperOperation::connectionEnded && request->handBacksTaken) {
            ++connectionEndsCompared;
            if (!fans_.allAutomatic()) {
                promiseBroken("a connection ended and a fan stayed manual");
            }
        }
    }
    static bool isWrite(const HelperRequest& request) {
        return request.operation == HelperOperation::setFanMode ||
               request.operation == HelperOperation::setFanTargetRPM;
    }
    static bool makesManual(const HelperRequest& request) {
        return (request.operation == HelperOperation::setFanMode && request.enabled) ||
               request.operation == HelperOperation::setFanTargetRPM;
    }
    void landOwn(const std::string& what, ResetCause cause = ResetCause::ownReason) {
        if (smc_->holdsWrites()) {
            fans_.resetCause = cause;
            fans_.resetHelperRun = run_;
            smc_->land(std::nullopt, Writer::helper, now());
            fans_.resetCause = ResetCause::ownReason;
            note(what, nullptr, std::nullopt);
        }
        owedByHelper_ = owedByHelper_ && !fans_.allAutomatic();
    }
    Writer writerOf(const HelperRequest& request) const {
        if (request.connection < 0 || request.operation == HelperOperation::connectionEnded) {
            return Writer::helper;
        }
        auto found = connections_.find(request.connection);
        return found == connections_.end() || found->second.ordax ? Writer::ordax
                                                                  : Writer::otherClient;
    }

    // The link gave up on a write of the access `request` holds the fans' turn for: the service
    // has its failure, which goes out when the link's limit is up, and the machine keeps the
    // write.
    void linkGaveUp(const HelperRequestPtr& request, std::uint64_t keptBefore) {
        // What the machine keeps is no hand-back the SMC took.
        request->handBacksTaken = false;
        holder_ = request;
        holderEnd_ = now() + (armed_->byHand ? armed_->seconds
                                             : std::min(armed_->seconds, SimulatedSMC::kLinkLimit));
        Landing landing;
        landing.byHand = armed_->byHand;
        landing.earliest = holderEnd_;
        landing.latest = holderEnd_ + armed_->landing.after;
        if (!armed_->landing.afterHandBack) {
            landing.earliest = landing.latest;
        }
        landing.afterHandBack = armed_->landing.afterHandBack;
        landing.handBacksBefore = fans_.handBacksLanded;
        landing.localHandBacksBefore = fans_.localHandBacks;
        landing.never = armed_->landing.never;
        landing.untold = armed_->landing.untold;
        int lost = 0;
        for (const SimulatedSMC::Kept& kept : smc_->kept()) {
            if (kept.id <= keptBefore) {
                continue;
            }
            ++writesGivenUp;
            ++lost;
            writesKeptForGood += landing.never ? 1 : 0;
            landings_[kept.id] = landing;
            noteKept(kept, *request, run_);
            trace.push_back(std::to_string(now() - origin_) + " s: the link gave up on " +
                            kept.key + " (" + labelOf(*request) + ", request " +
                            std::to_string(request->number) + "); the machine keeps it" +
                            (landing.never ? " for good" : ""));
        }
        accessesLostSeveralWrites += lost > 1 ? 1 : 0;
        armed_.reset();
    }
    // When the machine carries out the next write it kept on a schedule.
    std::optional<double> nextLanding() const {
        std::optional<double> next;
        for (const auto& [id, landing] : landings_) {
            if (landing.byHand || landing.never) {
                continue;
            }
            const double at =
                landing.afterHandBack && fans_.handBacksLanded > landing.handBacksBefore
                    ? std::max(now(), landing.earliest)
                    : landing.latest;
            next = std::min(next.value_or(at), at);
        }
        return next;
    }
    void carryOutDue() {
        for (bool more = true; more;) {
            more = false;
            const std::optional<double> next = nextLanding();
            if (!next || *next > now()) {
                return;
            }
            for (const auto& [id, landing] : landings_) {
                const double at =
                    landing.afterHandBack && fans_.handBacksLanded > landing.handBacksBefore
                        ? std::max(now(), landing.earliest)
                        : landing.latest;
                if (!landing.byHand && !landing.never && at <= now()) {
                    carryOut(id);
                    more = true;
                    break;
                }
            }
        }
    }
    // The machine carries out a write it kept; the helper whose link gave up on it, if it still
    // runs, is told, and acts on it with the fans' turn.
    void carryOut(std::uint64_t id) {
        Landing landing;
        if (auto found = landings_.find(id); found != landings_.end()) {
            landing = found->second;
            landings_.erase(found);
        }
        bool changed = false;
        std::vector<bool> manualBefore;
        for (const SimulatedFans::Fan& fan : fans_.fans) {
            manualBefore.push_back(fan.manual);
        }
        const std::optional<SimulatedSMC::Kept> kept = smc_->carryOut(id, now(), changed);
        if (!kept) {
            return;
        }
        for (std::size_t i = 0; kept->mask && i < fans_.fans.size(); ++i) {
            if (static_cast<std::int64_t>(i) != kept->fan && !manualBefore[i] &&
                fans_.fans[i].manual) {
                handBackMasksRevivedAFan += kept->by == Writer::helper ? 1 : 0;
                ordaxMasksRevivedAFan += kept->by == Writer::ordax ? 1 : 0;
            }
        }
        handBackWritesLandedLate += kept->manual == false ? 1 : 0;
        if (kept->by == Writer::ordax && kept->manual.value_or(false)) {
            ++(landing.killed || !kept->told ? landedAfterDeath : landedAfterGiveUp);
            if (fans_.localHandBacks > landing.localHandBacksBefore) {
                ++landedAfterLocalHandBack;
            }
        }
        if (changed && kept->by == Writer::ordax) {
            ++landedAfterTheClientGaveUp;
        }
        const std::string what =
            "fan " + std::to_string(kept->fan) +
            (kept->manual ? (*kept->manual ? " manual" : " automatic") : " target");
        landed.push_back(what);
        trace.push_back(std::to_string(now() - origin_) + " s: " + what + " (" + kept->key +
                        ", carried out late by the machine: " +
                        (kept->by == Writer::ordax         ? "Ordax's"
                         : kept->by == Writer::otherClient ? "another client's"
                                                           : "the helper's") +
                        (kept->told ? "" : ", its helper gone") + ")");
        const bool tells = kept->told && smc_->tells() && alive_;
        if (tells && landing.untold) {
            ++landingsNeverTold;
            trace.push_back(std::to_string(now() - origin_) +
                            " s: its late answer is lost: the helper is never told");
        }
        if (tells && !landing.untold) {
            if (auto found = keptWrites.find(kept->id); found != keptWrites.end()) {
                found->second.toldAt = now();
            }
            auto told = std::make_shared<HelperRequest>();
            told->operation = HelperOperation::lateWriteLanded;
            told->write = kept->id;
            told->key = kept->key;
            contenders_.push_back(told);
        }
    }

    // The helper just tried (when `tried`) a hand-back of its own: refused by the SMC, it is owed.
    // (A connection the helper closed to make room hands nothing back; the schedules never open
    // that many.)
    void noteOwnHandBack(bool tried) {
        owedByHelper_ = owedByHelper_ || (tried && !handsBackNow());
    }
    static std::string labelOf(const HelperRequest& request) {
        switch (request.operation) {
            case HelperOperation::setFanMode:
                return "fan " + std::to_string(request.fan) +
                       (request.enabled ? " manual" : " automatic");
            case HelperOperation::setFanTargetRPM:
                return "fan " + std::to_string(request.fan) + " target";
            case HelperOperation::resetFanControl:
                return "reset";
            default:
                return std::string(nameOf(request.operation)) + " reset";
        }
    }

    void complete(const HelperRequestPtr& request) {
        request->done = true;
        bool ordax = true;
        auto found = connections_.find(request->connection);
        if (found != connections_.end()) {
            ordax = found->second.ordax;
            found->second.inService = false;
            if (!found->second.queue.empty() && found->second.queue.front() == request) {
                found->second.queue.pop_front();
            }
            if (request->operation == HelperOperation::connectionEnded) {
                connections_.erase(found);
            }
        }
        if (request->connection >= 0 && ordax &&
            request->operation != HelperOperation::connectionEnded) {
            client_.replied(request);
        }
    }

    // The watchdog's promise: while it watches a fan, more than its silence and one period
    // never pass without a hand-back, when the SMC takes them.
    void checkWatchdogSilence() {
        if (!alive_) {
            watchedSince_.reset();
            return;
        }
        const HeartbeatWatchdogState state = service_->watchdogState();
        const bool resetDue = state.shouldReset(serviceClock_->monotonicNow());
        if (!handsBackNow() || busy()) {
            watchedSince_.reset();
            return;
        }
        if (!watchedSince_) {
            watchedSince_ = now();
        }
        if (!resetDue) {
            return;
        }
        ++watchdogSilencesCompared;
        const double silence = std::min(
            now() - *watchedSince_, (serviceClock_->monotonicNow() - state.lastHeartbeat).count());
        if (silence > HelperService::kWatchdogTimeoutSeconds + 2 * options_.watchdogPeriod) {
            promiseBroken("the watchdog let a silence of " + std::to_string(silence) +
                          " s pass with a fan manual");
        }
    }
    // The promise of a hand-back the helper owes on nobody's behalf: once the SMC takes
    // hand-backs and the fans' turn is free, it comes within two watchdog periods, however often
    // a client speaks.
    void checkOwedHandBack() {
        if (!owedByHelper_ || !alive_ || !handsBackNow() || busy() || fans_.allAutomatic()) {
            owedWatchedSince_.reset();
            return;
        }
        if (!owedWatchedSince_) {
            owedWatchedSince_ = now();
            ++owedHandBacksCompared;
        }
        if (now() - *owedWatchedSince_ > 2 * options_.watchdogPeriod) {
            promiseBroken(
                "a hand-back the helper owed on nobody's behalf was not tried again for " +
                std::to_string(now() - *owedWatchedSince_) + " s with a fan manual");
        }
    }
    void promiseBroken(const std::string& what) {
        if (broken.empty()) {
            broken.push_back({std::to_string(now() - origin_) + " s: " + what});
        }
    }

    void note(const std::string& what, const HelperRequestPtr& request,
              std::optional<double> heard) {
        landed.push_back(what);
        std::string line = std::to_string(now() - origin_) + " s: " + what;
        if (request && request->connection >= 0) {
            auto found = connections_.find(request->connection);
            line += std::string(found != connections_.end() && !found->second.ordax
                                    ? " by another client"
                                    : "") +
                    " (request " + std::to_string(request->number) + " on connection " +
                    std::to_string(request->connection) + (heard ? ", answered" : ", unanswered") +
                    ")";
        }
        trace.push_back(line);
    }

    SimulatedFans& fans_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<SteppingClock> serviceClock_;
    Options options_;
    Client client_;
    std::shared_ptr<SimulatedSMC> smc_;
    double origin_;
    std::optional<std::mt19937_64> random_;

    std::shared_ptr<HelperService> service_;
    bool alive_ = false;
    bool frozen_ = false;
    bool stopQueued_ = false;
    HelperFault fault_ = HelperFault::none;
    ResetFault resetFault_ = ResetFault::none;
    std::map<int, Connection> connections_;
    int nextConnection_ = 1;
    std::uint64_t lastRequest_ = 0;
    std::deque<HelperRequestPtr> contenders_;
    HelperRequestPtr holder_;
    double holderEnd_ = 0;
    std::optional<Stall> armed_;
    double nextWatchdog_ = 0;
    bool watchdogWaits_ = false;
    // Since when the helper has run, with the fans' turn free and the SMC taking hand-backs.
    std::optional<double> watchedSince_;
    // The writes the machine kept, by the SMC's number for them.
    std::map<std::uint64_t, Landing> landings_;
    // A hand-back of the helper's own that the SMC refused is owed; since when it could be paid.
    bool owedByHelper_ = false;
    std::optional<double> owedWatchedSince_;
    std::vector<int> closedByHelper_;
    std::optional<int> other_;
    // Which run of the helper this is (the first is 1).
    int run_ = 0;
};

}  // namespace ordax::test
