// The control loop's contact with the fans: cleaning reads, bridging a failed
// read, writing decisions and the external cooldown, the monitor+alert
// fallback and the throttle-pressure warning.

#include <algorithm>
#include <utility>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

// Consecutive ticks under pressure after which the user hears of it.
constexpr std::int64_t kThrottlePressureWarningTicks = 8;

}  // namespace

bool ControlLoop::loopOwnsFans() const {
    return fans_.externalCooldownMaxFansActive || core_.mode == ControlMode::quiet ||
           core_.mode == ControlMode::performance ||
           (core_.mode == ControlMode::quietHybrid &&
            authority_.claim() == ControlAuthorityState::ordax);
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
    // A fan in manual mode is Ordax's from then on, whatever became of the walk.
    std::size_t taken = 0;
    for (std::size_t i = 0; i < fans.size(); ++i) {
        // A command that acts on the fans waits for this tick: the walk ends
        // here, and the command leaves the fans as it decides. Nothing failed,
        // so no failure is counted; nor is the decision claimed as written.
        if (fanCommandsWaiting_.load() > 0) {
            authority_.writeWentThrough(taken, false);
            return FanWrite::cutShort;
        }
        try {
            fanCall(lock, [&] { fanController_->setManualMode(fans[i].fanID, true); });
            ++taken;
            fanCall(lock, [&] { fanController_->setTargetRPM(fans[i].fanID, targets[i]); });
        } catch (...) {
            authority_.writeWentThrough(taken, false);
            // The first error ends the walk; the later fans keep what they had.
            fans_.writeFailures += 1;
            // A trial the user has not been told of fails as a retry does: silently.
            if (!authority_.fallbackAnnounced()) {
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
    if (authority_.writeWentThrough(taken, true)) {
        announceResumedControl(lock);
    }
    return FanWrite::written;
}

ControlLoop::FanWrite ControlLoop::apply(Lock& lock, const ControlDecision& decision,
                                         const std::vector<FanLimits>& fans) {
    if (decision.mode == ControlMode::systemAuto) {
        return handFansBackToSystem(lock) ? FanWrite::failed : FanWrite::written;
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
            handFansBackToSystem(lock, HandBack::bestEffort);
        }
    }
    return applyExternalCooldownMaxFans(lock, fans);
}

void ControlLoop::enterFallback(Lock& lock, const std::string& reason, bool afterWrites) {
    const FanAuthority::FallbackEntry entry =
        authority_.enterFallback(clock_->monotonicNow(), afterWrites);
    if (entry.entered) {
        // Told once per episode: a trial that fails before any write went
        // through is a failed retry, which records nothing but a longer wait.
        if (entry.announce) {
            raise(lock, "Entering monitor+alert fallback; releasing fan control (" + reason + ")",
                  EventLevel::error);
        }
        handFansBackToSystem(lock);
    }
    // The system is given the fans only once it has taken them back: until
    // then, fans Ordax held in quiet hybrid are driven again when it resumes.
    if (!authority_.handBackOwed()) {
        authority_.setClaim(ControlAuthorityState::system);
    }
    if (core_.mode == ControlMode::quietHybrid) {
        resetHybridState();
    }
    fans_.readFailures = 0;
    core_.lastDecision.reset();
    fans_.writeFailures = 0;
    fans_.fanTelemetryDegraded = false;
    loadBiases_.resetBurst();
}

bool ControlLoop::retryHelperDuringFallback(Lock& lock) {
    const Instant now = clock_->monotonicNow();
    if (!authority_.retryDue(now) ||
        !authority_.mayCall(FanAuthority::Call::retryRead, now, false)) {
        return false;
    }
    authority_.retryAsked(now);
    try {
        const auto readings = fanCall(lock, [&] { return fanController_->readFans(); });
        authority_.readAnswered(FanAuthority::Call::retryRead);
        noteFansRead(readings);
        // A helper that answers without fans has no machine behind it yet.
        if (sanitize(readings).empty()) {
            return false;
        }
    } catch (...) {
        authority_.readUnanswered(FanAuthority::Call::retryRead, now);
        return false;
    }

    // As a change into the current mode: a mode that drives the fans has them
    // written by the next tick (a cooldown requested meanwhile included);
    // quiet-hybrid observes again with the system in charge.
    const ControlMode mode = core_.mode;
    authority_.endFallbackOnTrial();
    resetForModeEntry(mode);
    // Handed back only what the read shows Ordax may hold: a fan another
    // program put in manual mode meanwhile is not Ordax's to release.
    const bool ordaxMayHoldFans =
        authority_.handBackOwed() || authority_.holder() == ControlAuthorityState::ordax;
    if (!usesSystemAuthorityByDefault(mode)) {
        authority_.setClaim(ControlAuthorityState::ordax);
    } else if (!ordaxMayHoldFans || !handFansBackToSystem(lock)) {
        authority_.setClaim(ControlAuthorityState::system);
    }
    announceResumeIfSettled(lock);
    return true;
}

void ControlLoop::announceResumeIfSettled(Lock& lock) {
    // Only on the episode's first trial; a later one is told with the first
    // write that goes through.
    if (!authority_.resumeMayBeTold()) {
        return;
    }
    // Ordax drives the fans once it holds them and the read removed the cause
    // (the fans could not be read): the next tick writes them. A fallback that
    // failed writes began with is over only when a write goes through.
    const bool ordaxDrives = loopOwnsFans() && !authority_.fallbackBeganWithWrites() &&
                             authority_.claim() == ControlAuthorityState::ordax &&
                             reportedStatus() == ControlStatus::manual;
    // The system drives them once it has taken them back.
    const bool systemDrives = !loopOwnsFans() && !authority_.handBackOwed() &&
                              authority_.holder() == ControlAuthorityState::system &&
                              reportedStatus() == ControlStatus::automatic;
    if (ordaxDrives || systemDrives) {
        announceResumedControl(lock);
    }
}

void ControlLoop::announceResumedControl(Lock& lock) {
    authority_.resumeTold();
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

std::optional<std::string> ControlLoop::handFansBackToSystem(Lock& lock, HandBack kind) {
    const Instant startedAt = clock_->monotonicNow();
    try {
        fanCall(lock, [&] { fanController_->resetAuto(); });
        authority_.handBackAnswered();
        return std::nullopt;
    } catch (...) {
        if (kind == HandBack::owed) {
            authority_.handBackUnanswered(startedAt);
        }
        return currentFailureText();
    }
}

ControlLoop::CommandHandBack ControlLoop::commandHandsBack(Lock& lock) {
    // Once the helper has not answered, a command waits for the tick's turn
    // instead of making a call of its own: the hand-back is owed until then.
    if (!authority_.commandMayCall(clock_->monotonicNow())) {
        authority_.handBackDeferred();
        return {CommandHandBack::Outcome::deferred, {}};
    }
    if (auto failure = handFansBackToSystem(lock)) {
        return {CommandHandBack::Outcome::failed, std::move(*failure)};
    }
    return {};
}

ControlStatus ControlLoop::reportedStatus() const {
    return authority_.status(loopOwnsFans());
}

bool ControlLoop::loopDrivesFans() const {
    // In the fallback the fans were handed back, whatever the mode asks: a
    // write of Ordax's that lands then holds a fan nobody drives.
    return loopOwnsFans() && !authority_.inFallback();
}

void ControlLoop::noteFansRead(const std::vector<FanLimits>& readings) {
    // Whether a request of Ordax's may still land matters only while the system is to hold the
    // fans: one the loop drives is Ordax's whatever the answer.
    const bool drives = loopDrivesFans();
    authority_.fansRead(readings, drives, !drives && fanController_->requestMayStillLand());
}

void ControlLoop::noteLateReplies() {
    authority_.lateRepliesArrived(fanController_->takeLateReplies(), loopDrivesFans());
}

bool ControlLoop::settlePendingHandBack(Lock& lock) {
    if (!authority_.handBackOwed()) {
        releaseDeferredInto_.reset();
        return true;
    }
    if (!authority_.mayCall(FanAuthority::Call::handBack, clock_->monotonicNow(), false)) {
        return false;
    }
    const auto failure = handFansBackToSystem(lock);
    if (const auto deferredInto = std::exchange(releaseDeferredInto_, std::nullopt);
        failure && deferredInto) {
        raise(lock, releaseFailedText(*deferredInto, *failure), EventLevel::warning);
    }
    return !failure;
}

}  // namespace ordax
