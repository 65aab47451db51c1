#pragma once

#include <vector>

#include "learning/LabelledRun.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/Clock.hpp"
#include "shared/EventRing.hpp"
#include "shared/LearnedModel.hpp"

namespace ordax {

// The candidate with its fan curve fitted to how the fans were really driven
// in the runs that never throttled: each control event pairs the candidate's
// risk at the nearest sample with the applied fan fraction. Five to eight
// knots along the risk distribution, each valued from the pairs near it and
// blended with the candidate's own curve where they are few; then guardrails
// keep the curve from falling, limit each knot's rise, widen a curve narrower
// than the fractions spread and cap the first knot at their P55. When a
// guardrail changed the curve, one info event names the candidate. Fewer than
// 20 pairs return the candidate as it came, without an event. Never fails.
AdaptiveLeadModel fitFanCurve(const AdaptiveLeadModel& candidate,
                              const std::vector<LabelledRun>& runs,
                              const LearnedModel& baselineModel, EventRing& events,
                              const Clock& clock);

}  // namespace ordax
