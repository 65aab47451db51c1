#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shared/Clock.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Date.hpp"
#include "shared/RuntimeEvent.hpp"
#include "shared/TelemetrySample.hpp"
#include "shared/ThrottleAssessment.hpp"

// The system may report a performance warning that the loop does not count as
// a public constraint. On every tick that sees one, this asks what the loop
// would have done had it counted it: taken the fans, held back a release,
// warned, or pre-cooled. Nothing here changes fans, mode or authority.
namespace ordax {

struct PerformanceWarningCounterfactual {
    bool warningObserved = false;
    bool wouldTakeOver = false;
    bool wouldRelease = false;
    bool wouldWarn = false;
    bool wouldPreCool = false;

    bool wouldHaveActed() const {
        return wouldTakeOver || wouldRelease || wouldWarn || wouldPreCool;
    }
    // "takeover", "release", "warning", "pre-cooling" for the flags set, joined by ", ".
    std::string summary() const;

    // What a tick without a policy risk knows: whether a warning is there.
    static PerformanceWarningCounterfactual passive(const TelemetrySample& sample);

    bool operator==(const PerformanceWarningCounterfactual&) const = default;
};

// The three decisions the counterfactual replays with the warning counted and
// not, each already bound to the tick's sample, risk, slope and strict
// evaluation by the caller.
struct CounterfactualDecisions {
    // Whether the quiet-hybrid takeover fires.
    std::function<bool(bool systemConstraintActive)> takesOver;
    // Whether releasing quiet-hybrid authority is safe.
    std::function<bool(bool recoveredFromThrottle, bool systemConstraintActive)> releaseIsSafe;
    // The thermal-debt target the load biases aim for.
    std::function<double(bool systemConstraintActive)> thermalDebtTarget;
};

// The loop's situation that decides which questions apply.
struct CounterfactualSituation {
    ControlMode mode = ControlMode::systemAuto;
    ControlAuthorityState authority = ControlAuthorityState::system;
    std::optional<Date> lastStrictThrottleAt;  // the last tick with a strict clock signal
    const ThrottleAssessment& assessment;      // this tick's
};

PerformanceWarningCounterfactual evaluatePerformanceWarningCounterfactual(
    const TelemetrySample& sample, const CounterfactualSituation& situation,
    const CounterfactualDecisions& decisions);

// The latch: one "would alter" report when a counterfactual first has an
// effect, one "cleared" report when the warning or its effect ends. active is
// the latch, changed here; the returned event is for the loop to raise.
std::optional<RuntimeEvent> reportPerformanceWarningCounterfactualIfNeeded(
    bool& active, const TelemetrySample& sample, const PerformanceWarningCounterfactual& evaluation,
    const Clock& clock);

}  // namespace ordax
