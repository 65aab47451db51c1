/*
 * Checks how samples, fan preview points, throttle warnings and clock analyses become one snapshot
 * of lines, bands and axis ticks. A test fills the fixture's members first and then calls build,
 * which passes them on with fixed scales, so expected positions can be worked out by hand. The
 * visible window ends one second before the reference time R; x runs from 0 to 1 across it and
 * goes outside that range in the margins. On the y axis 0 is the top, at level 105, and 1 is the
 * bottom, at level 0.
 */
#include "app/dashboard/TrendSnapshotBuilder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ordax {
namespace {

Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

// Noon of a day, in reference seconds (2001-01-01 00:00:00 UTC is 0).
constexpr double kNoon = 86400.0 * 9000 + 43200.0;

// The scales in build are constants and do not follow the samples, so a reading can lie above its
// scale and test the cap. The members start empty for each test.
class TrendSnapshotBuilderTest : public ::testing::Test {
  protected:
    FixedViewportTrendSnapshot build(const TrendSectionSettings& settings, Date reference) {
        return TrendSnapshotBuilder::fixedViewportTrendSnapshot({
            .samples = samples,
            .previewPoints = preview,
            .throttleHistory = throttle,
            .referenceUpperBound = reference,
            .fanScaleMaxRPM = 6000,
            .gpuScaleMaxMHz = 1400,
            .cpuScaleMaxMHz = 3200,
            .totalPowerScaleMaxW = 40,
            .gpuClockAnalysis = gpu,
            .cpuClockAnalysis = cpu,
            .settings = settings,
        });
    }

    // The readings that cannot be chosen are positive and within their scales, so the other lines
    // get a point too: fans 3000 of 6000, CPU clock 1600 of 3200, power 10 of 40. Samples are
    // appended as given, so callers add them in time order.
    void addSample(double seconds, double gpuTempC, double gpuFreqMHz = 700) {
        TelemetrySample sample;
        sample.timestamp = at(seconds);
        sample.gpuTempC = gpuTempC;
        sample.gpuFreqMHz = gpuFreqMHz;
        sample.cpuTempC = 50;
        sample.pFreqMHz = 1600;
        sample.fanActualRPM = {3000, 3000};
        sample.totalPowerW = 10;
        samples.push_back(sample);
    }

    std::vector<TelemetrySample> samples;
    std::vector<PreviewFanTrendPoint> preview;
    std::vector<ThrottleWarningTrendPoint> throttle;
    GPUClockWindowAnalysis gpu;
    CPUClockWindowAnalysis cpu;
};

// The order of the colours is the order of the series, and the tests below rely on it when they
// pick series by index: 0 is the GPU temperature, 1 its clock, 4 the fan and, in system mode, 5
// the preview. Hiding the fan hides its preview too. The history is empty here, so the series
// exist even without data.
TEST_F(TrendSnapshotBuilderTest, SeriesFollowTheTogglesAndThePreviewOnlyInSystemMode) {
    const struct {
        TrendSeriesVisibility shown;
        ControlMode mode;
        std::vector<TrendColor> colors;
    } cases[] = {
        {{},
         ControlMode::systemAuto,
         {TrendPalette::red, TrendPalette::green, TrendPalette::purple, TrendPalette::blue,
          TrendPalette::cyan, TrendPalette::cyan.withAlpha(0.6F), TrendPalette::orange}},
        {{},
         ControlMode::quietHybrid,
         {TrendPalette::red, TrendPalette::green, TrendPalette::purple, TrendPalette::blue,
          TrendPalette::cyan, TrendPalette::orange}},
        {{.gpu = true, .cpu = true, .fan = false, .power = true},
         ControlMode::systemAuto,
         {TrendPalette::red, TrendPalette::green, TrendPalette::purple, TrendPalette::blue,
          TrendPalette::orange}},
        {{.gpu = false, .cpu = false, .fan = false, .power = false}, ControlMode::systemAuto, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.mode));
        const FixedViewportTrendSnapshot snapshot =
            build({TrendWindowMode::fiveMinutes, c.shown, c.mode}, at(kNoon));
        std::vector<TrendColor> colors;
        for (const auto& series : snapshot.series) {
            colors.push_back(series.color);
            EXPECT_EQ(series.lineWidthPixels, 2.0F);
            // Only the preview, the fan colour at 0.6 alpha, is dashed.
            EXPECT_EQ(series.dashPatternPixels.has_value(),
                      series.color == TrendPalette::cyan.withAlpha(0.6F));
        }
        EXPECT_EQ(colors, c.colors);
    }
}

