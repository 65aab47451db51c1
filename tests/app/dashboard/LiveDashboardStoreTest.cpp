/*
 * Exercises a store that keeps rolling histories of samples, preview speeds and throttle flags,
 * together with an event list, in two forms. A buffer takes each append, while the published copy
 * that the getters and signals expose moves only while the dashboard is marked visible. Small
 * builders turn plain seconds into timestamped inputs, the fixture feeds them through
 * appendHistory, and the tests compare published lists with buffered ones. Signal spies are
 * created after the setup steps, so their counts cover only the calls under test. Where a test
 * closes the gate, the order of closing, appending, opening and publishing is what it checks.
 */
#include "app/dashboard/LiveDashboardStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <optional>
#include <string>
#include <vector>

namespace ordax {
namespace {

// Test times are plain seconds on the reference scale, so the age of a point is a simple
// subtraction: 1000 - 700 is 300 s.
Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

// The fan lists hold two unequal values each, so a compacted sample can be told from the raw one,
// and a mean from a maximum. Only the time and the CPU temperature vary between calls.
TelemetrySample sampleAt(double seconds, double cpuTempC = 50) {
    TelemetrySample sample;
    sample.timestamp = at(seconds);
    sample.cpuTempC = cpuTempC;
    sample.fanActualRPM = {1000, 3000};
    sample.fanTargetRPM = {1200, 2800};
    sample.fanMaxRPM = {5000, 6000};
    return sample;
}

ControlDecision decisionWith(std::vector<double> clampedRPM) {
    ControlDecision decision;
    decision.mode = ControlMode::quiet;
    decision.clampedRPM = std::move(clampedRPM);
    // Copied from the member, not from the parameter, because the parameter has been moved from on
    // the line above.
    decision.requestedRPM = decision.clampedRPM;
    return decision;
}

ThrottleAssessment warning(bool isWarning) {
    ThrottleAssessment assessment;
    assessment.isWarning = isWarning;
    return assessment;
}

// The id is random, so two calls with the same number give events with different ids. A test that
// needs a true repeat has to pass the same objects again, as the snapshot test does with its
// vector.
RuntimeEvent eventNumber(int number) {
    RuntimeEvent event;
    event.id = Uuid::random();
    event.timestamp = at(number);
    event.message = "event " + std::to_string(number);
    return event;
}

// Works for the sample, preview and throttle lists alike, since it needs nothing but a timestamp
// on each element. Comparing seconds also makes a failed expectation readable.
template <class List>
std::vector<double> timesOf(const List& list) {
    std::vector<double> times;
    for (const auto& element : list) {
        times.push_back(referenceSeconds(element.timestamp));
    }
    return times;
}

// GoogleTest builds a new fixture for each test, so revisions start at zero and no history carries
// over from one test to the next.
class LiveDashboardStoreTest : public ::testing::Test {
  protected:
    // Adds one point to every history, with a preview decision.
    void append(double seconds, std::vector<double> preview = {2000}, bool isWarning = false) {
        // The true argument stands for system mode. With false the store would drop the preview
        // line instead of extending it.
        store_.appendHistory(sampleAt(seconds), decisionWith(std::move(preview)), true,
                             warning(isWarning));
    }

