#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "profiling/ProfilingRecords.hpp"
#include "shared/Date.hpp"
#include "shared/EnumText.hpp"

namespace ordax {

enum class CaptureWorkflowKind { betaCapture, developerCapture, scriptedMatrix, other };

template <>
struct EnumTraits<CaptureWorkflowKind> {
    static constexpr std::array<std::pair<CaptureWorkflowKind, std::string_view>, 4> cases{{
        {CaptureWorkflowKind::betaCapture, "betaCapture"},
        {CaptureWorkflowKind::developerCapture, "developerCapture"},
        {CaptureWorkflowKind::scriptedMatrix, "scriptedMatrix"},
        {CaptureWorkflowKind::other, "other"},
    }};
};

struct CaptureAutoStopPlan {
    std::int64_t durationSeconds = 0;  // from the start of the capture
    bool packageBundle = false;        // pack the finished export into an archive

    bool operator==(const CaptureAutoStopPlan&) const = default;
};

// Which captures stop by themselves, when, and whether their export is packed.
// Pure: no state, no side effects.
namespace CaptureAutoStopPolicy {

inline constexpr std::int64_t betaPhaseCaptureDurationSeconds = 300;

// Nothing: the capture runs until it is stopped by hand.
std::optional<CaptureAutoStopPlan> plan(CaptureWorkflowKind workflow, ProfilingScenario scenario,
                                        bool startWorkload, std::int64_t fallbackDurationMinutes);

// Seconds until the plan stops a capture that began at startedAt, counted
// from now: 0 once it is due, and the whole duration when the start lies ahead
// of now (a clock set back).
double remainingSeconds(const CaptureAutoStopPlan& plan, Date startedAt, Date now);

// Whether a timer made for expectedRunID may stop the capture now.
bool shouldTriggerAutoStop(std::int64_t expectedRunID, std::optional<std::int64_t> activeRunID,
                           bool profilingIsRunning, bool profilingStopInProgress,
                           bool taskWasCancelled);

}  // namespace CaptureAutoStopPolicy

}  // namespace ordax
