#pragma once

#include <optional>
#include <vector>

#include "learning/StrictGPUClockFloor.hpp"
#include "shared/LearnedModel.hpp"
#include "store/RunDataset.hpp"

namespace ordax {

// An ended run with what every candidate and every judgement of it needs,
// worked out once: one feature record and one throttle label per sample row,
// the mean sample spacing and the fan lag of its rows. It points at the run it
// was made from, which must outlive it.
struct LabelledRun {
    const RunDataset* run = nullptr;
    std::vector<LeadSignalFeatures> features;
    // confirmedThrottle where the strict GPU clock flag is set, noThrottle
    // elsewhere; empty for a run without rows.
    std::vector<ThrottleOutcomeLabel> labels;
    double sampleIntervalSeconds = 0.25;
    double fanLagMs = 0;

    const std::vector<PersistedSampleRow>& rows() const { return run->rows; }
    // Features and labels that line up one to one; a run without them takes
    // part in no per-sample statistic.
    bool hasLabelledSamples() const {
        return !features.empty() && features.size() == labels.size();
    }
};

namespace LabelledRuns {

// The run labelled with a strict floor ratio already known (absent: the plain floor).
LabelledRun label(const RunDataset& run, const LearnedModel& baselineModel,
                  std::optional<double> floorRatio);

// The run labelled with the floor ratio of the service's cache, which is asked
// only when the run has rows.
LabelledRun label(const RunDataset& run, const LearnedModel& baselineModel,
                  StrictGPUClockFloor::Cache& cache,
                  const StrictGPUClockFloor::Cache::DatabaseOpener& openDB);

// Every run labelled as above, in order.
std::vector<LabelledRun> label(const std::vector<RunDataset>& runs,
                               const LearnedModel& baselineModel, StrictGPUClockFloor::Cache& cache,
                               const StrictGPUClockFloor::Cache::DatabaseOpener& openDB);

// A labelled run points at its run: a temporary would leave it dangling.
LabelledRun label(const RunDataset&&, const LearnedModel&, std::optional<double>) = delete;
LabelledRun label(const RunDataset&&, const LearnedModel&, StrictGPUClockFloor::Cache&,
                  const StrictGPUClockFloor::Cache::DatabaseOpener&) = delete;
std::vector<LabelledRun> label(const std::vector<RunDataset>&&, const LearnedModel&,
                               StrictGPUClockFloor::Cache&,
                               const StrictGPUClockFloor::Cache::DatabaseOpener&) = delete;

// The indices whose label is a throttle label unlike the label before (the
// label before the first counting as noThrottle), ascending.
std::vector<std::size_t> throttleOnsets(const std::vector<ThrottleOutcomeLabel>& labels);

// The stretches of consecutive samples that carry this label.
std::int64_t episodes(const std::vector<ThrottleOutcomeLabel>& labels, ThrottleOutcomeLabel label);

}  // namespace LabelledRuns

}  // namespace ordax
