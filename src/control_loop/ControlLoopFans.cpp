// The control loop's contact with the fans: cleaning reads, bridging a failed
// read, writing decisions and the external cooldown, the monitor+alert
// fallback and the throttle-pressure warning.

#include <algorithm>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

// While the fallback holds the helper is asked again this often, from the
// moment the fallback began: whenever the helper comes back (a service manager
// restarts it within seconds), the fans are taken again within this interval
// and one cycle, however long it was away. The same interval spaces every call
// that can wait once the helper has not answered (the helper schedule), so a
// helper that hangs costs the ticks at most one reply time-out per interval.
constexpr Seconds kHelperRetryInterval{2.0};
// A read that works while writes are refused takes the fans back only to fall
// back again: each such failed trial doubles the wait, up to this.
constexpr Seconds kLongestHelperRetryInterval{60.0};

Seconds helperRetryInterval(std::int64_t failedResumes) {
    Seconds interval = kHelperRetryInterval;
    for (std::int64_t i = 0; i < failedResumes && interval < kLongestHelperRetryInterval; ++i) {
        interval *= 2;
    }
    return std::min(interval, kLongestHelperRetryInterval);
}

// Consecutive ticks under pressure after which the user hears of it.
constexpr std::int64_t kThrottlePressureWarningTicks = 8;

}  // namespace

bool ControlLoop::loopOwnsFans() const {
    return fans_.externalCooldownMaxFansActive || core_.mode == ControlMode::quiet ||
           core_.mode == ControlMode::performance ||
           (core_.mode == ControlMode::quietHybrid &&
            core_.controlAuthorityState == ControlAuthorityState::ordax);
}

std::vector<FanLimits> ControlLoop::sanitize(const std::vector<FanLimits>& readings) {
    return sanitizeFanReadings(fans_, readings, loopOwnsFans());
}

bool ControlLoop::tolerateFanTelemetryFailure(Lock& lock, const std::string& reason) {
    if (fans_.lastValidFanReadings.empty()) {
        return false;
    }
    fans_.readFailures += 1;
    if (fans_.readFailures >= Defaults::maxFallbackReadFailures) {
        return false;
    }
    if (fans_.fanTelemetryDegraded) {
        return true;
    }
    fans_.fanTelemetryDegraded = true;
    raise(lock,
          "Fan telemetry degraded; using last known fan readings while retrying helper (" +
              std::to_string(fans_.readFailures) + "/" +
              std::to_string(Defaults::maxFallbackReadFailures) + "): " + reason,
          EventLevel::warning);
    return true;
}

void ControlLoop::noteFanTelemetryRecoveredIfNeeded(Lock& lock) {
    if (fans_.fanTelemetryDegraded) {
        const std::int64_t degradedTicks = fans_.readFailures;
        fans_.readFailures = 0;
        fans_.fanTelemetryDegraded = false;
        raise(
            lock,
            "Fan telemetry recovered after " + std::to_string(degradedTicks) + " degraded tick(s)",
            EventLevel::info);
    } else if (fans_.readFailures >= 1) {
        fans_.readFailures = 0;
    }
}

ControlLoop::FanWrite ControlLoop::writeFans(Lock& lock, const std::vector<FanLimits>& fans,
                                             const std::vector<double>& targets) {
    for (std::size_t i = 0; i < fans.size(); ++i) {
        // A command that acts on the fans waits for this tick: the walk ends
        // here, and the command leaves the fans as it decides. Nothing failed,
        // so no failure is counted; nor is the decision claimed as written.
        if (fanCommandsWaiting_.load() > 0) {
            return FanWrite::cutShort;
        }
        try {
            outside(lock, [&] {
                fanController_->setManualMode(fans[i].fanID, true);
                fanController_->setTargetRPM(fans[i].fanID, targets[i]);
            });
        } catch (...) {
            // The first error ends the walk; the later fans keep what they had.
            fans_.writeFailures += 1;
            // A trial the user has not been told of fails as a retry does: silently.
            if (!fans_.fallbackAnnounced) {
                raise(lock,
                      "Fan write failure (" + std::to_string(fans_.writeFailures) +
                          "): " + currentFailureText(),
                      EventLevel::warning);
            }
            if (fans_.writeFailures >= Defaults::maxFallbackWriteFailures) {
                enterFallback(lock, "Repeated fan write failures", true);
            }
            return FanWrite::failed;
        }
    }
    fans_.writeFailures = 0;
    // The fans are driven again: the episode of the fallback is over.
    if (fans_.resumeUnproven) {
        fans_.resumeUnproven = false;
        fans_.failedResumes = 0;
        if (fans_.fallbackAnnounced) {
            announceResumedControl(lock);
        }
    }
    return FanWrite::written;
}

