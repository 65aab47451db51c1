/*
 * Turns a risk breakdown into the one sentence that explains a fan decision. The checks run in a
 * fixed order and the first that holds supplies the text, so their order is their priority: moving
 * one changes which cause is reported when several apply. The shorter overload works out the
 * active processor count from the sample and hands over to the longer one, which uses it to word a
 * system constraint.
 */
#include "policy/ControlPolicyDecision.hpp"

#include <string_view>

#include "policy/PolicyMath.hpp"
#include "policy/RiskEvaluation.hpp"

namespace ordax::ControlPolicy {

std::string reason(const PolicyContext& context, const RiskBreakdown& breakdown) {
    return reason(context, breakdown, activeProcessorsFor(context.sample));
}

std::string reason(const PolicyContext& context, const RiskBreakdown& breakdown,
                   std::int64_t activeProcessors) {
    const TelemetrySample& sample = context.sample;

    if (breakdown.burstComponent >= clamp01(burstActivationRisk(context))) {
        return "Bursty workload ramp detected";
    }
    if (breakdown.systemConstraintComponent >= 0.25) {
        const auto summary = sample.systemConstraintSummary(activeProcessors);
        return summary ? "System constraint: " + *summary : "System performance constraint active";
    }
    if (breakdown.grantDeficitComponent >= 0.5) {
        return "GPU grant deficit under load";
    }
    if (isQuietLike(context.mode) && context.externalGrantDeficitReleaseHoldBias > 0.18 &&
        usableUtilization(sample.gpuUtilPct) > 55) {
        return "GPU grant-deficit recovery hold";
    }
    if (breakdown.tailSuppressionComponent >= 0.45) {
        return "Load tail settling";
    }
    if (breakdown.thermalDebtComponent >= 0.05) {
        return "Pre-cooling sustained high-watt load";
    }
    // A score at or above the warning threshold ends here, so the plain score checks further down
    // describe scores still below it. With a threshold of 0.7, a score of 0.72 is reported as a
    // pre-ramp.
    if (warningThreshold(context) <= breakdown.score) {
        if (!context.adaptiveModel) {
            return "Adaptive boundary pre-ramp";
        }
        // Sized once: the loop meets this text on every tick above the threshold.
        constexpr std::string_view head = "Adaptive ";
        constexpr std::string_view tail = " boundary pre-ramp";
        const std::string& name = context.adaptiveModel->predictorName;
        std::string text;
        text.reserve(head.size() + name.size() + tail.size());
        text.append(head).append(name).append(tail);
        return text;
    }
    // The estimated median boundary is preferred to the learnt one. With a boundary of 100, a
    // prediction of 99 already warns and 98.9 does not.
    const double boundary = context.throttleBoundaryEstimate
                                ? context.throttleBoundaryEstimate->p50TempC
                                : context.model.learnedThrottleTempC;
    // Written as "not below" so that a prediction that is not a number warns.
    if (!(breakdown.predTemp5s < boundary - 1)) {
        return "Predicted thermal boundary within 5s";
    }
    if (breakdown.droopComponent > 0.2) {
        return "Frequency droop under load";
    }
    if (breakdown.softCapComponent >= 0.35) {
        return "SoC soft-cap guardrail";
    }
    if (breakdown.score > 0.75) {
        return "Approaching learned thermal boundary";
    }
    if (breakdown.score > 0.4) {
        return "Heat load rising below boundary";
    }
    return "Below boundary, holding fan band";
}

}  // namespace ordax::ControlPolicy
