#pragma once

#include <optional>
#include <string>

#include "control_loop/StrictClockThrottleSignals.hpp"
#include "shared/Clock.hpp"
#include "shared/RuntimeEvent.hpp"
#include "shared/TelemetrySample.hpp"
#include "shared/ThrottleAssessment.hpp"

// The one verdict per tick on throttling: the strict clock signals, thermal
// pressure and public system constraints in one warning flag and one reason.
// A warning is raised at once and clears only after 0.75 s without one, so a
// flickering signal reaches the user once; every transition is one event.
namespace ordax {

struct ThrottleAssessor {
    // The assessment the previous tick published: what transitions and the
    // clear hold compare with.
    ThrottleAssessment lastEmittedThrottleAssessment;
    ThrottleAssessment latestThrottleAssessment;
    // When a pending clear was first seen, on the monotonic clock: the hold is
    // real time, not sample time, and setting the date must not cut it.
    std::optional<Instant> throttleWarningClearCandidateAt;
};

struct AssessedThrottle {
    ThrottleAssessment assessment;      // the stabilised one, to publish
    std::optional<RuntimeEvent> event;  // entered, updated or cleared
};

// The five flags, the reason and the six clocks of this sample, unstabilised.
ThrottleAssessment rawThrottleAssessment(const TelemetrySample& sample,
                                         const PerformanceThrottleEvaluation& evaluation);

// Stabilises the raw assessment, stores it in both fields and returns it with
// the transition's event, if any.
AssessedThrottle buildThrottleAssessment(ThrottleAssessor& assessor, const TelemetrySample& sample,
                                         const PerformanceThrottleEvaluation& evaluation,
                                         const Clock& clock);

// The raw assessment, or the previous one unchanged while a clear is held.
ThrottleAssessment stabilizedThrottleAssessment(ThrottleAssessor& assessor,
                                                const ThrottleAssessment& raw, const Clock& clock);

// The text after the colon of the warning events.
std::string throttleAssessmentSummary(const ThrottleAssessment& assessment,
                                      const TelemetrySample& sample);

}  // namespace ordax
