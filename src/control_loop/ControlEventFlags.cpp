/*
 * Names the mechanisms that shaped a decision as a list of flags, and separately turns a
 * decision's fallback flags into a warning event. The flag list starts with the burst verdict,
 * which may take a second run of the policy, and the other flags are appended from what the caller
 * passes in. The warning's only memory is the caller's string, which holds the last list reported.
 */
#include "control_loop/ControlEventFlags.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "policy/ControlPolicyDecision.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

// Looked for literally within the decision's reason; if the wording there differs, only the RPM
// comparison can still detect the burst.
constexpr std::string_view burstReason = "Bursty workload ramp detected";

}  // namespace

std::vector<ControlEventFlag> burstOverrideFlags(const ControlDecision& decision,
                                                 PolicyContext context, double burstBoost) {
    // Written as a negation so that a NaN boost also counts as none.
    if (!(burstBoost > 0)) {
        return {};
    }
    if (decision.reason.find(burstReason) != std::string::npos) {
        return {ControlEventFlag::burstOverride};
    }
    // Nothing else in the context changes, so a difference between the two decisions comes from
    // the boost.
    context.externalBurstBoost = 0;
    const ControlDecision unboosted = ControlPolicy::decide(context);
    // Only fans present in both decisions are compared; with none in common the difference stays
    // 0.
    const std::size_t common = std::min(decision.clampedRPM.size(), unboosted.clampedRPM.size());
    double largest = 0;
    for (std::size_t i = 0; i < common; ++i) {
        largest = std::max(largest, std::abs(decision.clampedRPM[i] - unboosted.clampedRPM[i]));
    }
    if (largest >= Defaults::burstOverrideFlagRPMDeltaThreshold) {
        return {ControlEventFlag::burstOverride};
    }
    return {};
}

std::vector<ControlEventFlag> controlEventFlags(
    const ControlDecision& decision, PolicyContext context, double burstBoost,
    const GuardOutcome& guards, bool systemConstraintActive,
    const PerformanceWarningCounterfactual& counterfactual) {
    std::vector<ControlEventFlag> flags =
        burstOverrideFlags(decision, std::move(context), burstBoost);
    if (guards.startupHoldApplied) {
        flags.push_back(ControlEventFlag::startupHoldGuard);
    }
    if (guards.systemFloorApplied) {
        flags.push_back(ControlEventFlag::systemFloorGuard);
    }
    if (systemConstraintActive) {
        flags.push_back(ControlEventFlag::publicSystemConstraint);
    }
    if (counterfactual.warningObserved) {
        flags.push_back(ControlEventFlag::performanceWarningObserved);
        if (counterfactual.wouldHaveActed()) {
            flags.push_back(ControlEventFlag::performanceWarningCounterfactual);
        }
    }
    return flags;
}

std::optional<RuntimeEvent> maybeReportFallbackAttribution(
    std::optional<std::string>& lastFallbackSignature, const DecisionAttribution& attribution,
    std::size_t windowEntries, const Clock& clock) {
    if (attribution.fallbackFlags.empty()) {
        // Forgetting the list lets the same one be reported again if it returns after a decision
        // without fallbacks.
        lastFallbackSignature.reset();
        return std::nullopt;
    }
    // Leaves the memory untouched, so a list that persists is still reported once the window is
    // long enough.
    if (windowEntries < fallbackReportMinimumWindowEntries) {
        return std::nullopt;
    }
    std::string signature = fmt::format("{}", fmt::join(attribution.fallbackFlags, ","));
    // An empty memory equals no string, so a first list gets through. Only the last list is held:
    // "a,b", then "a", then "a,b" again gives three events.
    if (lastFallbackSignature == signature) {
        return std::nullopt;
    }
    lastFallbackSignature = signature;
    return makeRuntimeEvent(clock, "Constant fallback used: " + signature, EventLevel::warning,
                            RuntimeEventType::constantFallbackUsed);
}

}  // namespace ordax
