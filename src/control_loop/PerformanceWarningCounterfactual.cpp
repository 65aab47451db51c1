/*
 * Replays the loop's decisions with and without a system constraint and records where the answers
 * differ. The evaluation yields flags for one tick; the reporting function then compares them with
 * a latch and turns only the changes into runtime events.
 */
#include "control_loop/PerformanceWarningCounterfactual.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control_loop/StrictClockThrottleSignals.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

// The target must rise by more than this to count, so 0.100 against 0.105 is no pre-cooling.
constexpr double preCoolMargin = 0.01;

}  // namespace

std::string PerformanceWarningCounterfactual::summary() const {
    std::vector<const char*> words;
    if (wouldTakeOver) {
        words.push_back("takeover");
    }
    if (wouldRelease) {
        words.push_back("release");
    }
    if (wouldWarn) {
        words.push_back("warning");
    }
    if (wouldPreCool) {
        words.push_back("pre-cooling");
    }
    return fmt::format("{}", fmt::join(words, ", "));
}

PerformanceWarningCounterfactual PerformanceWarningCounterfactual::passive(
    const TelemetrySample& sample) {
    PerformanceWarningCounterfactual result;
    result.warningObserved = sample.performanceWarningActive();
    return result;
}

PerformanceWarningCounterfactual evaluatePerformanceWarningCounterfactual(
    const TelemetrySample& sample, const CounterfactualSituation& situation,
    const CounterfactualDecisions& decisions) {
    PerformanceWarningCounterfactual result = PerformanceWarningCounterfactual::passive(sample);
    // Under a public constraint the warning adds nothing the loop does not count already.
    if (!result.warningObserved || systemConstraintFlag(sample)) {
        return result;
    }
    // A takeover that fires without the constraint too is not the warning's doing.
    result.wouldTakeOver = decisions.takesOver(true) && !decisions.takesOver(false);
    // Only quiet-hybrid mode with authority in hand has something to release. A loop that has seen
    // no strict throttle counts as recovered.
    if (situation.mode == ControlMode::quietHybrid &&
        situation.authority == ControlAuthorityState::ordax) {
        const bool recovered = !situation.lastStrictThrottleAt ||
                               (sample.timestamp - *situation.lastStrictThrottleAt).count() >=
                                   Defaults::hybridThrottleRecoverySeconds;
        // A release is never safe under a constraint, so one that is safe now
        // is exactly one the warning would have blocked.
        result.wouldRelease = decisions.releaseIsSafe(recovered, false);
    }
    // A tick that already warns would gain nothing from another reason to warn.
    result.wouldWarn = !situation.assessment.isWarning;
    result.wouldPreCool =
        decisions.thermalDebtTarget(false) + preCoolMargin < decisions.thermalDebtTarget(true);
    return result;
}

std::optional<RuntimeEvent> reportPerformanceWarningCounterfactualIfNeeded(
    bool& active, const TelemetrySample& sample, const PerformanceWarningCounterfactual& evaluation,
    const Clock& clock) {
    // An observed warning without any effect falls through and clears the latch. While the latch
    // is set the summary may change without a new event.
    if (evaluation.warningObserved && evaluation.wouldHaveActed()) {
        if (active) {
            return std::nullopt;
        }
        active = true;
        return makeRuntimeEvent(
            clock,
            fmt::format("Performance warning {} would alter {}",
                        sample.performanceWarningCode.value_or(0), evaluation.summary()),
            EventLevel::info);
    }
    if (!active) {
        return std::nullopt;
    }
    active = false;
    return makeRuntimeEvent(clock, "Performance warning counterfactual cleared", EventLevel::info);
}

}  // namespace ordax