TEST_F(TrendSnapshotBuilderTest, LevelsMapOntoTheSharedScaleFromTheTop) {
    addSample(kNoon - 30, 110, 1400);
    addSample(kNoon - 20, 52.5, 2000);
    const FixedViewportTrendSnapshot snapshot =
        build({TrendWindowMode::oneMinute, {}, ControlMode::quiet}, at(kNoon));
    // Using at(0) makes a missing segment fail the test with an exception, where [0] would be
    // undefined behaviour.
    const auto& gpuTemp = snapshot.series[0].segments.at(0);
    ASSERT_EQ(gpuTemp.size(), 2U);
    EXPECT_FLOAT_EQ(gpuTemp[0].y, 0.0F);  // capped at 105
    EXPECT_FLOAT_EQ(gpuTemp[1].y, 0.5F);
    // Visible window: a sample 30 s before R sits at 31/60.
    EXPECT_FLOAT_EQ(gpuTemp[0].x, 31.0F / 60.0F);
    // Clocks are drawn as a percentage of their scale: 1400 of 1400 is level 100, just below the
    // top. 2000 of 1400 would be about 143 and is capped at 105.
    const auto& gpuClock = snapshot.series[1].segments.at(0);
    EXPECT_NEAR(gpuClock[0].y, 1 - 100.0 / 105.0, 1e-6);  // at the scale: level 100
    EXPECT_FLOAT_EQ(gpuClock[1].y, 0.0F);                 // above 105 % is capped
}

// With a one-minute window the visible range starts at R - 61 and the render range at R - 62. The
// sample at R - 70 therefore lies at (-70 + 61) / 60 = -9/60. The reading of 0 only leaves out its
// own point; the points on either side remain in one segment.
TEST_F(TrendSnapshotBuilderTest, RenderRangeKeepsMarginsAndSkipsNonPositiveReadings) {
    addSample(kNoon - 80, 39);    // two before the render range: dropped
    addSample(kNoon - 70, 40);    // the one before the render range: kept
    addSample(kNoon - 61.5, 41);  // left margin, x < 0
    addSample(kNoon - 30, 0);     // no GPU temperature: no point
    addSample(kNoon, 43);         // the live edge, right margin
    // Index 2 is the sample at R - 61.5. Four samples are kept for rendering, so the fan line has
    // three points left.
    samples[2].fanActualRPM.clear();
    const FixedViewportTrendSnapshot snapshot =
        build({TrendWindowMode::oneMinute, {}, ControlMode::quiet}, at(kNoon));
    const auto& gpuTemp = snapshot.series[0].segments.at(0);
    ASSERT_EQ(gpuTemp.size(), 3U);
    EXPECT_NEAR(gpuTemp[0].x, -9.0 / 60, 1e-6);
    EXPECT_NEAR(gpuTemp[1].x, -0.5 / 60, 1e-6);
    EXPECT_NEAR(gpuTemp[2].x, 61.0 / 60, 1e-6);
    // The fan line loses the sample without fan readings.
    EXPECT_EQ(snapshot.series[4].segments.at(0).size(), 3U);
}

// A line needs two points, so a single sample gives no segment at all and not a segment of one
// point.
TEST_F(TrendSnapshotBuilderTest, OneRenderSampleGivesEverySeriesNoSegment) {
    addSample(kNoon, 50);
    for (const auto& series :
         build({TrendWindowMode::fiveMinutes, {}, ControlMode::systemAuto}, at(kNoon)).series) {
        EXPECT_TRUE(series.segments.empty());
    }
}

// Unlike a sample reading of 0, a preview speed of 0 is a real point and lies on the bottom line.
// A fan scale of 0 gives no segments, as there is nothing to divide the speeds by.
TEST_F(TrendSnapshotBuilderTest, PreviewPointsOfNoSpeedLieOnTheBottomLine) {
    preview = {{at(kNoon - 400), 3000}, {at(kNoon - 10), 0}, {at(kNoon - 5), 6000}};
    const FixedViewportTrendViewportDomain domain =
        FixedViewportTrendViewportDomain::make(at(kNoon), 300, 1, 1);
    // Leaves out the point at R - 400 by hand, because this function is given points that are
    // already limited to the render range.
    std::vector<PreviewFanTrendPoint> kept(preview.begin() + 1, preview.end());
    const auto segments = TrendSnapshotBuilder::fixedViewportTrendPreviewSegments(
        kept, domain, 6000, TrendWindowMode::fiveMinutes);
    ASSERT_EQ(segments.size(), 1U);
    ASSERT_EQ(segments[0].size(), 2U);
    EXPECT_FLOAT_EQ(segments[0][0].y, 1.0F);
    EXPECT_NEAR(segments[0][1].y, 1 - 100.0 / 105.0, 1e-6);
    EXPECT_TRUE(TrendSnapshotBuilder::fixedViewportTrendPreviewSegments(
                    kept, domain, 0, TrendWindowMode::fiveMinutes)
                    .empty());

    // The builder keeps only the render range, so the old point does not count.
    const FixedViewportTrendSnapshot snapshot =
        build({TrendWindowMode::fiveMinutes, {}, ControlMode::systemAuto}, at(kNoon));
    // The equality also shows that preview points, unlike samples, do not keep an extra one from
    // before the range.
    EXPECT_EQ(snapshot.series[5].segments, segments);
}

