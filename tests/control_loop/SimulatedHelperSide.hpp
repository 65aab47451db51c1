#pragma once

// The helper side of the fan controller on a manual clock: the real helper's
// service (see SimulatedHelperProcess.hpp, which runs it on this clock over
// an SMC on one simulated machine of two fans) and a model of the client's
// handling of it, since the real client runs on threads and the steady clock.
//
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
// late one that took a fan is not yet taken. Each write that takes a fan
// whose fate went unseen (its owed reply forgotten as its connection ended or
// was given up, cut while it waited, or answered with the link's failure for
// a write the machine left unanswered) is kept as itself in the client's own
// UnseenWriteDoubts, told what the client saw as the real client tells it
// (the local side's reads, takes and hand-backs too): a request may still
// land while one owes a hand-back for a manual fan of the last read (its
// early reset or its last look, see UnseenWriteDoubts), unless the helper
// that gave that answer watches it, on the connection still in use. A
// hand-back another side made in the helper's place is told to the helper by
// the next read, first, within the window; until then, too, a request may
// still land.
// HelperSideAgreementTest holds it equal to the real one.
// Each write and hand-back of Ordax's is judged as it goes out: whether it
// was Ordax's business then (see SimulatedFans), so that the fans can tell
// which of Ordax's reached them when nothing of Ordax's was to.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control_loop/SimulatedFans.hpp"
#include "control_loop/SimulatedHelperProcess.hpp"
#include "fan_control_client/FanControllerError.hpp"
#include "fan_control_client/HelperFanController.hpp"
#include "fan_control_client/UnseenWriteDoubts.hpp"
#include "shared/Clock.hpp"
#include "shared/Error.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax::test {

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
        double lateWriteWindow = 60.0;
        double watchdogPeriod = HelperService::kWatchdogPeriod.count();
        // Who takes the helper's fan turn when several wait (see SimulatedHelperProcess).
        std::optional<std::uint64_t> seed;
    };

    SimulatedHelperSide(SimulatedFans& fans, std::shared_ptr<ManualClock> clock)
        : SimulatedHelperSide(fans, std::move(clock), Options{}) {}
    SimulatedHelperSide(SimulatedFans& fans, std::shared_ptr<ManualClock> clock, Options options)
        : fans_(fans),
          options_(options),
          helper_(fans, std::move(clock), {options.watchdogPeriod, options.seed},
                  {[this](int connection) { return !deaf_ && connection_ == connection; },
                   [this](const HelperRequestPtr& request) { replied(request); },
                   [this] { lost(); }}) {}

    // ---------------------------------------------------------------- the client's calls

    std::vector<FanLimits> readFans() override {
        tellHandBackMadeElsewhere();
        auto request = call(HelperOperation::readFans, 0, false, 0);
        noteReading(request->fansRead);
        return request->fansRead;
    }
    // As the real client: what the local side did in the helper's place reaches the doubts as
    // the client's own reads, writes that take a fan and answered hand-backs do.
    void fansReadLocally(const std::vector<FanLimits>& fans) override { noteReading(fans); }
    void fanTakenLocally(std::int64_t fanID) override { doubts_.kept(fanID); }
    void fansHandedBackLocally() override { doubts_.handedBack(); }
    // Each write and hand-back is judged as it is asked for: whether it was
    // Ordax's business then.
    void setManualMode(std::int64_t fanID, bool enabled) override {
        callWarranted_ = fans_.ordaxMayTouch();
        call(HelperOperation::setFanMode, fanID, enabled, 0);
        if (enabled) {
            doubts_.kept(fanID);
        }
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override {
        callWarranted_ = fans_.ordaxMayTouch();
        call(HelperOperation::setFanTargetRPM, fanID, true, rpm);
    }
    void resetAuto() override { resetAuto(fans_.ordaxMayTouch()); }
    // `warranted`: whether the hand-back is Ordax's business as it goes out.
    void resetAuto(bool warranted) {
        callWarranted_ = warranted;
        fans_.ordaxHandsBack();
        call(HelperOperation::resetFanControl, 0, false, 0);
        doubts_.handedBack();
    }
    LateFanReplies takeLateReplies() override { return std::exchange(lateReplies_, {}); }
    // As the real client: a reply still owed, a late reply not yet taken that
    // says a fan was taken, a write in doubt that no helper watches, or a
    // hand-back the helper has not been told of, within the window. The real
    // one counts too a dropped connection that a call still waits on; a call
    // lets go of its connection as it returns, and the loop's thread makes
    // one call at a time, so between calls there is none.
    bool requestMayStillLand() override {
        if (owed_ || lateReplies_.effect == LateFanReplies::Effect::fanTaken) {
            return true;
        }
        doubts_.ranOut(instant(), watcherOf(connection_));
        return doubts_.mayStillLand(watcherOf(connection_));
    }
    void handBackMadeElsewhere() override { doubts_.handBackMadeElsewhere(instant()); }
    // Whether Ordax has a write of its own in doubt that no helper watches and that accounts for
    // what the last read found manual, or a hand-back made elsewhere still to tell: it cannot
    // tell such a manual fan from that write landing, and hands it back. The simulation counts
    // that as Ordax's business.
    bool inDoubt() const {
        UnseenWriteDoubts unexpired = doubts_;
        unexpired.ranOut(instant(), watcherOf(connection_));
        return unexpired.mayStillLand(watcherOf(connection_));
    }
    std::optional<std::string> helperVersion() override { return "0.3.0"; }

    // ---------------------------------------------------------------- the schedule's hand

    SimulatedHelperProcess& helper() { return helper_; }
    // Moves the clock on, letting the helper do what falls due meanwhile.
    void advance(double seconds) { helper_.advanceTo(helper_.now() + seconds); }
    void setFault(HelperFault fault, ResetFault resets) { helper_.setFault(fault, resets); }
    void stallNext(StallIn in, double seconds, std::optional<LateLanding> givesUp = std::nullopt) {
        helper_.stallNext(in, seconds, givesUp);
    }
    void disarmStall() { helper_.disarmStall(); }
    std::optional<double> stallEnds() const { return helper_.stallEnds(); }
    void stallNextUntilReleased(StallIn in) { helper_.stallNextUntilReleased(in); }
    void release() { helper_.release(); }
    void restart(bool stalledWriteLands = false) { helper_.restart(stalledWriteLands); }
    // The next write that reaches the helper is carried out, and its connection cut before the
    // reply goes (the helper crashed as it answered).
    void cutAfterNextWrite() { cutAfterNextWrite_ = true; }

    // Whether a reset sent now would be carried out and answered at once.
    bool answersResetsNow() const { return helper_.answersResetsNow() && !owed_; }
    bool replyOwed() const { return owed_.has_value(); }
    // The application ends: its connection with it.
    void quit() { dropConnection(); }
    // Ordax's calls so far, and whether the last one failed.
    std::uint64_t callsMade() const { return callsMade_; }
    bool lastCallFailed() const { return lastCallFailed_; }

    bool inCommand = false;
    std::vector<HelperWait> waits;
    // What the helper received from Ordax, in order, by selector (the agreement test's record).
    std::vector<std::string> received;

  private:
    // A connection the helper cut under a request.
    struct Cut {};
    struct Owed {
        std::uint64_t request;
        std::string operation;
        double since;
        // A write that takes a fan, which one, and when it was sent.
        bool takesFan = false;
        std::int64_t fan = 0;
        double sentAt = 0;
    };
    double now() const { return helper_.now(); }
    Instant instant() const { return Instant(Seconds(now())); }

    static bool takesFan(const HelperRequest& request) {
        return request.operation == HelperOperation::setFanMode && request.enabled;
    }
    // The helper's failure text for a write the machine left unanswered (SMCBridgeError's).
    static bool unansweredWrite(const std::optional<std::string>& error) {
        return error && SMCBridgeError::describesUnansweredWrite(*error);
    }
    // The simulated helper numbers its connections and never reuses a number.
    static std::optional<UnseenWriteDoubts::Watcher> watcherOf(std::optional<int> connection) {
        if (!connection) {
            return std::nullopt;
        }
        return static_cast<UnseenWriteDoubts::Watcher>(*connection);
    }
    void doubtWrite(double sentAt, std::int64_t fan, std::optional<int> watchedOn) {
        doubts_.doubted(Instant(Seconds(sentAt)), fan, watcherOf(watchedOn));
    }
    void noteReading(const std::vector<FanLimits>& fans) {
        doubts_.ranOut(instant(), watcherOf(connection_));
        doubts_.landed(fans, watcherOf(connection_));
    }
    // The owed reply will not come: a write among it may land unseen.
    void forgetOwed() {
        if (owed_ && owed_->takesFan) {
            doubtWrite(owed_->sentAt, owed_->fan, std::nullopt);
        }
        owed_.reset();
    }
    // The helper is told of a hand-back another side made in its place; a helper that does not
    // answer fails the read as the hand-back did, one that answered at all has heard it.
    void tellHandBackMadeElsewhere() {
        doubts_.ranOut(instant(), watcherOf(connection_));
        if (!doubts_.handBackUntold()) {
            return;
        }
        // Ordax's business whatever the fans show: the local side handed back because the helper
        // did not answer a request of Ordax's, which it may still carry out, and it counts the
        // fans as Ordax's until it is told.
        try {
            resetAuto(true);
            // As the real client: reported to the caller as a hand-back it did not ask for.
            lateReplies_.effect = LateFanReplies::Effect::handedBack;
        } catch (const FanControllerError& error) {
            if (error.kind() == FanControllerError::Kind::helperTimedOut) {
                throw;
            }
            doubts_.handBackTold();
        }
    }

    // A reply to a request of Ordax's came.
    void replied(const HelperRequestPtr& request) {
        // A late reply settles the one still owed, and the client keeps what it did.
        if (request->timedOut && connection_ == request->connection) {
            const bool owedHere = owed_ && owed_->request == request->number;
            if (owedHere) {
                owed_.reset();
            }
            // The machine kept the write past the link's limit: the helper that says so
            // watches it while this connection is the one in use.
            if (takesFan(*request) && unansweredWrite(request->error)) {
                doubtWrite(request->sentAt, request->fan, owedHere ? connection_ : std::nullopt);
            }
            lateReplies_.arrived = true;
            if (!request->error) {
                if (request->operation == HelperOperation::setFanMode && request->enabled) {
                    lateReplies_.effect = LateFanReplies::Effect::fanTaken;
                } else if (request->operation == HelperOperation::resetFanControl) {
                    lateReplies_.effect = LateFanReplies::Effect::handedBack;
                }
            }
        }
        // A read that finds the fans shows them as they are.
        if (request->operation == HelperOperation::readFans && !request->error &&
            !request->fansRead.empty() && connection_ == request->connection) {
            fans_.readAnswered(now());
        }
    }
    // The helper died: the connection is lost with it.
    void lost() {
        connection_.reset();
        validated_ = false;
        forgetOwed();
    }

    HelperRequestPtr send(HelperOperation operation, std::int64_t fan, bool enabled, double rpm,
                          double sentAt) {
        received.push_back(nameOf(operation));
        const bool write = operation == HelperOperation::setFanMode ||
                           operation == HelperOperation::setFanTargetRPM;
        if (helper_.fault() == HelperFault::cuts) {
            contactFailed_ = true;
            // The helper sees its connection end as any other.
            helper_.hangUp(*connection_);
            throw Cut{};
        }
        HelperRequest::Judged judged;
        judged.warranted = callWarranted_;
        judged.inCommand = fans_.ordaxInCommand;
        if (operation == HelperOperation::setFanMode ||
            operation == HelperOperation::setFanTargetRPM) {
            fans_.ordaxSendsWrite();
        }
        judged.debtsBefore = fans_.ordaxDebts();
        if (write && std::exchange(cutAfterNextWrite_, false)) {
            // Carried out, then the connection ends before its answer reaches Ordax.
            deaf_ = true;
            helper_.send(*connection_, operation, fan, enabled, rpm, judged);
            deaf_ = false;
            contactFailed_ = true;
            helper_.hangUp(*connection_);
            throw Cut{};
        }
        HelperRequestPtr sent = helper_.send(*connection_, operation, fan, enabled, rpm, judged);
        sent->sentAt = sentAt;
        return sent;
    }

    // The loop's thread waits until `until`, or until the request is answered
    // (without one: until the owed reply comes).
    void wait(double until, const std::string& operation, const HelperRequestPtr& request) {
        const double start = now();
        const auto settled = [&] { return request ? request->done : !owed_; };
        while (now() < until && !settled()) {
            helper_.advanceTo(std::min(until, helper_.nextEvent().value_or(until)));
        }
        if (now() > start) {
            waits.push_back({start, now() - start, operation, inCommand});
        }
    }

    void dropConnection() {
        if (connection_) {
            const int dropped = *connection_;
            connection_.reset();
            helper_.hangUp(dropped);
        }
        validated_ = false;
        forgetOwed();
    }

    HelperRequestPtr request(HelperOperation operation, std::int64_t fan, bool enabled,
                             double rpm) {
        const double start = now();
        const bool takes = operation == HelperOperation::setFanMode && enabled;
        HelperRequestPtr sent;
        try {
            sent = send(operation, fan, enabled, rpm, start);
        } catch (const Cut&) {
            // Cut with the write on its way or read: it may land after the next helper's
            // start-up hand-back, and nobody watches it.
            if (takes) {
                doubtWrite(start, fan, std::nullopt);
            }
            throw;
        }
        if (!sent->done) {
            wait(start + options_.replyTimeOut, nameOf(operation), sent);
        }
        if (!sent->done) {
            sent->timedOut = true;
            // Owed only on the connection still in use: one that ended brings no reply.
            if (connection_ == sent->connection) {
                owed_ = Owed{sent->number, nameOf(operation), now(), takes, fan, start};
            } else if (takes) {
                doubtWrite(start, fan, std::nullopt);
            }
            throw FanControllerError::helperTimedOut(nameOf(operation));
        }
        if (sent->error) {
            if (takes && unansweredWrite(sent->error)) {
                doubtWrite(start, fan, connection_);
            }
            dropConnection();
            throw FanControllerError::helperError(*sent->error);
        }
        return sent;
    }

    HelperRequestPtr attempt(HelperOperation operation, std::int64_t fan, bool enabled,
                             double rpm) {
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
            connection_ = helper_.connect(true);
            validated_ = false;
            if (!connection_) {
                contactFailed_ = true;
                throw FanControllerError::helperTimedOut("ping");
            }
        }
        try {
            if (!validated_) {
                request(HelperOperation::ping, 0, false, 0);
                request(HelperOperation::version, 0, false, 0);
                validated_ = true;
            }
            return request(operation, fan, enabled, rpm);
        } catch (const Cut&) {
            connection_.reset();
            validated_ = false;
            forgetOwed();
            throw;
        }
    }

    // One call, with the one more attempt a cut connection is worth. A call
    // refused or cut at once is one contact with a helper that did not answer.
    HelperRequestPtr call(HelperOperation operation, std::int64_t fan, bool enabled, double rpm) {
        const std::size_t waitsBefore = waits.size();
        const double start = now();
        contactFailed_ = false;
        ++callsMade_;
        lastCallFailed_ = true;
        try {
            HelperRequestPtr answered;
            try {
                answered = attempt(operation, fan, enabled, rpm);
            } catch (const Cut&) {
                try {
                    answered = attempt(operation, fan, enabled, rpm);
                } catch (const Cut&) {
                    throw FanControllerError::helperUnavailable();
                }
            }
            lastCallFailed_ = false;
            return answered;
        } catch (...) {
            if (contactFailed_ && waits.size() == waitsBefore) {
                waits.push_back({start, 0, nameOf(operation), inCommand});
            }
            throw;
        }
    }

    SimulatedFans& fans_;
    Options options_;
    std::optional<int> connection_;
    bool validated_ = false;
    std::optional<Owed> owed_;
    bool contactFailed_ = false;
    std::uint64_t callsMade_ = 0;
    bool lastCallFailed_ = false;
    LateFanReplies lateReplies_;
    UnseenWriteDoubts doubts_{Seconds(options_.lateWriteWindow)};
    bool cutAfterNextWrite_ = false;
    // Ordax does not hear what the helper answers now.
    bool deaf_ = false;
    bool callWarranted_ = true;
    // Last: it calls back into the client above as it starts and stops.
    SimulatedHelperProcess helper_;
};

}  // namespace ordax::test
