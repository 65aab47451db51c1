/*
 * Exercises the step that turns a recorded run into per-sample labels and features, together with
 * its interval and fan lag. One clock-floor cache is passed through the labelling calls and filled
 * by way of a database opener at the first run with rows. The last test needs only a bare label
 * list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "learning/ScriptedRuns.hpp"

namespace ordax {
namespace {

using test::flagsFrom;
using test::scriptedRun;

constexpr auto calm = ThrottleOutcomeLabel::noThrottle;
constexpr auto confirmed = ThrottleOutcomeLabel::confirmedThrottle;
constexpr auto likely = ThrottleOutcomeLabel::likelyThrottle;

TEST(LabelledRun, LabelsFlaggedSamplesConfirmedAndWorksOutTheRunOnce) {
    const RunDataset run = scriptedRun(3, {0.1, 0.2, 0.3, 0.4}, flagsFrom(1, 2), 0.5);
    const LabelledRun labelled = test::labelled(run);
    // The result points at the dataset instead of copying it, so the run must outlive its labels.
    EXPECT_EQ(labelled.run, &run);
    EXPECT_EQ(labelled.labels,
              (std::vector<ThrottleOutcomeLabel>{calm, confirmed, confirmed, calm}));
    ASSERT_EQ(labelled.features.size(), 4u);
    EXPECT_DOUBLE_EQ(labelled.features[2].pFreqDropPct, 0.3);
    EXPECT_EQ(labelled.sampleIntervalSeconds, 0.5);
    EXPECT_EQ(labelled.fanLagMs, 1200);  // too few rows for a lag of their own
    EXPECT_TRUE(labelled.hasLabelledSamples());
    EXPECT_FALSE(test::labelled(RunDataset{}).hasLabelledSamples());
}

TEST(LabelledRun, TheFloorCacheIsAskedOnlyForRunsWithRows) {
    const RunDataset empty{.runID = 1};
    const RunDataset busy = scriptedRun(2, {0, 0}, {0, 1});
    StrictGPUClockFloor::Cache cache;
    int opened = 0;
    // The explicit return type is needed because a body that only throws would deduce void.
    // Labelling must absorb the exception, as the busy runs below still get their labels.
    const auto openDB = [&]() -> SQLiteConnection {
        ++opened;
        throw std::runtime_error("no database");
    };
    const LabelledRun none = LabelledRuns::label(empty, Defaults::defaultModel(), cache, openDB);
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(cache.isValid());
    EXPECT_TRUE(none.labels.empty());

    const std::vector<RunDataset> runs{empty, busy, busy};
    const auto both = LabelledRuns::label(runs, Defaults::defaultModel(), cache, openDB);
    EXPECT_EQ(opened, 1);  // learnt once, then cached (as no ratio)
    EXPECT_EQ(both[1].labels, (std::vector<ThrottleOutcomeLabel>{confirmed, confirmed}));
}

TEST(ThrottleEpisodes, CountStretchesOfOneLabelAndOnsetsOfAnyThrottleLabel) {
    const std::vector<ThrottleOutcomeLabel> labels{confirmed, confirmed, calm,   likely,
                                                   confirmed, likely,    likely, calm};
    // A change between two throttle labels is an onset too, hence 4 and 5; indices 1 and 6 repeat
    // their predecessor.
    EXPECT_EQ(LabelledRuns::throttleOnsets(labels), (std::vector<std::size_t>{0, 3, 4, 5}));
    EXPECT_EQ(LabelledRuns::episodes(labels, confirmed), 2);
    EXPECT_EQ(LabelledRuns::episodes(labels, likely), 2);
    EXPECT_TRUE(LabelledRuns::throttleOnsets({}).empty());
}

}  // namespace
}  // namespace ordax
