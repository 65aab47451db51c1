#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared/Clock.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Protocols.hpp"

namespace ordax {

// Who holds the fans and what is owed to them, and so which call to the fan
// controller is due. It does no input or output: the loop tells it what it
// asked for and how that was answered, and asks it before every call that may
// wait.
//
// Three things are kept apart:
//  - the claim: whom the mode (and, in quiet hybrid, the takeover) gives the
//    fans to; the loop drives them while it claims them;
//  - the holder: whose commands hold the fans now. Ordax from its first
//    accepted write until a hand-back is answered, the system otherwise. This
//    is what the loop reports: a fan Ordax never wrote is the system's, even
//    when the helper was never reached, and a fan Ordax wrote stays Ordax's
//    while its hand-back goes unanswered;
//  - the debt: a hand-back that went unanswered (also one asked at launch,
//    for fans a killed run may have left manual), owed until one is answered.
//
// The monitor+alert fallback is kept here too: while it holds, the loop writes
// nothing and asks again with a read on a schedule that doubles after each
// trial that fell back again before a write went through, from 2 s up to 60 s.
//
// Calls that can wait (the owed hand-back, the fallback's read, a read while
// the system drives the fans) share one contact schedule: once the helper has
// not answered, they are made together in one turn at most once per contact
// interval (2 s), and the first of them that goes unanswered ends the turn.
// Within a turn the kind that went unanswered last goes last, so that neither
// waits for ever behind the other's failures; one that is answered lets the
// next follow in the same turn.
class FanAuthority {
  public:
    // The calls that can wait: the owed hand-back, the fallback's read, and
    // the tick's read (on the schedule only while the system drives the fans
    // and one went unanswered).
    enum class Call { handBack, retryRead, tickRead };

    static constexpr Seconds kContactInterval{2.0};
    static constexpr Seconds kLongestRetryInterval{60.0};

    // Who holds the fans, as reported.
    ControlAuthorityState holder() const {
        return written_ ? ControlAuthorityState::ordax : ControlAuthorityState::system;
    }
    // The status the loop reports, from this state alone. `loopOwnsFans`:
    // the mode (or the cooldown, or the quiet-hybrid takeover) has the loop
    // write the fans; it drives them once it claims them too.
    //   fallback, or a hand-back owed               -> helper unavailable
    //   driving, last decision's walk failed        -> helper unavailable
    //   driving                                     -> manual
    //   not driving, a fan held by a write of Ordax -> helper unavailable
    //   not driving                                 -> automatic
    ControlStatus status(bool loopOwnsFans) const;
    ControlAuthorityState claim() const { return claim_; }
    // Taking the claim starts afresh: a write that failed under an earlier
    // claim says nothing of this one, and a hand-back still owed is the next
    // hand-back's (every way out of driving the fans makes one). The only
    // place the debt is taken over: the loop claims the fans again with every
    // write of them that goes through, a claim it kept included.
    void setClaim(ControlAuthorityState claim) {
        claim_ = claim;
        if (claim == ControlAuthorityState::ordax) {
            writeFailed_ = false;
            handBackOwed_ = false;
        }
    }
    bool handBackOwed() const { return handBackOwed_; }
    bool inFallback() const { return fallback_; }

    // A tick begins or ends: a turn on the contact schedule lasts one tick at most.
    void beginTick() { turn_ = Turn::notTaken; }
    void endTick() { turn_ = Turn::notTaken; }

    // Told what happened. `startedAt`: when the call began.
    //   A walk over the fans took `taken` of them into manual mode (one is
    //   enough: the fans are Ordax's now) and, when `everyFan`, wrote them all.
    //   Returns true when that ends a fallback's trial whose user heard of
    //   the fallback: the resume is to be told now.
    bool writeWentThrough(std::size_t taken, bool everyFan);
    //   A decision's walk failed: the loop does not drive the fans as it claims to.
    void writeFailed() { writeFailed_ = true; }
    void handBackAnswered();
    void handBackUnanswered(Instant startedAt);
    //   A read and whether it was answered. `loopDrives`: the tick read
    //   while the loop drives the fans, which never waits for the schedule.
    void readAnswered(Call call);
    void readUnanswered(Call call, Instant startedAt, bool loopDrives = false);

