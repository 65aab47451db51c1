/*
 * Checks the calculation behind the trend section, from stored settings and telemetry history to
 * the finished chart value. Small helpers build samples at given reference seconds, and the first
 * tests check the single steps: window mode, scales, visible samples and merged throttle spans.
 * The computation tests then run those inputs through TrendSection::compute. The last group puts a
 * memoizer in front of it and counts how often the computation really runs. Its key is built from
 * revision, settings and configuration but not from the current time, so a later clock alone does
 * not cause a new computation.
 */
#include "app/dashboard/TrendSection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/dashboard/TrendSnapshotBuilder.hpp"

namespace ordax {
namespace {

Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

// Fields other than the timestamp keep their defaults, so a test sets just the readings it is
// about.
TelemetrySample sampleAt(double seconds) {
    TelemetrySample sample;
    sample.timestamp = at(seconds);
    return sample;
}

std::vector<TelemetrySample> samplesAt(const std::vector<double>& times) {
    std::vector<TelemetrySample> samples;
    for (const double t : times) {
        samples.push_back(sampleAt(t));
    }
    return samples;
}

// Reduces a selection to its times, so that an expected result can be written as a plain list of
// seconds.
std::vector<double> timesOf(const std::vector<TelemetrySample>& samples) {
    std::vector<double> times;
    for (const TelemetrySample& sample : samples) {
        times.push_back(referenceSeconds(sample.timestamp));
    }
    return times;
}

// The comparison is exact and case-sensitive. Empty or unknown text is no error but falls back to
// five minutes.
TEST(TrendWindowModeParsing, OnlyTheExactShortNameSelectsOneMinute) {
    const struct {
        std::string stored;
        TrendWindowMode expected;
    } cases[] = {
        {"oneMinute", TrendWindowMode::oneMinute},   {"fiveMinutes", TrendWindowMode::fiveMinutes},
        {"", TrendWindowMode::fiveMinutes},          {"OneMinute", TrendWindowMode::fiveMinutes},
        {"oneminute", TrendWindowMode::fiveMinutes}, {"tenMinutes", TrendWindowMode::fiveMinutes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const TrendWindowMode mode = parseTrendWindowMode(c.stored);
        EXPECT_EQ(mode, c.expected);
        TrendSectionSettings settings;
        settings.windowMode = mode;
        // The key holds the normalised name, never the stored text.
        EXPECT_EQ(TrendSectionComputationKey::make(1, settings, {}).trendWindowModeRawValue,
                  c.expected == TrendWindowMode::oneMinute ? "oneMinute" : "fiveMinutes");
    }
}

TEST(TrendScaleMaxima, OnlyPositiveReadingsCountAndEveryFlooredScaleIsAtLeastOne) {
    // Reported maxima of zero do not count, so the scale comes from the speeds seen. Targets count
    // as well as actual speeds, and the target of 1500 beats the actual 1300.
    TelemetrySample fanFromTarget = sampleAt(0);
    fanFromTarget.fanMaxRPM = {0, 0};
    fanFromTarget.fanActualRPM = {1200, 1300};
    fanFromTarget.fanTargetRPM = {1500};
    EXPECT_EQ(TrendSection::chartFanScaleMaxRPM({fanFromTarget}), 1500);

    TelemetrySample fanReported = fanFromTarget;
    fanReported.fanMaxRPM = {4900, 5800};
    // A reported maximum wins even when a faster speed was seen, and has no floor.
    fanReported.fanActualRPM = {6000};
    // One sample with a reported maximum is enough for the whole history: 5800 wins over the 6000
    // seen in that sample and the 1500 from the other.
    EXPECT_EQ(TrendSection::chartFanScaleMaxRPM({fanFromTarget, fanReported}), 5800);

    TelemetrySample noFans = sampleAt(0);
    EXPECT_EQ(TrendSection::chartFanScaleMaxRPM({noFans}), 1);
    EXPECT_EQ(TrendSection::chartFanScaleMaxRPM({}), 1);

    TelemetrySample slowGPU = sampleAt(0);
    slowGPU.gpuFreqMHz = 0.5;
    // A scale taken from readings is at least 1, so a clock of 0.5 gives 1, while 900 is used as
    // it is.
    EXPECT_EQ(TrendSection::chartGPUScaleMaxMHz({slowGPU}), 1);
    slowGPU.gpuFreqMHz = 900;
    EXPECT_EQ(TrendSection::chartGPUScaleMaxMHz({slowGPU}), 900);
    slowGPU.gpuMaxFreqMHz = 0.5;  // a tiny reported maximum still has no floor
    EXPECT_EQ(TrendSection::chartGPUScaleMaxMHz({slowGPU}), 0.5);

    TelemetrySample cpu = sampleAt(0);
    // A negative clock is not a reading, which leaves only the floor of 1.
    cpu.pFreqMHz = -20;
    cpu.pMaxFreqMHz = 4000;  // the reported maximum is not consulted
    EXPECT_EQ(TrendSection::chartCPUScaleMaxMHz({cpu}), 1);
    cpu.pFreqMHz = 3228;
    EXPECT_EQ(TrendSection::chartCPUScaleMaxMHz({cpu}), 3228);

    TelemetrySample power = sampleAt(0);
    // NaN must not get into the scale, since every position computed from it would be NaN too. It
    // is ignored and the floor of 1 remains.
    power.totalPowerW = std::nan("");
    EXPECT_EQ(TrendSection::chartTotalPowerScaleMaxW({power}), 1);
    power.totalPowerW = 37.26;
    EXPECT_EQ(TrendSection::chartTotalPowerScaleMaxW({power}), 37.26);
}

// Both ends of the range are inclusive, and the last sample before it is kept so that the line can
// enter from the left edge. For 15 to 25 that adds the sample at 10. For 10 to 20 the sample at 10
// is already inside, so 0 is the extra one. If the whole history is older than the range, its last
// sample still stays; if it is newer, nothing does.
TEST(TrendVisibleSamples, KeepTheRangeAndOneSampleBeforeIt) {
    const struct {
        std::vector<double> history;
        double lower;
        double upper;
        std::vector<double> expected;
    } cases[] = {
        {{0, 10, 20, 30}, 15, 25, {10, 20}},
        {{0, 10}, 20, 30, {10}},
        {{0, 10, 20, 30}, -5, 40, {0, 10, 20, 30}},
        {{0, 10, 20, 30}, 10, 20, {0, 10, 20}},
        {{10, 20}, 0, 5, {}},
        {{}, 0, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.history));
        EXPECT_EQ(timesOf(TrendSection::trendVisibleSamples(samplesAt(c.history), at(c.lower),
                                                            at(c.upper))),
                  c.expected);
    }
    // The index is that of the first sample at or after the date, so with two samples at 10 it is
    // the earlier one. When all samples are older, the result is the size of the history, which
    // must not be used to read an element.
    EXPECT_EQ(TrendSection::firstTrendSampleIndex(at(10), samplesAt({0, 10, 10, 20})), 1U);
    EXPECT_EQ(TrendSection::firstTrendSampleIndex(at(21), samplesAt({0, 10, 20})), 3U);
}

// Spans from the three sources are put in order of start and then joined. An end at 10 and a start
// at 10 become one span, while a gap of one second keeps them apart. A span inside another
// disappears, and the same span from two sources appears once.
TEST(TrendThrottleSpans, OverlappingAndTouchingSpansMergeInStartOrder) {
    const auto span = [](double start, double end) {
        return ClockWindowThrottleSpan{at(start), at(end)};
    };
    const struct {
        std::vector<ClockWindowThrottleSpan> gpu;
        std::vector<ClockWindowThrottleSpan> cpu;
        std::vector<ClockWindowThrottleSpan> controller;
        std::vector<ClockWindowThrottleSpan> expected;
    } cases[] = {
        {{span(0, 10)}, {span(10, 20)}, {}, {span(0, 20)}},
        {{span(0, 10)}, {}, {span(11, 20)}, {span(0, 10), span(11, 20)}},
        {{}, {span(5, 10)}, {span(0, 30)}, {span(0, 30)}},
        {{span(40, 50)}, {span(0, 5)}, {span(40, 50)}, {span(0, 5), span(40, 50)}},
        {{}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        GPUClockWindowAnalysis gpu;
        gpu.throttleSpans = c.gpu;
        CPUClockWindowAnalysis cpu;
        cpu.throttleSpans = c.cpu;
        EXPECT_EQ(TrendSection::mergedThrottleSpans(gpu, cpu, c.controller), c.expected);
    }
}

// Without samples the current time takes the place of the latest sample as the chart's upper
// bound. The seven series still exist and merely have no segments, so code that picks a series by
// position keeps working.
TEST(TrendSectionComputation, AnEmptyHistoryGivesUnitScalesAndAnEmptyChartAtTheCurrentTime) {
    const std::vector<TelemetrySample> samples;
    const std::vector<PreviewFanTrendPoint> preview;
    const std::vector<ThrottleWarningTrendPoint> throttle;
    const GPUClockWindowAnalysisConfig config;
    const TrendSectionComputationValue value =
        TrendSection::compute({samples, preview, throttle, config, {}, at(1000)});
    EXPECT_EQ(value.totalPowerScaleText, "1.0");
    EXPECT_EQ(value.fanScaleMaxRPM, 1);
    EXPECT_FALSE(value.latestSampleTimestamp);
    EXPECT_EQ(value.snapshot.viewportDomain.referenceUpperBound, at(1000));
    EXPECT_EQ(value.peakPerformanceAnalysis.domain, PeakPerformanceDomain::none);
    ASSERT_EQ(value.snapshot.series.size(), 7U);
    for (const auto& series : value.snapshot.series) {
        EXPECT_TRUE(series.segments.empty());
    }
}

TEST(TrendSectionComputation, PowerTextHasOneDecimalAndOneSampleLiesAfterTheAnalysisWindow) {
    TelemetrySample only = sampleAt(5000);
    only.totalPowerW = 37.26;
    only.pFreqMHz = 3000;
    const std::vector<TelemetrySample> samples{only};
    const std::vector<PreviewFanTrendPoint> preview;
    const std::vector<ThrottleWarningTrendPoint> throttle;
    GPUClockWindowAnalysisConfig config;
    // Readiness and a learned clock are supplied so that the missing judgement below is down to
    // the window and not to an unprepared configuration.
    config.cpuReadyForJudgment = true;
    config.learnedCPUHighQualifiedMHz = 3000;
    const TrendSectionComputationValue value =
        TrendSection::compute({samples, preview, throttle, config, {}, at(0)});
    EXPECT_EQ(value.totalPowerScaleText, "37.3");
    EXPECT_EQ(value.latestSampleTimestamp, at(5000));
    // The window ends one second before the given time and is as long as the mode: 5000 - 1 =
    // 4999, then 4999 - 300 = 4699. With one minute it starts at 4939.
    EXPECT_EQ(TrendSection::liveClockAnalysisWindow(at(5000), TrendWindowMode::fiveMinutes),
              (ClosedDateRange{at(4699), at(4999)}));
    EXPECT_EQ(TrendSection::liveClockAnalysisWindow(at(5000), TrendWindowMode::oneMinute),
              (ClosedDateRange{at(4939), at(4999)}));
    // The only sample is newer than the window's end, so nothing is judged.
    EXPECT_EQ(value.peakPerformanceAnalysis.cpu.visibleSampleCount, 0);
}

// Holds the inputs of the computation together with the memoizer under test. The key does not look
// into the three history vectors, so a change to them would show only through a new revision.
class TrendSectionMemoTest : public ::testing::Test {
  protected:
    // Runs only when the memoizer calls it, so the counter gives the number of misses.
    TrendSectionComputationValue computeNow(const TrendSectionSettings& settings, Date now) {
        ++computations;
        return TrendSection::compute({samples, preview, throttle, config, settings, now});
    }

    // The key takes the configuration as it is at the time of the call, so changing config between
    // two calls is enough to change the key. The result is a reference, and the tests read what
    // they need from it before evaluating again.
    const TrendSectionComputationValue& evaluate(std::uint64_t revision,
                                                 const TrendSectionSettings& settings, Date now) {
        return memo.value(TrendSectionComputationKey::make(revision, settings, config),
                          [&] { return computeNow(settings, now); });
    }

    std::vector<TelemetrySample> samples;
    std::vector<PreviewFanTrendPoint> preview;
    std::vector<ThrottleWarningTrendPoint> throttle;
    GPUClockWindowAnalysisConfig config;
    TrendSectionMemoizer memo;
    int computations = 0;
};

TEST_F(TrendSectionMemoTest, AnEqualKeyReusesTheValueEvenWhenTheClockMovedOn) {
    TrendSectionSettings settings;
    const Date first = evaluate(3, settings, at(100)).snapshot.viewportDomain.referenceUpperBound;
    const Date second = evaluate(3, settings, at(200)).snapshot.viewportDomain.referenceUpperBound;
    EXPECT_EQ(computations, 1);
    EXPECT_EQ(first, second);
    // The second call passed 200 but got the stored value, which still carries the time of the
    // first computation.
    EXPECT_EQ(second, at(100));
}

// Each settings object copies the one before and changes a single field, so every rise of the
// counter can be traced to that field. After the settings come the revision and the configuration.
TEST_F(TrendSectionMemoTest, EveryFieldOfTheKeyRecomputesWhenItChanges) {
    TrendSectionSettings base;
    evaluate(1, base, at(100));
    ASSERT_EQ(computations, 1);

    TrendSectionSettings gpuOff = base;
    gpuOff.series.gpu = false;
    // Switching the GPU off removes two of the seven series, its temperature and its clock.
    EXPECT_EQ(evaluate(1, gpuOff, at(100)).snapshot.series.size(), 5U);
    EXPECT_EQ(computations, 2);

    TrendSectionSettings oneMinute = gpuOff;
    oneMinute.windowMode = TrendWindowMode::oneMinute;
    EXPECT_EQ(evaluate(1, oneMinute, at(100)).snapshot.viewportDomain.visibleWindowSeconds, 60);
    EXPECT_EQ(computations, 3);

    TrendSectionSettings quiet = oneMinute;
    quiet.controlMode = ControlMode::quiet;
    // Quiet mode drops the fan preview line, which is drawn only in system mode, so five series
    // become four.
    EXPECT_EQ(evaluate(1, quiet, at(100)).snapshot.series.size(), 4U);
    EXPECT_EQ(computations, 4);

    evaluate(2, quiet, at(100));
    EXPECT_EQ(computations, 5);

    config.strictFloorRatio = 0.8;
    evaluate(2, quiet, at(100));
    EXPECT_EQ(computations, 6);

    // Repeating the last call with nothing changed must leave the counter at 6, which shows that
    // the new value was stored as well.
    evaluate(2, quiet, at(100));
    EXPECT_EQ(computations, 6);
}

}  // namespace
}  // namespace ordax
