/*
 * Turns stored runs into labelled ones and reads the resulting label sequences. The single-run
 * overloads of label differ only in where the strict floor ratio comes from: the caller or the
 * cache. Both get their flags from StrictGPUClockFloor and hand them to withFlags, which adds the
 * features, the sample spacing and the fan lag. The two functions at the end need only a label
 * vector and walk it once, comparing each label with the one before.
 */
#include "learning/LabelledRun.hpp"

#include "learning/BaselineModel.hpp"
#include "learning/LeadSignalRisk.hpp"

namespace ordax::LabelledRuns {

namespace {

LabelledRun withFlags(const RunDataset& run, const LearnedModel& baselineModel,
                      const std::vector<bool>& flags) {
    LabelledRun labelled;
    // A pointer into the caller's data, not a copy: moving or destroying the dataset, or growing
    // the vector that holds it, leaves it dangling.
    labelled.run = &run;
    labelled.features = LeadSignalRisk::extractFeatures(run.rows, baselineModel);
    labelled.labels.reserve(flags.size());
    for (const bool flagged : flags) {
        labelled.labels.push_back(flagged ? ThrottleOutcomeLabel::confirmedThrottle
                                          : ThrottleOutcomeLabel::noThrottle);
    }
    labelled.sampleIntervalSeconds = LeadSignalRisk::sampleIntervalSeconds(run.rows);
    labelled.fanLagMs = BaselineModel::estimateFanLagMs(run.rows);
    return labelled;
}

}  // namespace

LabelledRun label(const RunDataset& run, const LearnedModel& baselineModel,
                  std::optional<double> floorRatio) {
    return withFlags(run, baselineModel,
                     StrictGPUClockFloor::gpuClockThrottleFlags(run.rows, baselineModel,
                                                                std::nullopt, floorRatio));
}

LabelledRun label(const RunDataset& run, const LearnedModel& baselineModel,
                  StrictGPUClockFloor::Cache& cache,
                  const StrictGPUClockFloor::Cache::DatabaseOpener& openDB) {
    return withFlags(run, baselineModel,
                     StrictGPUClockFloor::gpuClockThrottleFlags(run.rows, baselineModel,
                                                                std::nullopt, cache, openDB));
}

std::vector<LabelledRun> label(const std::vector<RunDataset>& runs,
                               const LearnedModel& baselineModel, StrictGPUClockFloor::Cache& cache,
                               const StrictGPUClockFloor::Cache::DatabaseOpener& openDB) {
    std::vector<LabelledRun> labelled;
    labelled.reserve(runs.size());
    for (const RunDataset& run : runs) {
        labelled.push_back(label(run, baselineModel, cache, openDB));
    }
    return labelled;
}

std::vector<std::size_t> throttleOnsets(const std::vector<ThrottleOutcomeLabel>& labels) {
    std::vector<std::size_t> onsets;
    // Starting from noThrottle makes a run that is already throttled at its first sample report
    // index 0 as an onset.
    ThrottleOutcomeLabel previous = ThrottleOutcomeLabel::noThrottle;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // A switch straight from one throttle label to another is an onset too. With N for
        // noThrottle and C for confirmedThrottle, N C C N C gives 1 and 4.
        if (labels[i] != ThrottleOutcomeLabel::noThrottle && labels[i] != previous) {
            onsets.push_back(i);
        }
        previous = labels[i];
    }
    return onsets;
}

std::int64_t episodes(const std::vector<ThrottleOutcomeLabel>& labels, ThrottleOutcomeLabel label) {
    std::int64_t count = 0;
    ThrottleOutcomeLabel previous = ThrottleOutcomeLabel::noThrottle;
    for (const ThrottleOutcomeLabel current : labels) {
        // Only the first sample of a stretch counts, so C C N C holds two confirmedThrottle
        // episodes.
        if (current == label && previous != label) {
            ++count;
        }
        previous = current;
    }
    return count;
}

}  // namespace ordax::LabelledRuns
