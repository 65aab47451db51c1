/*
 * Checks the calculations behind a scrolling trend chart: axis labels and ticks, the mapping from
 * time to a fraction of the plot, dash phase, warning bands, point reduction, label placement and
 * the timing of the live edge. Dates are written as second offsets from one fixed minute through
 * at(), so expected values stay short and do not depend on the clock. The tests are independent of
 * each other and pass the current time in as an argument. Where a case table is used, SCOPED_TRACE
 * names the failing row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "policy/FixedViewportTrend.hpp"

namespace ordax {
namespace {

using namespace FixedViewportTrendAxisLabels;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A whole minute, counted from 2001-01-01 UTC like every label date.
const Date minute = dateFromReferenceSeconds(60.0 * 12'345'678);

Date at(double secondsAfterMinute) {
    return minute + Seconds(secondsAfterMinute);
}

TEST(AxisLabels, FloorToTheLabelStepBeforeFormatting) {
    std::vector<std::pair<Date, LabelFields>> calls;
    // The recorder keeps what text() hands over and returns a fixed string. This checks the
    // rounding and the choice of fields without depending on a locale or time zone.
    const DateLabelFormatter recorder = [&](Date date, LabelFields fields) {
        calls.emplace_back(date, fields);
        return std::string("label");
    };
    EXPECT_EQ(text(at(56.7), 60, recorder), "label");
    EXPECT_EQ(text(at(56.7), 300, recorder), "label");
    // Stops the test here if a call is missing, because the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u);
    // A one-minute window rounds 56.7 down to the second, 56. The five-minute window rounds down
    // to the minute, 0, and shows hours and minutes.
    EXPECT_EQ(calls[0].first, at(56));
    EXPECT_EQ(calls[0].second, LabelFields::minuteSecond);
    EXPECT_EQ(calls[1].first, at(0));
    EXPECT_EQ(calls[1].second, LabelFields::hourMinute);

    EXPECT_EQ(liveTimestampDisplayDate(at(56.7), 60), at(56));
    EXPECT_EQ(liveTimestampDisplayDate(at(56.7), 300), at(0));
    // A window of exactly 60 seconds still refreshes each second, and anything longer refreshes
    // once a minute, in step with the label's precision.
    EXPECT_EQ(liveTimestampRefreshInterval(60), 1);
    EXPECT_EQ(liveTimestampRefreshInterval(60.5), 60);
}

TEST(AxisLabels, DefaultFormatterShowsTheNamedFieldsWithoutDayPeriod) {
    // 7 minutes and 56.7 seconds must show as 56, not be rounded up to 57.
    const std::string secondsLabel = text(at(7 * 60 + 56.7), 60);
    ASSERT_EQ(secondsLabel.size(), 5u);
    EXPECT_EQ(secondsLabel.substr(2), ":56");
    const std::string minutesLabel = text(at(7 * 60 + 56.7), 300);
    ASSERT_EQ(minutesLabel.size(), 5u);  // "HH:MM": no AM/PM marker
    EXPECT_EQ(minutesLabel[2], ':');
    // The minutes of both labels are compared with each other and no hour is expected, so the test
    // holds in any time zone the formatter may use.
    EXPECT_EQ(minutesLabel.substr(3), secondsLabel.substr(0, 2));
}

// The bounds and expected ticks are offsets in seconds from the fixed minute, and the stride is in
// seconds.
struct TickCase {
    const char* name;
    double lower, upper;
    std::int64_t stride;
    std::vector<double> expected;
};

TEST(AxisLabels, ReferenceTicksAreStrideMultiplesThenTheUpperBound) {
    // From 7 to 50 with a stride of 15 the multiples are 15, 30 and 45, and the bound 50 follows.
    // A bound that is itself a multiple must not appear twice, as with 60 or the single instant
    // 30. A stride of 0 leaves just the upper bound.
    const TickCase cases[] = {
        {"upper bound is a tick", 7, 60, 15, {15, 30, 45, 60}},
        {"upper bound appended", 7, 50, 15, {15, 30, 45, 50}},
        {"lower bound on a tick", 0, 20, 15, {0, 15, 20}},
        {"no multiple inside", 16, 20, 15, {20}},
        {"single instant", 30, 30, 15, {30}},
        {"five-minute window", -250, 50, 60, {-240, -180, -120, -60, 0, 50}},
        {"stride of nothing", 7, 50, 0, {50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Date> expected;
        for (const double offset : c.expected) {
            expected.push_back(at(offset));
        }
        EXPECT_EQ(referenceTickDates({at(c.lower), at(c.upper)}, c.stride), expected);
    }
}

TEST(ViewportDomain, BoundsAndFractions) {
    // The display runs 2 seconds behind, so the window ends at 98, starts 60 seconds earlier at
    // 38, and rendering begins 5 seconds before that at 33.
    const auto domain = FixedViewportTrendViewportDomain::make(at(100), 60, 5, 2);
    EXPECT_EQ(domain.visibleUpperBound, at(98));
    EXPECT_EQ(domain.visibleLowerBound, at(38));
    EXPECT_EQ(domain.renderLowerBound, at(33));
    EXPECT_EQ(domain.xFraction(domain.visibleLowerBound), 0);
    EXPECT_EQ(domain.xFraction(domain.visibleUpperBound), 1);
    // (8 - 38) / 60 = -0.5. Points left of the window need such negative fractions to be drawn at
    // their true distance from the edge.
    EXPECT_DOUBLE_EQ(domain.xFraction(at(8)), -0.5);  // not clamped
    EXPECT_EQ(domain.visibleDisplayUpperBound(at(10)), at(8));

    // Negative lengths count as 0, including the delay, so the bounds collapse onto 100. Fractions
    // of the empty window are 0 on both sides rather than the result of a division by zero.
    const auto negative = FixedViewportTrendViewportDomain::make(at(100), -60, -5, -2);
    EXPECT_EQ(negative.visibleWindowSeconds, 0);
    EXPECT_EQ(negative.renderLowerBound, at(100));
    EXPECT_EQ(negative.xFraction(at(50)), 0);
    EXPECT_EQ(negative.xFraction(at(150)), 0);
}

TEST(DashPhase, PinnedToAbsoluteTime) {
    const auto domain = FixedViewportTrendViewportDomain::make(at(60), 60, 0, 0);
    // 600 px over 60 s is 10 px/s; a 15 px period lasts 1.5 s.
    const float phase = FixedViewportTrendDashPhase::anchorPixels(0.25f, domain, 600, 15);
    EXPECT_GE(phase, 0);
    EXPECT_LT(phase, 15);

    const auto onePeriodLater = FixedViewportTrendViewportDomain::make(at(61.5), 60, 0, 0);
    // The window moved by 1.5 seconds, which is 15 px or one whole period, so the phase repeats.
    // Without this the dashes would crawl along the line as the chart scrolls.
    EXPECT_NEAR(FixedViewportTrendDashPhase::anchorPixels(0.25f, onePeriodLater, 600, 15), phase,
                1e-3);
    // Half a period later in time the pattern is half a period further on.
    const auto halfPeriodLater = FixedViewportTrendViewportDomain::make(at(60.75), 60, 0, 0);
    // The difference of two phases may be negative after a wrap. Adding a period before fmod
    // brings it back into the range from 0 to 15.
    EXPECT_NEAR(
        std::fmod(
            FixedViewportTrendDashPhase::anchorPixels(0.25f, halfPeriodLater, 600, 15) - phase + 15,
            15),
        7.5, 1e-3);

    // Without a width, a period or a window there is no scale to measure by, and the phase is 0
    // instead of NaN or infinity.
    EXPECT_EQ(FixedViewportTrendDashPhase::anchorPixels(0.25f, domain, 0, 15), 0);
    EXPECT_EQ(FixedViewportTrendDashPhase::anchorPixels(0.25f, domain, 600, 0), 0);
    const auto noWindow = FixedViewportTrendViewportDomain::make(at(60), 0, 0, 0);
    EXPECT_EQ(FixedViewportTrendDashPhase::anchorPixels(0.25f, noWindow, 600, 15), 0);
}

TEST(DashPhase, NegativeRemainderWrapsIntoThePeriod) {
    // A domain before 2001 gives negative absolute seconds.
    const auto domain =
        FixedViewportTrendViewportDomain::make(dateFromReferenceSeconds(-100.25), 60, 0, 0);
    // The fraction 0 is the window's start, -100.25 - 60 = -160.25 seconds. A remainder takes the
    // sign of the dividend in C++, so it has to be wrapped to stay within one period.
    const float phase = FixedViewportTrendDashPhase::anchorPixels(0, domain, 600, 15);
    // -160.25 s in periods of 1.5 s leaves -1.25 s, wrapped to 0.25 s: 2.5 px.
    EXPECT_NEAR(phase, 2.5, 1e-3);
}

// Another test source in this namespace has a BandCase of its own. The unnamed namespace keeps the
// two types apart, so it must stay around them.
struct BandCase {
    const char* name;
    std::vector<std::pair<double, bool>> points;
    double lower, upper;
    std::vector<std::pair<double, double>> expected;
};

TEST(ThrottleWarningBands, RunsReachHalfwayToTheirNeighbours) {
    // A band changes halfway between a warning point and a neighbour without one: warnings at 1
    // and 2 between 0 and 3 give 0.5 to 2.5. A run with no neighbour on one side extends to the
    // window's bound, and bands are cut to the window, so midpoints 2 and 8 become 3 and 6.
    const BandCase cases[] = {
        {"one run inside", {{0, false}, {1, true}, {2, true}, {3, false}}, 0, 10, {{0.5, 2.5}}},
        {"run at both ends", {{2, true}, {3, false}, {4, true}}, 0, 10, {{0, 2.5}, {3.5, 10}}},
        {"two runs",
         {{0, true}, {1, false}, {2, false}, {3, true}, {4, false}},
         0,
         10,
         {{0, 0.5}, {2.5, 3.5}}},
        {"cut to the window", {{0, false}, {4, true}, {12, false}}, 3, 6, {{3, 6}}},
        {"run wholly before the window",
         {{0, false}, {1, true}, {2, false}, {9, false}},
         5,
         10,
         {}},
        {"no warnings", {{0, false}, {1, false}}, 0, 10, {}},
        {"no points", {}, 0, 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ThrottleWarningTrendPoint> points;
        for (const auto& [offset, warning] : c.points) {
            points.push_back({at(offset), warning});
        }
        std::vector<ClockWindowThrottleSpan> expected;
        for (const auto& [start, end] : c.expected) {
            expected.push_back({at(start), at(end)});
        }
        EXPECT_EQ(ThrottleWarningBandBuilder::spans(points, {at(c.lower), at(c.upper)}), expected);
    }
}

// Uses the index as x, so a point's position in the input can be read off its x in the result.
std::vector<TrendPlotPoint> line(std::vector<float> ys) {
    std::vector<TrendPlotPoint> points;
    for (std::size_t i = 0; i < ys.size(); ++i) {
        points.push_back({static_cast<float>(i), ys[i]});
    }
    return points;
}

TEST(PointReducer, ShortInputsComeBackUnchanged) {
    const auto ten = line({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Ten points for 5 buckets is just two points a bucket, so there is nothing to gain. A count
    // of 0 or less also leaves the line as it is.
    EXPECT_EQ(FixedViewportTrendPointReducer::reduce(ten, 5), ten);
    EXPECT_EQ(FixedViewportTrendPointReducer::reduce(ten, 0), ten);
    EXPECT_EQ(FixedViewportTrendPointReducer::reduce(ten, -3), ten);
    // Doubling this bucket count would overflow a 64-bit integer, so the length check must not
    // rely on such a product.
    EXPECT_EQ(FixedViewportTrendPointReducer::reduce(ten, std::numeric_limits<std::int64_t>::max()),
              ten);
    const auto two = line({4, 2});
    EXPECT_EQ(FixedViewportTrendPointReducer::reduce(two, 1), two);
}

TEST(PointReducer, KeepsEveryBucketsExtremesInOrder) {
    // Interior x from 1 to 8 over a span of 9: buckets [1..4] and [5..8].
    const auto points = line({5, 3, 9, 1, 4, 6, 0, 8, 7, 2});
    const auto reduced = FixedViewportTrendPointReducer::reduce(points, 2);
    // Each bucket gives its lowest and highest point in order of x, not lowest first: the first
    // bucket has its maximum 9 at 2 and its minimum 1 at 3, the second its minimum at 6 and its
    // maximum at 7. The first and last points are kept as well, which makes at most 2 × 2 + 2 = 6.
    const std::vector<TrendPlotPoint> expected{{0, 5}, {2, 9}, {3, 1}, {6, 0}, {7, 8}, {9, 2}};
    EXPECT_EQ(reduced, expected);
    EXPECT_LE(reduced.size(), 6u);
}

TEST(PointReducer, FlatBucketsAndRepeatsCollapse) {
    // Each flat bucket gives one point; the interior points equal to the last
    // point must not leave it doubled at the end.
    const std::vector<TrendPlotPoint> points{{0, 1}, {1, 2}, {2, 2}, {4, 3},
                                             {5, 3}, {9, 4}, {9, 4}, {9, 4}};
    const auto reduced = FixedViewportTrendPointReducer::reduce(points, 3);
    // Of (1, 2) and (2, 2) the earlier one stands for the flat bucket, and likewise (4, 3) for the
    // next.
    const std::vector<TrendPlotPoint> expected{{0, 1}, {1, 2}, {4, 3}, {9, 4}};
    EXPECT_EQ(reduced, expected);
}

TEST(PointReducer, LongLinesStayWithinTheBound) {
    std::vector<float> ys;
    for (int i = 0; i < 5000; ++i) {
        // One point rises 400 above a wave of ±50. It is the maximum of its bucket wherever the
        // bucket borders fall, so reduction must keep it.
        ys.push_back(static_cast<float>(std::sin(i * 0.37) * 50 + (i == 2345 ? 400 : 0)));
    }
    const auto points = line(ys);
    const auto reduced = FixedViewportTrendPointReducer::reduce(points, 180);
    // Two extremes for each of 180 buckets plus both end points: 362 of the 5000 points at most.
    EXPECT_LE(reduced.size(), 2u * 180 + 2);
    EXPECT_EQ(reduced.front(), points.front());
    EXPECT_EQ(reduced.back(), points.back());
    const bool keepsSpike =
        std::find(reduced.begin(), reduced.end(), points[2345]) != reduced.end();
    EXPECT_TRUE(keepsSpike);
    for (std::size_t i = 1; i < reduced.size(); ++i) {
        // Strictly rising x shows that the points are in order and that none was emitted twice,
        // for example where a bucket's extreme is also an end point.
        EXPECT_LT(reduced[i - 1].x, reduced[i].x);
    }
}

struct PlacementCase {
    const char* name;
    double anchoredX, rawX, shift;
    ViewRect live;
    double window;
    std::optional<double> fade;
    bool usesRaw;
    double baseX;
    double opacity;
    bool hidden;
};

TEST(ScrollingLabelPlacement, RawPositionFadingAndHiding) {
    // The plot spans x from 10 to 410 and the labels are 40 wide. A raw centre of 29 is 19 from
    // the left edge, less than half a width, so the raw position is used.
    const ViewRect plot{10, 0, 400, 200};
    // Lies beyond the plot, so it cannot hide a label and the rows using it test the other rules
    // alone.
    const ViewRect farLive{600, 0, 40, 20};
    const PlacementCase cases[] = {
        {"anchored, visible", 200, 205, 0, farLive, 60, std::nullopt, false, 200, 1, false},
        {"raw centre within half a width of the left edge", 200, 29, 0, farLive, 60, std::nullopt,
         true, 29, 1, false},
        {"shifted wholly left of the plot", 30, 40, 45, farLive, 60, std::nullopt, false, 30, 1,
         true},
        {"right of the plot", 500, 500, 0, farLive, 60, std::nullopt, false, 500, 1, true},
        {"retired", 200, 205, 0, farLive, 60, 1.0, false, 200, 0, true},
        {"half retired", 200, 205, 0, farLive, 60, 0.5, false, 200, 0.5, false},
        {"fade not a number", 200, 205, 0, farLive, 60, nan, false, 200, 0, true},
        // The label spans [180, 220]; the live label starts 5 points right of it.
        {"within the one-minute pad",
         200,
         205,
         0,
         {225, 0, 40, 20},
         60,
         std::nullopt,
         false,
         200,
         1,
         true},
        {"beyond the five-minute pad",
         200,
         205,
         0,
         {225, 0, 40, 20},
         300,
         std::nullopt,
         false,
         200,
         1,
         false},
        {"window not a number pads as one minute",
         200,
         205,
         0,
         {225, 0, 40, 20},
         nan,
         std::nullopt,
         false,
         200,
         1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto placement = FixedViewportXAxisLabelLayout::scrollingLabelPlacement(
            c.anchoredX, c.rawX, 40, c.shift, plot, 999, c.live, c.window, c.fade);
        EXPECT_EQ(placement.usesRawPosition, c.usesRaw);
        EXPECT_EQ(placement.baseX, c.baseX);
        // The shift moves the label left. With a centre of 30 and a shift of 45 it spans -35 to 5,
        // which ends before the plot begins at 10, so it is hidden.
        EXPECT_EQ(placement.shiftedMinX, c.baseX - c.shift - 20);
        EXPECT_EQ(placement.shiftedMaxX, c.baseX - c.shift + 20);
        EXPECT_EQ(placement.opacity, c.opacity);
        EXPECT_EQ(placement.isHidden, c.hidden);
    }
}

TEST(Cadence, LiveEdgeLeadsTheNewestSample) {
    using namespace FixedViewportTrendCadence;
    // The edge follows the current time, but no further than 0.5 seconds past the newest sample:
    // 10.1 is kept and 11 is cut to 10.5. With no sample the fallback date of 8 is used, and an
    // earlier current time does not pull the edge back.
    EXPECT_EQ(liveDisplayUpperBound(at(10), at(8), at(10.1), 0.25, 0.5), at(10.1));
    EXPECT_EQ(liveDisplayUpperBound(at(10), at(8), at(11), 0.25, 0.5), at(10.5));
    EXPECT_EQ(liveDisplayUpperBound(std::nullopt, at(8), at(7), 0.25, 0.5), at(8));
    // Animation runs while the edge can still move. At 10.5 the limit is reached, and further
    // frames would draw the same picture.
    EXPECT_TRUE(shouldAnimateLiveEdge(at(10), at(8), at(10.4), 0.25, 0.5));
    EXPECT_FALSE(shouldAnimateLiveEdge(at(10), at(8), at(10.5), 0.25, 0.5));
}

TEST(Cadence, SmoothedIntervalIsTheMedianOfRecentGaps) {
    using namespace FixedViewportTrendCadence;
    // The offsets that form kept gaps are multiples of a quarter second, which binary fractions
    // hold exactly, so the intervals can be compared for equality.
    const std::vector<Date> stamps{at(0), at(0.25), at(0.25), at(0.5), at(1.5), at(1.75), at(1.7)};
    // Gaps 0.25, 0 (dropped), 0.25, 1.0, 0.25, -0.05 (dropped).
    EXPECT_EQ(smoothedInterval(stamps, 10), 0.25);
    // The unusable gaps are dropped before the last two are taken. That leaves 1.0 and 0.25, and
    // for an even count the median is their mean, 0.625.
    EXPECT_EQ(smoothedInterval(stamps, 2), (1.0 + 0.25) / 2);
    EXPECT_EQ(smoothedInterval(stamps, 0), 0.25);
    EXPECT_FALSE(smoothedInterval({at(0)}, 4).has_value());
    // A gap of half a millisecond is too short to count as an interval, so no value comes back.
    EXPECT_FALSE(smoothedInterval({at(0), at(0.0005)}, 4).has_value());

    // Too few sample gaps: the preview's gaps decide, then the fallback.
    EXPECT_EQ(smoothedRevealDurationSeconds({at(0), at(0.5)}, {at(0), at(0.25)}, 0.1, 8), 0.5);
    EXPECT_EQ(smoothedRevealDurationSeconds({at(0)}, {at(0), at(0.25)}, 0.1, 8), 0.25);
    EXPECT_EQ(smoothedRevealDurationSeconds({}, {}, 0.25, 8), 0.25);
}

TEST(Cadence, TrailingRevealSpan) {
    using namespace FixedViewportTrendCadence;
    // A reveal of 6 seconds in a 60-second window covers the last 6 / 60 = 0.1 of the plot, so the
    // span starts at 0.9.
    EXPECT_EQ(liveTrailingRevealSpan(PlotFractionRange{0.5f, 1.0f}, 60, 6, 0.01f),
              (PlotFractionRange{0.9f, 1.0f}));
    // The range begins inside that last tenth, so its own start is kept, and its end is cut to the
    // plot's edge at 1.
    EXPECT_EQ(liveTrailingRevealSpan(PlotFractionRange{0.95f, 1.2f}, 60, 6, 0.01f),
              (PlotFractionRange{0.95f, 1.0f}));
    // A range that stops at 0.9 does not reach the live edge, so there is nothing to reveal. A
    // missing range, an empty window or a reveal of zero length gives no span either.
    EXPECT_FALSE(liveTrailingRevealSpan(PlotFractionRange{0.5f, 0.9f}, 60, 6, 0.01f));
    EXPECT_FALSE(liveTrailingRevealSpan(std::nullopt, 60, 6, 0.01f));
    EXPECT_FALSE(liveTrailingRevealSpan(PlotFractionRange{0.5f, 1.0f}, 0, 6, 0.01f));
    EXPECT_FALSE(liveTrailingRevealSpan(PlotFractionRange{0.5f, 1.0f}, 60, 0, 0.01f));
}

}  // namespace
}  // namespace ordax