// Fractions are measured from 939, the start of the visible range: (900 - 939) / 60 = -39/60 and
// (1000 - 939) / 60 = 61/60. A band wholly to the left is kept as well.
TEST_F(TrendSnapshotBuilderTest, BandsAreNotClippedAndSpansOfNoWidthVanish) {
    const FixedViewportTrendViewportDomain domain =
        FixedViewportTrendViewportDomain::make(at(1000), 60, 1, 1);  // visible [939, 999]
    const auto bands = TrendSnapshotBuilder::fixedViewportThrottleBands(
        {{at(900), at(930)}, {at(950), at(950)}, {at(969), at(1000)}}, domain, TrendPalette::red);
    ASSERT_EQ(bands.size(), 2U);
    EXPECT_NEAR(bands[0].startXFraction, -39.0 / 60, 1e-6);
    EXPECT_NEAR(bands[0].endXFraction, -9.0 / 60, 1e-6);
    EXPECT_NEAR(bands[1].startXFraction, 0.5, 1e-6);
    EXPECT_NEAR(bands[1].endXFraction, 61.0 / 60, 1e-6);
}

TEST_F(TrendSnapshotBuilderTest, WarningsAndAnalysisSpansBecomeOneTintedBand) {
    // A warning span runs between the midpoints to its neighbouring entries, here from R - 35 to R
    // - 25. The GPU span starts at R - 25, so the two merge into R - 35 to R - 15, which is 26/60
    // to 46/60 of the window.
    throttle = {{at(kNoon - 40), false}, {at(kNoon - 30), true}, {at(kNoon - 20), false}};
    // The controller's warning reaches; the GPU span touches it.
    gpu.throttleSpans = {{at(kNoon - 25), at(kNoon - 15)}};
    const FixedViewportTrendSnapshot snapshot =
        build({TrendWindowMode::oneMinute, {}, ControlMode::quiet}, at(kNoon));
    ASSERT_EQ(snapshot.throttleBands.size(), 1U);
    EXPECT_NEAR(snapshot.throttleBands[0].startXFraction, 26.0 / 60, 1e-6);
    EXPECT_NEAR(snapshot.throttleBands[0].endXFraction, 46.0 / 60, 1e-6);
    EXPECT_EQ(snapshot.throttleBands[0].color, TrendPalette::red.withAlpha(0.12F));
}

TEST_F(TrendSnapshotBuilderTest, TicksStopShortOfTheUpperBoundWithFractionsAcrossTheWindow) {
    // Visible range 12:00:03.5 to 12:01:03.5.
    const FixedViewportTrendSnapshot snapshot =
        build({TrendWindowMode::oneMinute, {}, ControlMode::quiet}, at(kNoon + 64.5));
    ASSERT_EQ(snapshot.xAxisTicks.size(), 4U);
    // One-minute ticks fall on multiples of 15 seconds. The first is at (15 - 3.5) / 60 of the
    // window; the mark at 0 seconds is before the visible range.
    const double expected[] = {15, 30, 45, 60};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(snapshot.xAxisTicks[i].date, at(kNoon + expected[i]));
        EXPECT_NEAR(snapshot.xAxisTicks[i].xFraction, (expected[i] - 3.5) / 60, 1e-9);
    }
    // The first two characters are left out of the comparison, so the test does not depend on
    // them.
    EXPECT_EQ(snapshot.xAxisTicks[0].text.substr(2), ":15");
    EXPECT_EQ(snapshot.liveRevealDurationSeconds, 1.0);
    // The render range starts one second before the visible one: 64.5 - 62 = 2.5.
    EXPECT_EQ(snapshot.viewportDomain.renderLowerBound, at(kNoon + 2.5));
}

}  // namespace
}  // namespace ordax