    // What the machine showed, and whether a request of Ordax's may still
    // land (the fan controller's word). A fan in manual mode that the system
    // is to hold is Ordax's only while a write of Ordax's holds it, a hand-back
    // is owed, or a request of Ordax's may still land (the helper carries out
    // late what it read in time): the hand-back is owed again. Otherwise another
    // program put it there, and it is left alone. One the loop drives is
    // Ordax's, whether or not the write that put it there was answered in time.
    // Fans that all read automatic are held by no write of Ordax's.
    void fansRead(const std::vector<FanLimits>& fans, bool loopDrives, bool ordaxMayLand);
    // Replies that came after their callers had given up on them, as the fan
    // controller reports them: the helper answers again, and its fans are as
    // the last of them left them.
    void lateRepliesArrived(LateFanReplies replies, bool loopDrives);

    // Whether a command may call the helper now: always, unless the last call
    // went unanswered and the next turn of the schedule has not come. A
    // command finds a failure as the tick does, then waits its turn.
    bool commandMayCall(Instant now) const;
    // A command that did not call owes the hand-back it would have made.
    void handBackDeferred() { handBackOwed_ = true; }

    // Asked before a call that can wait; true takes the call's place in this
    // tick's turn. `otherWaiting`: another kind of call wants the turn too.
    bool mayCall(Call call, Instant now, bool otherWaiting);
    // While the system drives the fans, reads go to the schedule once one went unanswered.
    bool systemReadsWait() const { return readsUnanswered_; }
    // The fallback's read is due (its own back-off passed).
    bool retryDue(Instant now) const;
    // The fallback's read is being made: the next one follows after the back-off.
    void retryAsked(Instant now);
    // In which order a turn of the monitoring tick makes its calls: the
    // owed hand-back first unless it went unanswered last while the read waits too.
    bool handBackFirst(Instant now) const;

    // The fallback. `entered`: it was not in force yet, so the fans are to
    // be handed back; `announce`: the user is to be told, once an episode,
    // which a mode change, a stop or a write that goes through ends.
    struct FallbackEntry {
        bool entered = false;
        bool announce = false;
    };
    FallbackEntry enterFallback(Instant now, bool afterWrites);
    // The fallback's read found fans: the fallback ends, the fans are taken
    // back on trial until a write goes through.
    void endFallbackOnTrial();
    // A mode change or a stop: the fallback and its episode end.
    void forgetFallback();
    // The end of the fallback may be told once the state shows who drives
    // the fans: only on an episode's first trial, for one the user heard of.
    bool resumeMayBeTold() const;
    // The user was told that the fans are driven again.
    void resumeTold() { announced_ = false; }
    bool fallbackAnnounced() const { return announced_; }
    bool fallbackBeganWithWrites() const { return afterWrites_; }
    bool onTrial() const { return resumeUnproven_; }
    std::int64_t failedTrials() const { return failedResumes_; }
    std::optional<Instant> retryAt() const { return retryAt_; }

    bool operator==(const FanAuthority&) const = default;

  private:
    enum class Turn { notTaken, open, spent };
    enum class Kind { handBack, read };
    static Kind kindOf(Call call) { return call == Call::handBack ? Kind::handBack : Kind::read; }
    Seconds retryInterval() const;
    void answered(Kind kind);
    void unanswered(Kind kind, Instant startedAt);

    ControlAuthorityState claim_ = ControlAuthorityState::system;
    bool written_ = false;
    bool handBackOwed_ = false;
    bool writeFailed_ = false;

    bool fallback_ = false;
    std::optional<Instant> retryAt_;
    bool announced_ = false;
    bool afterWrites_ = false;
    bool resumeUnproven_ = false;
    std::int64_t failedResumes_ = 0;

    std::optional<Instant> nextAt_;
    std::optional<Kind> lastUnanswered_;
    // The last call that could wait went unanswered.
    bool contactFailing_ = false;
    bool readsUnanswered_ = false;
    Turn turn_ = Turn::notTaken;
};

}  // namespace ordax
