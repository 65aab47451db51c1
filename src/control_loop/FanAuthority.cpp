#include "control_loop/FanAuthority.hpp"

#include <algorithm>

namespace ordax {

Seconds FanAuthority::retryInterval() const {
    // A read that works while writes are refused takes the fans back only to
    // fall back again: each such failed trial doubles the wait.
    Seconds interval = kContactInterval;
    for (std::int64_t i = 0; i < failedResumes_ && interval < kLongestRetryInterval; ++i) {
        interval *= 2;
    }
    return std::min(interval, kLongestRetryInterval);
}

ControlStatus FanAuthority::status(bool loopOwnsFans) const {
    const bool drives = loopOwnsFans && claim_ == ControlAuthorityState::ordax;
    // Something asked of the fans is undone: the fallback, or a hand-back not yet answered.
    if (fallback_ || handBackOwed_) {
        return ControlStatus::helperUnavailable;
    }
    if (drives) {
        return writeFailed_ ? ControlStatus::helperUnavailable : ControlStatus::manual;
    }
    // Automatic only while no write of Ordax's holds a fan.
    return written_ ? ControlStatus::helperUnavailable : ControlStatus::automatic;
}

bool FanAuthority::writeWentThrough(std::size_t taken, bool everyFan) {
    if (taken > 0) {
        written_ = true;
    }
    if (everyFan) {
        writeFailed_ = false;
    }
    if (!everyFan || !resumeUnproven_) {
        return false;
    }
    // The fans are driven again: the fallback's episode is over.
    resumeUnproven_ = false;
    failedResumes_ = 0;
    if (!announced_) {
        return false;
    }
    announced_ = false;
    return true;
}

void FanAuthority::handBackAnswered() {
    written_ = false;
    handBackOwed_ = false;
    answered(Kind::handBack);
}

void FanAuthority::fansRead(const std::vector<FanLimits>& fans, bool loopDrives,
                            bool ordaxMayLand) {
    if (fans.empty()) {
        return;
    }
    const bool anyManual = std::any_of(fans.begin(), fans.end(),
                                       [](const FanLimits& fan) { return fan.supportsManual; });
    if (!anyManual) {
        // The helper handed them back on its own (it restarted, or a
        // connection of Ordax's ended): no write of Ordax's holds a fan. A
        // hand-back still owed stays so until one is answered, since a write
        // the helper has yet to carry out may follow.
        written_ = false;
        return;
    }
    if (loopDrives) {
        written_ = true;
        return;
    }
    // Ordax hands back only what it took: a fan another program holds is
    // not Ordax's to release, nor to report as Ordax's.
    if (written_ || handBackOwed_ || ordaxMayLand) {
        written_ = true;
        handBackOwed_ = true;
    }
}

void FanAuthority::lateRepliesArrived(LateFanReplies replies, bool loopDrives) {
    if (replies.arrived) {
        // The helper answers again: calls need not wait for the rest of the interval.
        contactFailing_ = false;
        readsUnanswered_ = false;
        nextAt_.reset();
    }
    switch (replies.effect) {
        case LateFanReplies::Effect::none:
            return;
        case LateFanReplies::Effect::fanTaken:
            written_ = true;
            if (!loopDrives) {
                handBackOwed_ = true;
            }
            return;
        case LateFanReplies::Effect::handedBack:
            written_ = false;
            handBackOwed_ = false;
            return;
    }
}

bool FanAuthority::commandMayCall(Instant now) const {
    return !contactFailing_ || !nextAt_ || now >= *nextAt_;
}

void FanAuthority::handBackUnanswered(Instant startedAt) {
    handBackOwed_ = true;
    unanswered(Kind::handBack, startedAt);
}

void FanAuthority::readAnswered(Call call) {
    if (call == Call::tickRead) {
        readsUnanswered_ = false;
    }
    answered(Kind::read);
}

void FanAuthority::readUnanswered(Call call, Instant startedAt, bool loopDrives) {
    if (call == Call::tickRead && !loopDrives) {
        readsUnanswered_ = true;
    }
    unanswered(Kind::read, startedAt);
}

void FanAuthority::answered(Kind kind) {
    contactFailing_ = false;
    if (lastUnanswered_ == kind) {
        lastUnanswered_.reset();
    }
}

void FanAuthority::unanswered(Kind kind, Instant startedAt) {
    // Only a call made in a turn decides the order of the next one: a
    // hand-back that failed outside one (entering the fallback, a command)
    // is still tried first.
    if (turn_ == Turn::open) {
        lastUnanswered_ = kind;
    }
    contactFailing_ = true;
    nextAt_ = std::max(nextAt_.value_or(startedAt), startedAt + kContactInterval);
    turn_ = Turn::spent;
}

bool FanAuthority::mayCall(Call call, Instant now, bool otherWaiting) {
    if (turn_ == Turn::spent) {
        return false;
    }
    if (otherWaiting && lastUnanswered_ == kindOf(call)) {
        return false;
    }
    if (turn_ == Turn::notTaken) {
        if (nextAt_ && now < *nextAt_) {
            return false;
        }
        nextAt_ = now + kContactInterval;
        turn_ = Turn::open;
    }
    return true;
}

bool FanAuthority::retryDue(Instant now) const {
    return fallback_ && (!retryAt_ || now >= *retryAt_);
}

void FanAuthority::retryAsked(Instant now) {
    retryAt_ = now + retryInterval();
}

bool FanAuthority::handBackFirst(Instant now) const {
    return !(retryDue(now) && lastUnanswered_ == Kind::handBack);
}

FanAuthority::FallbackEntry FanAuthority::enterFallback(Instant now, bool afterWrites) {
    if (fallback_) {
        return {};
    }
    FallbackEntry entry{true, !announced_};
    announced_ = true;
    // A trial that falls back before any write went through is a failed
    // retry: it records nothing but a longer wait.
    if (resumeUnproven_) {
        resumeUnproven_ = false;
        failedResumes_ += 1;
    }
    fallback_ = true;
    afterWrites_ = afterWrites;
    retryAt_ = now + retryInterval();
    return entry;
}

void FanAuthority::endFallbackOnTrial() {
    fallback_ = false;
    retryAt_.reset();
    resumeUnproven_ = true;
}

void FanAuthority::forgetFallback() {
    fallback_ = false;
    retryAt_.reset();
    announced_ = false;
    afterWrites_ = false;
    resumeUnproven_ = false;
    failedResumes_ = 0;
}

bool FanAuthority::resumeMayBeTold() const {
    return announced_ && !fallback_ && resumeUnproven_ && failedResumes_ == 0;
}

}  // namespace ordax