ControlLoop::FanWrite ControlLoop::apply(Lock& lock, const ControlDecision& decision,
                                         const std::vector<FanLimits>& fans) {
    if (decision.mode == ControlMode::systemAuto) {
        try {
            outside(lock, [&] { fanController_->resetAuto(); });
            handBack_.pending = false;
            return FanWrite::written;
        } catch (...) {
            return FanWrite::failed;
        }
    }
    // Fans are matched by position; a fan the decision does not cover gets its minimum.
    std::vector<double> targets;
    targets.reserve(fans.size());
    for (std::size_t i = 0; i < fans.size(); ++i) {
        targets.push_back(i < decision.clampedRPM.size() ? decision.clampedRPM[i] : fans[i].minRPM);
    }
    return writeFans(lock, fans, targets);
}

ControlLoop::FanWrite ControlLoop::applyExternalCooldownMaxFans(
    Lock& lock, const std::vector<FanLimits>& fans) {
    std::vector<double> targets;
    targets.reserve(fans.size());
    for (const FanLimits& fan : fans) {
        targets.push_back(fan.maxRPM);
    }
    return writeFans(lock, fans, targets);
}

ControlLoop::FanWrite ControlLoop::holdExternalCooldown(Lock& lock,
                                                        const std::vector<FanLimits>& fans) {
    core_.systemPreviewDecision.reset();
    if (fansHoldMaximum(fans)) {
        fans_.externalCooldownHeldMaxOnce = true;
        fans_.externalCooldownDriftStreak = 0;
    } else if (fans_.externalCooldownHeldMaxOnce) {
        // Something else lowered the fans after the hold was confirmed: release
        // them once and write them again, in case a stale manual state is in the way.
        fans_.externalCooldownDriftStreak += 1;
        if (fans_.externalCooldownDriftStreak == Defaults::externalCooldownReassertTicks) {
            raise(lock, "External cooldown lost max-fan hold; resetting and reasserting max fans",
                  EventLevel::warning);
            try {
                outside(lock, [&] { fanController_->resetAuto(); });
                handBack_.pending = false;
            } catch (...) {
            }
        }
    }
    return applyExternalCooldownMaxFans(lock, fans);
}

void ControlLoop::enterFallback(Lock& lock, const std::string& reason, bool afterWrites) {
    if (!fans_.fallbackActive) {
        // Told once per episode: a trial that fails before any write went
        // through is a failed retry, which records nothing but a longer wait.
        if (!fans_.fallbackAnnounced) {
            raise(lock, "Entering monitor+alert fallback; releasing fan control (" + reason + ")",
                  EventLevel::error);
            fans_.fallbackAnnounced = true;
        }
        if (fans_.resumeUnproven) {
            fans_.resumeUnproven = false;
            fans_.failedResumes += 1;
        }
        fans_.fallbackActive = true;
        fans_.fallbackAfterWrites = afterWrites;
        fans_.helperRetryAt = clock_->monotonicNow() + helperRetryInterval(fans_.failedResumes);
        handFansBackToSystem(lock);
    }
    // The system is named in charge only once it has taken the fans back.
    if (!handBack_.pending) {
        core_.controlAuthorityState = ControlAuthorityState::system;
    }
    if (core_.mode == ControlMode::quietHybrid) {
        resetHybridState();
    }
    core_.status = ControlStatus::helperUnavailable;
    fans_.readFailures = 0;
    core_.lastDecision.reset();
    fans_.writeFailures = 0;
    fans_.fanTelemetryDegraded = false;
    loadBiases_.resetBurst();
}

bool ControlLoop::retryHelperDuringFallback(Lock& lock) {
    const Instant now = clock_->monotonicNow();
    if (fans_.helperRetryAt && now < *fans_.helperRetryAt) {
        return false;
    }
    if (!mayCallHelper(HelperContactState::Call::read, false)) {
        return false;
    }
    fans_.helperRetryAt = now + helperRetryInterval(fans_.failedResumes);
    try {
        const auto readings = outside(lock, [&] { return fanController_->readFans(); });
        noteHelperAnswer(HelperContactState::Call::read, true, now);
        // A helper that answers without fans has no machine behind it yet.
        if (sanitize(readings).empty()) {
            return false;
        }
    } catch (...) {
        noteHelperAnswer(HelperContactState::Call::read, false, now);
        return false;
    }

    // As a change into the current mode: a mode that drives the fans has them
    // written by the next tick (a cooldown requested meanwhile included);
    // quiet-hybrid observes again with the system in charge.
    const ControlMode mode = core_.mode;
    fans_.fallbackActive = false;
    fans_.helperRetryAt.reset();
    resetForModeEntry(mode);
    if (!usesSystemAuthorityByDefault(mode)) {
        core_.controlAuthorityState = ControlAuthorityState::ordax;
        core_.status = ControlStatus::manual;
    } else if (handFansBackToSystem(lock)) {
        core_.status = ControlStatus::helperUnavailable;
    } else {
        core_.controlAuthorityState = ControlAuthorityState::system;
        core_.status = ControlStatus::automatic;
    }
    // On trial until a fan write goes through.
    fans_.resumeUnproven = true;
    announceResumeIfSettled(lock);
    return true;
}

