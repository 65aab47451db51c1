#pragma once

#include <cstdint>
#include <vector>

#include "learning/RunRowSource.hpp"
#include "shared/LearnedModel.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"

// The reference model learnt from a capture: baseline clocks, where the machine
// throttles, the quiet and performance targets below that, and how late the
// fans answer a temperature step. Computed afresh on every call; nothing is
// stored and no event is raised.
namespace ordax::BaselineModel {

// The model of one ended run. Fails with ProfilingServiceError::runNotFound for
// an unknown id, invalidRunState for a run still open, and with the reads' own
// failures.
LearnedModel deriveModel(std::int64_t runID, RunRowSource& source);

// The model over the rows of every listed run pooled, in list order (a run
// listed twice counts twice); the default model for no ids. The first failing
// run ends it.
LearnedModel deriveModel(const std::vector<std::int64_t>& runIDs, RunRowSource& source);

// One feature record per sample row of an ended run; fails as deriveModel does.
std::vector<LeadSignalFeatures> extractLeadSignalFeatures(std::int64_t runID,
                                                          const LearnedModel& baselineModel,
                                                          RunRowSource& source);

// The default model for no rows. Never fails.
LearnedModel deriveModel(const std::vector<PersistedSampleRow>& rows,
                         const std::vector<ThrottleRow>& throttleRows);

// From the validated throttle temperatures (their median below three, else
// their 35th percentile, uncapped); without any, 2 °C above the loaded rows'
// 95th percentile, within 86..98 °C; 90 °C without a temperature.
double estimateLearnedThrottle(const std::vector<PersistedSampleRow>& rows,
                               const std::vector<ThrottleRow>& throttleRows);

// The mean count of samples from a rise of more than 0.12 °C to the first fan
// target 120 RPM above the target before the rise, at 250 ms a sample, within
// 300..4000 ms; 1200 ms with fewer than eight rows or no such answer.
double estimateFanLagMs(const std::vector<PersistedSampleRow>& rows);

}  // namespace ordax::BaselineModel
