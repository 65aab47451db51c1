#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "control_loop/PerformanceWarningCounterfactual.hpp"
#include "policy/PolicyContext.hpp"
#include "shared/Clock.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/RuntimeEvent.hpp"

// What a decision that reaches the fans is recorded with: the mechanisms that
// shaped it, and, independently of any capture, one warning whenever the
// policy had to fall back on built-in constants.
namespace ordax {

// A fallback report needs this many context entries: a young window falls back
// on constants by nature.
inline constexpr std::size_t fallbackReportMinimumWindowEntries = 12;

// burstOverride alone when the burst boost changed the decision: its reason
// names the burst, or a second decision without the boost differs by 140 RPM
// or more on some fan. Empty without a positive boost. The context is taken
// by value, as the second decision runs on it with the boost taken out: a
// caller that is done with its context moves it in and spares a copy of two
// samples per tick.
std::vector<ControlEventFlag> burstOverrideFlags(const ControlDecision& decision,
                                                 PolicyContext context, double burstBoost);

// What the quiet-hybrid guards did to the decision.
struct GuardOutcome {
    bool startupHoldApplied = false;
    bool systemFloorApplied = false;
};

// The flag list of an applied decision, in its fixed order: burst override,
// startup hold, system floor, public system constraint (the tick's verdict on
// its sample, systemConstraintFlag), performance warning observed,
// performance-warning counterfactual.
std::vector<ControlEventFlag> controlEventFlags(
    const ControlDecision& decision, PolicyContext context, double burstBoost,
    const GuardOutcome& guards, bool systemConstraintActive,
    const PerformanceWarningCounterfactual& counterfactual);

// "Constant fallback used: a,b" once per ordered list of fallback flags.
// lastFallbackSignature is the loop's memory of the last list reported;
// windowEntries the number of context-window entries now.
std::optional<RuntimeEvent> maybeReportFallbackAttribution(
    std::optional<std::string>& lastFallbackSignature, const DecisionAttribution& attribution,
    std::size_t windowEntries, const Clock& clock);

}  // namespace ordax