void ControlLoop::announceResumeIfSettled(Lock& lock) {
    // Only on the episode's first trial; a later one is told with the first
    // write that goes through.
    if (!fans_.fallbackAnnounced || fans_.fallbackActive || !fans_.resumeUnproven ||
        fans_.failedResumes > 0) {
        return;
    }
    // Ordax drives the fans once it holds them and the read removed the cause
    // (the fans could not be read): the next tick writes them. A fallback that
    // failed writes began with is over only when a write goes through.
    const bool ordaxDrives = loopOwnsFans() && !fans_.fallbackAfterWrites &&
                             core_.controlAuthorityState == ControlAuthorityState::ordax &&
                             core_.status == ControlStatus::manual;
    // The system drives them once it has taken them back.
    const bool systemDrives = !loopOwnsFans() && !handBack_.pending &&
                              core_.controlAuthorityState == ControlAuthorityState::system &&
                              core_.status == ControlStatus::automatic;
    if (ordaxDrives || systemDrives) {
        announceResumedControl(lock);
    }
}

void ControlLoop::announceResumedControl(Lock& lock) {
    fans_.fallbackAnnounced = false;
    raise(lock, std::string(loopOwnsFans() ? kFanControlResumed : kFanControlResumedToSystem),
          EventLevel::info);
}

void ControlLoop::trackThrottlePressure(Lock& lock, const TelemetrySample& sample) {
    if (!isThrottlePressure(sample)) {
        fans_.throttleStreak = 0;
        return;
    }
    fans_.throttleStreak += 1;
    if (fans_.throttleStreak == kThrottlePressureWarningTicks) {
        raise(
            lock,
            "Repeated boundary pressure while in " + std::string(displayName(core_.mode)) + " mode",
            EventLevel::warning);
    }
}

std::optional<std::string> ControlLoop::handFansBackToSystem(Lock& lock) {
    const Instant startedAt = clock_->monotonicNow();
    try {
        outside(lock, [&] { fanController_->resetAuto(); });
        handBack_.pending = false;
        noteHelperAnswer(HelperContactState::Call::handBack, true, startedAt);
        return std::nullopt;
    } catch (...) {
        handBack_.pending = true;
        noteHelperAnswer(HelperContactState::Call::handBack, false, startedAt);
        return currentFailureText();
    }
}

bool ControlLoop::settlePendingHandBack(Lock& lock, bool retryWaiting) {
    if (!handBack_.pending) {
        return true;
    }
    if (!mayCallHelper(HelperContactState::Call::handBack, retryWaiting)) {
        return false;
    }
    return !handFansBackToSystem(lock);
}

bool ControlLoop::mayCallHelper(HelperContactState::Call call, bool otherWaiting) {
    if (helperTurn_ == HelperTurn::spent) {
        return false;
    }
    if (otherWaiting && helperContact_.lastUnanswered == call) {
        return false;
    }
    if (helperTurn_ == HelperTurn::notTaken) {
        const Instant now = clock_->monotonicNow();
        if (helperContact_.nextAt && now < *helperContact_.nextAt) {
            return false;
        }
        helperContact_.nextAt = now + kHelperRetryInterval;
        helperTurn_ = HelperTurn::open;
    }
    return true;
}

void ControlLoop::noteHelperAnswer(HelperContactState::Call call, bool answered,
                                   Instant startedAt) {
    if (answered) {
        if (helperContact_.lastUnanswered == call) {
            helperContact_.lastUnanswered.reset();
        }
        return;
    }
    // Only a call made in a turn decides who goes first in the next one: a
    // hand-back that failed outside one (entering the fallback, a command)
    // is still tried first.
    if (helperTurn_ == HelperTurn::open) {
        helperContact_.lastUnanswered = call;
    }
    helperContact_.nextAt =
        std::max(helperContact_.nextAt.value_or(startedAt), startedAt + kHelperRetryInterval);
    helperTurn_ = HelperTurn::spent;
}

}  // namespace ordax
