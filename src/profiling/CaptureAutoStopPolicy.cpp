/*
 * Decides from its arguments alone whether a capture ends by itself, how long it still has, and
 * whether a timer may end it. The plan gives the length, remainingSeconds turns it into a wait,
 * and shouldTriggerAutoStop checks the state at the time of stopping.
 */
#include "profiling/CaptureAutoStopPolicy.hpp"

#include <algorithm>
#include <limits>

namespace ordax::CaptureAutoStopPolicy {

std::optional<CaptureAutoStopPlan> plan(CaptureWorkflowKind workflow, ProfilingScenario scenario,
                                        bool startWorkload, std::int64_t fallbackDurationMinutes) {
    switch (workflow) {
        case CaptureWorkflowKind::betaCapture:
        case CaptureWorkflowKind::developerCapture:
            return CaptureAutoStopPlan{betaPhaseCaptureDurationSeconds, true};
        case CaptureWorkflowKind::scriptedMatrix: {
            if (!startWorkload || scenario == ProfilingScenario::realWorkflowCapture) {
                return std::nullopt;
            }
            // Minutes so large that the seconds would overflow stop at the largest count.
            constexpr std::int64_t kLargestMinutes = std::numeric_limits<std::int64_t>::max() / 60;
            // Clamped before the multiplication: 0 or a negative count becomes one minute, so 60
            // seconds, and 10 gives 600.
            const std::int64_t minutes =
                std::clamp<std::int64_t>(fallbackDurationMinutes, 1, kLargestMinutes);
            return CaptureAutoStopPlan{minutes * 60, false};
        }
        case CaptureWorkflowKind::other:
            break;
    }
    return std::nullopt;
}

double remainingSeconds(const CaptureAutoStopPlan& plan, Date startedAt, Date now) {
    // For a plan of 300 seconds, 120 elapsed leave 180, and 400 leave 0.
    const double elapsed = std::max(0.0, (now - startedAt).count());
    return std::max(0.0, static_cast<double>(plan.durationSeconds) - elapsed);
}

bool shouldTriggerAutoStop(std::int64_t expectedRunID, std::optional<std::int64_t> activeRunID,
                           bool profilingIsRunning, bool profilingStopInProgress,
                           bool taskWasCancelled) {
    // Presence is tested before the value is read. A timer made for run 7 does nothing once run 8
    // is active.
    return activeRunID && *activeRunID == expectedRunID && profilingIsRunning &&
           !profilingStopInProgress && !taskWasCancelled;
}

}  // namespace ordax::CaptureAutoStopPolicy