    LiveDashboardStore store_{"Build 1.4 (343) \u2022 stamp"};
};

TEST_F(LiveDashboardStoreTest, ANewStoreStartsEmptyWithItsInitialLabelsAndRefreshesForAnySample) {
    EXPECT_EQ(store_.buildVersionLabel(), "Build 1.4 (343) \u2022 stamp");
    EXPECT_EQ(store_.buildVersionDetail(), "Build identity pending");
    EXPECT_EQ(store_.trendRevision(), 0u);
    EXPECT_EQ(store_.status(), ControlStatus::automatic);
    EXPECT_EQ(store_.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(store_.benefitSummary().windowDisplayName, "24 Hours");
    // 24 x 3,600 = 86,400 s, the same length the display name above states.
    EXPECT_EQ(store_.benefitRegisters().windowSeconds(), 86'400);
    EXPECT_EQ(store_.benefitRegisters().interventionEpisodeGapSeconds(), 45);
    EXPECT_EQ(store_.gpuClockWindowAnalysisConfig(), GPUClockWindowAnalysisConfig{});
    EXPECT_TRUE(store_.dashboardIsUserVisible());
    EXPECT_EQ(store_.liveThrottleOverlay().historyWindowSeconds(), 300.0);
    // Times far before, at and far after the reference point: with nothing shown yet the answer
    // must not depend on the distance to some default last-refresh time.
    for (const double seconds : {-1.0e9, 0.0, 7.5e8}) {
        EXPECT_TRUE(store_.shouldRefresh(at(seconds))) << seconds;
    }
}

TEST_F(LiveDashboardStoreTest, ARefreshIsDueOnceEitherIntervalHasPassedOrNothingIsShownYet) {
    struct Case {
        const char* name;
        double lastTrend;
        double lastCard;
        bool withHistory;
        bool withLatestSample;
        double sampleAt;
        bool expected;
    };
    // The first two rows place the trend limit at 0.25 s. The next two place the card limit at 1
    // s: 101.0 - 100 is due although the trend is only 0.1 s old, while 101.0 - 100.01 = 0.99 is
    // not. The two rows with something missing are due after just 0.1 s. In the last row the
    // elapsed time is -10 s, which counts as not due.
    const std::vector<Case> cases = {
        {"trend interval exactly", 100, 100, true, true, 100.25, true},
        {"just short of both intervals", 100, 100, true, true, 100.2499, false},
        {"card interval with a recent trend", 100.9, 100, true, true, 101.0, true},
        {"card just short", 100.9, 100.01, true, true, 101.0, false},
        {"no published history", 100, 100, false, true, 100.1, true},
        {"no latest sample", 100, 100, true, false, 100.1, true},
        {"samples stepping back", 100, 100, true, true, 90, false},
    };
    for (const auto& c : cases) {
        // A separate store for each row, because a history or latest sample set for one row would
        // still be there for the next.
        LiveDashboardStore store("label");
        if (c.withHistory) {
            // No decision and no system mode: the preview line stays empty, so a published sample
            // history without a preview is enough for the interval rules to apply.
            store.appendHistory(sampleAt(50), std::nullopt, false, warning(false));
        }
        if (c.withLatestSample) {
            store.setLatestSample(sampleAt(50));
        }
        // Set after the append, so the row's own times are the ones shouldRefresh compares with.
        store.setLastTrendRefreshAt(at(c.lastTrend));
        store.setLastCardRefreshAt(at(c.lastCard));
        EXPECT_EQ(store.shouldRefresh(at(c.sampleAt)), c.expected) << c.name;
    }
}

TEST_F(LiveDashboardStoreTest, HistoriesKeepThePointsOfTheLast300SecondsInclusively) {
    append(699.999, {1000}, true);
    append(700, {1500}, false);
    append(850, {1800}, true);
    append(1000, {2100}, false);

    // 700 is exactly 300 s before the newest point and stays; 699.999 is 300.001 s old.
    EXPECT_THAT(timesOf(store_.sampleHistory()), ::testing::ElementsAre(700, 850, 1000));
    EXPECT_THAT(timesOf(store_.previewHistory()), ::testing::ElementsAre(700, 850, 1000));
    EXPECT_THAT(timesOf(store_.throttleHistory()), ::testing::ElementsAre(700, 850, 1000));
    // Index 1 is the 850 point once 699.999 is gone. Both its neighbours carry false, so a trim
    // that shifted flags against times would show up here.
    EXPECT_EQ(store_.throttleHistory()[1].isWarning, true);
}

TEST_F(LiveDashboardStoreTest, ASampleMoreThanAWindowNewerLeavesOnlyItself) {
    for (int i = 0; i < 10; ++i) {
        append(100 + i);
    }
    // The newest older point is at 109, and 500 - 109 = 391 s, so one append has to remove all ten
    // points and still keep the one it adds.
    append(500);
    EXPECT_THAT(timesOf(store_.sampleHistory()), ::testing::ElementsAre(500));
    EXPECT_THAT(timesOf(store_.previewHistory()), ::testing::ElementsAre(500));
    EXPECT_THAT(timesOf(store_.throttleHistory()), ::testing::ElementsAre(500));
}

// The published history is stepped along with the buffer instead of copied
// from it: a step taken on one and not the other would show the dashboard a
// history that is not the store's.
TEST_F(LiveDashboardStoreTest, ThePublishedHistoryMatchesTheBufferAfterEveryVisibleAppend) {
    // Each step has its own temperature, so the check on the last element can tell a replaced
    // point from one that was kept: after the second append at 11 it must read 52, not 51.
    const struct {
        bool visible;
        double seconds;
        double cpuTempC;
    } steps[] = {
        {true, 10, 50},   {true, 11, 51},  {true, 11, 52},  // the same time replaces the last
        {false, 12, 53},  {false, 12, 54}, {true, 13, 55},  // a closed gate, then opened again
        {true, 200, 56},  {true, 314, 57},                  // 10 to 13 fall out of the window
        {false, 400, 58}, {true, 400, 59},
    };
    for (const auto& step : steps) {
        store_.setDashboardIsUserVisible(step.visible);
        TelemetrySample sample = sampleAt(step.seconds);
        sample.cpuTempC = step.cpuTempC;
        store_.appendHistory(sample, std::nullopt, false, warning(false));
        // Behind a closed gate the two lists are meant to differ. The append at 13 then has to
        // bring in the point at 12 that the published list missed, not just its own.
        if (!step.visible) {
            continue;
        }
        SCOPED_TRACE(step.seconds);
        EXPECT_EQ(timesOf(store_.sampleHistory()), timesOf(store_.bufferedSampleHistory()));
        EXPECT_EQ(store_.sampleHistory().back().cpuTempC, step.cpuTempC);
    }
    // At 314 the window starts at 14, which removes 10 to 13. At 400 it starts at 100, so 200
    // stays, and the second point at 400 replaces the hidden one instead of standing beside it.
    EXPECT_THAT(timesOf(store_.sampleHistory()), ::testing::ElementsAre(200, 314, 400));
}

TEST_F(LiveDashboardStoreTest, ThePointCapEvictsTheOldestPointInsideTheWindow) {
    const std::size_t cap = LiveDashboardStore::historyPointCap;
    // The expected first time below is worked out from this number. 1,202 steps of 0.1 s span
    // 120.2 s, well inside the window, so only the cap can evict a point.
    ASSERT_EQ(cap, 1202u);
    // 1,203 points, 0.1 s apart: all inside 300 s. The gate stays closed while
    // the first 1,202 go in, so each call does not publish the growing lists.
    store_.setDashboardIsUserVisible(false);
    for (std::size_t i = 0; i < cap; ++i) {
        append(1000 + 0.1 * static_cast<double>(i));
    }
    store_.setDashboardIsUserVisible(true);
    // The 1,203rd point arrives with the gate open: the point at 1000 has to go and 1000.1 becomes
    // the first. The lists published here also take in everything buffered before.
    append(1000 + 0.1 * static_cast<double>(cap));
    for (const auto& times : {timesOf(store_.sampleHistory()), timesOf(store_.previewHistory()),
                              timesOf(store_.throttleHistory())}) {
        ASSERT_EQ(times.size(), cap);
        // Compared with a tolerance of a few units in the last place, because multiples of 0.1 are
        // not exact in binary.
        EXPECT_DOUBLE_EQ(times.front(), 1000.1);
        EXPECT_DOUBLE_EQ(times.back(), 1000 + 0.1 * static_cast<double>(cap));
    }
}

TEST_F(LiveDashboardStoreTest, ASecondPointOfTheSameTimeReplacesTheFirstAndStillStepsTheRevision) {
    QSignalSpy revisions(&store_, &LiveDashboardStore::trendRevisionChanged);
    // The two calls differ in temperature, speed and warning flag, so each history shows on its
    // own whether it kept the first point or the second.
    store_.appendHistory(sampleAt(10, 50), decisionWith({1000}), true, warning(false));
    store_.appendHistory(sampleAt(10, 71), decisionWith({3000}), true, warning(true));

    ASSERT_EQ(store_.sampleHistory().size(), 1u);
    EXPECT_EQ(store_.sampleHistory()[0].cpuTempC, 71);
    ASSERT_EQ(store_.previewHistory().size(), 1u);
    EXPECT_EQ(store_.previewHistory()[0].averageRPM, 3000);
    ASSERT_EQ(store_.throttleHistory().size(), 1u);
    EXPECT_TRUE(store_.throttleHistory()[0].isWarning);
    // The revision counts appends, not points. A replacement leaves the size at 1, so a view that
    // watched only the size would miss the new values.
    EXPECT_EQ(store_.trendRevision(), 2u);
    EXPECT_EQ(revisions.count(), 2);
}

TEST_F(LiveDashboardStoreTest, TheSampleHistoryKeepsTheTrendCompactedForm) {
    append(10);
    ASSERT_EQ(store_.sampleHistory().size(), 1u);
    const TelemetrySample& kept = store_.sampleHistory()[0];
    // Actual speeds become their mean, (1000 + 3000) / 2 = 2000, and so do the targets, (1200 +
    // 2800) / 2 = 2000. The maximum keeps the largest value, 6000, where a mean would give 5500.
    EXPECT_THAT(kept.fanActualRPM, ::testing::ElementsAre(2000));
    EXPECT_THAT(kept.fanTargetRPM, ::testing::ElementsAre(2000));
    EXPECT_THAT(kept.fanMaxRPM, ::testing::ElementsAre(6000));
}

TEST_F(LiveDashboardStoreTest, ThePreviewPointAveragesThePositiveClampedSpeeds) {
    struct Case {
        std::optional<std::vector<double>> clamped;
        std::optional<double> expected;
    };
    // Zero and negative speeds are left out of both the sum and the count: {0, 1800, 2200} gives
    // 4000 / 2 = 2000, not 4000 / 3. With no positive speed there is no point at all, rather than
    // a point at 0.
    const std::vector<Case> cases = {
        {std::vector<double>{0, 1800, 2200}, 2000}, {std::vector<double>{2500}, 2500},
        {std::vector<double>{-300, 1200, 0}, 1200}, {std::vector<double>{0, 0}, std::nullopt},
        {std::vector<double>{}, std::nullopt},      {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ControlDecision> decision =
            c.clamped ? std::optional<ControlDecision>(decisionWith(*c.clamped)) : std::nullopt;
        const auto point = LiveDashboardStore::previewPoint(at(42), decision);
        // Must stop the test on a mismatch, since the branch below reads the expected value
        // without checking it again.
        ASSERT_EQ(point.has_value(), c.expected.has_value());
        if (point) {
            EXPECT_EQ(point->averageRPM, *c.expected);
            EXPECT_EQ(point->timestamp, at(42));
        }
    }
}

TEST_F(LiveDashboardStoreTest, ADecisionWithoutPositiveSpeedsAddsNoPreviewPointAndKeepsTheLine) {
    append(10, {1500});
    append(11, {0, 0});
    EXPECT_THAT(timesOf(store_.previewHistory()), ::testing::ElementsAre(10));
    EXPECT_THAT(timesOf(store_.sampleHistory()), ::testing::ElementsAre(10, 11));

    // Trimming still reaches the line when no point is added.
    store_.appendHistory(sampleAt(400), decisionWith({0}), true, warning(false));
    // The window now starts at 100, so the point at 10 leaves, and a decision of only zeros puts
    // nothing in its place.
    EXPECT_TRUE(store_.previewHistory().empty());
}

TEST_F(LiveDashboardStoreTest, LeavingSystemModeDropsThePreviewAndAFurtherClearWritesNothing) {
    append(10, {1500});
    store_.setLatestPreviewDecision(decisionWith({1500}));
    QSignalSpy previewDecision(&store_, &LiveDashboardStore::latestPreviewDecisionChanged);
    QSignalSpy previewHistory(&store_, &LiveDashboardStore::previewHistoryChanged);

    // The decision holds a positive speed, yet the false system-mode argument wins: no point is
    // added and the earlier one is dropped. The sample itself is still recorded, which gives the
    // two samples expected below.
    store_.appendHistory(sampleAt(11), decisionWith({1700}), false, warning(false));

    EXPECT_EQ(store_.latestPreviewDecision(), std::nullopt);
    EXPECT_TRUE(store_.previewHistory().empty());
    EXPECT_TRUE(store_.bufferedPreviewHistory().empty());
    EXPECT_EQ(previewDecision.count(), 1);
    EXPECT_EQ(store_.sampleHistory().size(), 2u);

    // Resets the counts, so that what follows measures the second clear alone.
    previewDecision.clear();
    previewHistory.clear();
    store_.clearPreview();
    EXPECT_EQ(previewDecision.count(), 0);
    EXPECT_EQ(previewHistory.count(), 0);
}

TEST_F(LiveDashboardStoreTest, AClearWhileTheGateIsClosedEmptiesOnlyTheBufferUntilPublished) {
    append(10, {1500});
    store_.setDashboardIsUserVisible(false);
    store_.clearPreview();
    EXPECT_TRUE(store_.bufferedPreviewHistory().empty());
    EXPECT_EQ(store_.previewHistory().size(), 1u) << "a hidden dashboard is not touched";

    // With nothing left to clear, a closed gate stops the clear at once.
    QSignalSpy previewHistory(&store_, &LiveDashboardStore::previewHistoryChanged);
    QSignalSpy previewDecision(&store_, &LiveDashboardStore::latestPreviewDecisionChanged);
    store_.clearPreview();
    EXPECT_EQ(previewHistory.count() + previewDecision.count(), 0);

    // Opened again, a clear empties the published line the closed gate had kept.
    store_.setDashboardIsUserVisible(true);
    // The buffer is already empty at this point, so the clear has to look at the published line
    // too and not stop because the buffer holds nothing.
    store_.clearPreview();
    EXPECT_TRUE(store_.previewHistory().empty());
    EXPECT_EQ(previewHistory.count(), 1);
}

TEST_F(LiveDashboardStoreTest, NothingIsPublishedWhileTheGateIsClosedAndAllAtOnceWhenItOpens) {
    append(10);
    store_.applyEventSnapshot({eventNumber(1)});
    // Taken as a baseline, so the later checks measure the change and do not depend on how many
    // steps the setup caused.
    const std::uint64_t revision = store_.trendRevision();
    store_.setDashboardIsUserVisible(false);

    QSignalSpy samples(&store_, &LiveDashboardStore::sampleHistoryChanged);
    QSignalSpy previews(&store_, &LiveDashboardStore::previewHistoryChanged);
    QSignalSpy throttles(&store_, &LiveDashboardStore::throttleHistoryChanged);
    QSignalSpy events(&store_, &LiveDashboardStore::eventsChanged);
    QSignalSpy revisions(&store_, &LiveDashboardStore::trendRevisionChanged);
    // Speeds run from 1001 to 1008 and the flag alternates, so comparing whole lists after
    // publishing would reveal a lost or reordered point. With the point at 10 this makes nine
    // buffered samples.
    for (int i = 1; i <= 8; ++i) {
        append(10 + i, {1000.0 + i}, i % 2 == 0);
    }
    store_.applyEventSnapshot({eventNumber(1), eventNumber(2)});

    EXPECT_EQ(store_.sampleHistory().size(), 1u);
    EXPECT_EQ(store_.previewHistory().size(), 1u);
    EXPECT_EQ(store_.throttleHistory().size(), 1u);
    EXPECT_EQ(store_.events().size(), 1u);
    EXPECT_EQ(store_.trendRevision(), revision);
    EXPECT_EQ(
        samples.count() + previews.count() + throttles.count() + events.count() + revisions.count(),
        0);
    EXPECT_EQ(store_.bufferedSampleHistory().size(), 9u);

    store_.setDashboardIsUserVisible(true);
    store_.publishBufferedState();

    // Eight hidden appends cost one revision step and one signal for each list, not eight.
    EXPECT_EQ(store_.trendRevision(), revision + 1);
    EXPECT_EQ(timesOf(store_.sampleHistory()), timesOf(store_.bufferedSampleHistory()));
    EXPECT_EQ(store_.previewHistory(), store_.bufferedPreviewHistory());
    EXPECT_EQ(store_.throttleHistory(), store_.bufferedThrottleHistory());
    EXPECT_EQ(store_.events(), store_.bufferedEvents());
    EXPECT_EQ(store_.sampleHistory().size(), 9u);
    // Snapshots come in oldest first and are shown newest first, so the last element passed
    // becomes the front.
    EXPECT_EQ(store_.events().front().message, "event 2");
    EXPECT_EQ(samples.count(), 1);
    EXPECT_EQ(previews.count(), 1);
    EXPECT_EQ(throttles.count(), 1);
    EXPECT_EQ(events.count(), 1);
    EXPECT_EQ(revisions.count(), 1);
}

TEST_F(LiveDashboardStoreTest, AnEventSnapshotKeepsTheNewest160NewestFirstAndARepeatIsSilent) {
    std::vector<RuntimeEvent> chronological;
    for (int i = 1; i <= 200; ++i) {
        chronological.push_back(eventNumber(i));
    }
    QSignalSpy announced(&store_, &LiveDashboardStore::eventsChanged);

    store_.applyEventSnapshot(chronological);
    // Of 200 events the oldest 40 are cut, which leaves event 41 at the back.
    ASSERT_EQ(store_.events().size(), 160u);
    EXPECT_EQ(store_.events().front().message, "event 200");
    EXPECT_EQ(store_.events().back().message, "event 41");
    EXPECT_EQ(announced.count(), 1);

    store_.applyEventSnapshot(chronological);
    EXPECT_EQ(announced.count(), 1);
    // Older events than the kept 160 going away change nothing shown.
    chronological.erase(chronological.begin(), chronological.begin() + 40);
    store_.applyEventSnapshot(chronological);
    EXPECT_EQ(announced.count(), 1);
    // One of the kept ones going away does, though the rest are the same.
    chronological.erase(chronological.begin());
    // Now 42 to 200 remain. The front is still event 200, so the store has to notice the change
    // beyond the newest entry.
    store_.applyEventSnapshot(chronological);
    EXPECT_EQ(announced.count(), 2);
    ASSERT_EQ(store_.events().size(), 159u);
    EXPECT_EQ(store_.events().back().message, "event 42");

    // An empty snapshot is a valid state that clears the list; it is not ignored as missing data.
    store_.applyEventSnapshot({});
    EXPECT_TRUE(store_.events().empty());
    EXPECT_EQ(announced.count(), 3);
}

TEST_F(LiveDashboardStoreTest, TheFeedsFieldsAreAnnouncedOnEveryAssignment) {
    QSignalSpy status(&store_, &LiveDashboardStore::statusChanged);
    QSignalSpy label(&store_, &LiveDashboardStore::buildVersionLabelChanged);
    store_.setStatus(ControlStatus::manual);
    // The same value again still emits, which is why two changes are expected below. Event
    // snapshots and clearPreview differ: they stay silent when nothing changes.
    store_.setStatus(ControlStatus::manual);
    store_.setBuildVersionLabel("Build 1.4 (343) \u2022 01/02 03:04:05");
    EXPECT_EQ(store_.status(), ControlStatus::manual);
    EXPECT_EQ(status.count(), 2);
    EXPECT_EQ(label.count(), 1);
    EXPECT_EQ(store_.buildVersionLabel(), "Build 1.4 (343) \u2022 01/02 03:04:05");
}

}  // namespace
}  // namespace ordax
