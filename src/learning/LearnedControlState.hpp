#pragma once

#include <optional>
#include <vector>

#include "shared/AdaptiveControlState.hpp"
#include "shared/Date.hpp"
#include "shared/LearnedModel.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"
#include "store/RunDataset.hpp"

// The learnt control state derived from run data: where the machine throttles,
// its quiet state and heating, and the scales the policy divides its lead
// signals by. Pure: no database, no events, never fails; `now` stamps the
// records that have no row to take a time from.
namespace ordax::LearnedControlState {

// From the run's validated throttle temperatures, or, without any, a fallback
// 2 °C above the loaded run's P95 hot temperature (the baseline's learnt
// throttle temperature when there is none), kept within 70..98 °C, with an
// uncertainty of 4.2 °C and no samples. Absent for a run without rows.
std::optional<ThrottleBoundaryEstimate> estimateThrottleBoundaryEstimate(
    const std::vector<PersistedSampleRow>& rows, const std::vector<ThrottleRow>& throttleRows,
    const LearnedModel& baselineModel);

// The quiet rows' P30 hot temperature and power (all rows when none is quiet),
// the mean heating per joule over consecutive rows, and a confidence that
// grows with the rows used. Zeros stamped `now` for a run without rows.
ControlContextSnapshot deriveControlContextSnapshot(const std::vector<PersistedSampleRow>& rows,
                                                    Date now);

// Six floored percentiles over the lead-signal features of every run's rows.
// Absent when there are no runs or no rows.
std::optional<AdaptiveNormalizerState> deriveAdaptiveNormalizerState(
    const std::vector<RunDataset>& runs, const LearnedModel& baselineModel, Date now);

}  // namespace ordax::LearnedControlState
