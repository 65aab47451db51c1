/*
 * Checks the vertices, joins and dashes that make up the trend plot. Points go in as fractions of
 * the plot, while line widths and dash lengths are in pixels, so most expected values are
 * converted with the plot size used in that test. In positionAndShift the first two values are the
 * position and the third tells whether the vertex scrolls with the data (1) or stays put (0). The
 * tests share no state, so each builds its own line, ticks or bands.
 */
#include "app/dashboard/TrendGeometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ordax {
namespace {

using namespace TrendGeometry;

constexpr TrendColor kWhite{1, 1, 1, 1};

// Works in the unit of its arguments. A distance between fractions becomes pixels by one factor
// only when the plot is square, as in the 100 by 100 join check.
float distance(TrendPlotPoint a, TrendPlotPoint b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

TEST(TrendSeriesGeometry, AStraightLineIsOneQuadAroundItsCentre) {
    const auto vertices = buildSeriesVertices({{{0, 0.5F}, {1, 0.5F}}}, kWhite, {0, 0, 100, 50}, 2,
                                              std::nullopt, nullptr);
    ASSERT_EQ(vertices.size(), 6U);
    for (const TrendVertex& v : vertices) {
        // Half of the 2-pixel width is 1 pixel, which is 1/50 = 0.02 of the plot's height.
        EXPECT_NEAR(std::fabs(v.positionAndShift[1] - 0.5F), 0.02F, 1e-6);
        EXPECT_EQ(v.positionAndShift[2], 1);  // scrolls with the data
        EXPECT_EQ(v.positionAndShift[3], 0);
    }
    // right, left, left, right, left, right
    EXPECT_FLOAT_EQ(vertices[0].positionAndShift[1], 0.48F);
    // For a line running towards larger x, the left side is the one with the larger y: 0.5 + 1/50.
    EXPECT_FLOAT_EQ(vertices[1].positionAndShift[1], 0.52F);
}

// Input with nothing to stroke must give an empty list, not an error or a partial quad. The two
// "identical" points differ by about 0.00001 pixels on the 100-pixel width, which still counts as
// the same point, and a single point has no direction to build a quad around.
TEST(TrendSeriesGeometry, NothingIsDrawnWithoutRoomWidthOrDistinctPoints) {
    const std::vector<std::vector<TrendPlotPoint>> line{{{0, 0.5F}, {1, 0.5F}}};
    const struct {
        const char* what;
        std::vector<std::vector<TrendPlotPoint>> segments;
        ViewRect plot;
        float width;
    } cases[] = {
        {"zero-height plot", line, {0, 0, 100, 0}, 2},
        {"zero-width plot", line, {0, 0, 0, 50}, 2},
        {"zero line width", line, {0, 0, 100, 50}, 0},
        {"two identical points", {{{0.5F, 0.5F}, {0.5F + 1e-7F, 0.5F}}}, {0, 0, 100, 50}, 2},
        // The middle step is no duplicate but only 0.00005 points long on a
        // 10-point-high plot: the whole piece goes.
        {"one step too short",
         {{{0, 0.5F}, {0.5F, 0.5F}, {0.5F, 0.500005F}, {1, 0.6F}}},
         {0, 0, 100, 10},
         2},
        {"one point", {{{0, 0.5F}}}, {0, 0, 100, 50}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(buildSeriesVertices(c.segments, kWhite, c.plot, c.width, std::nullopt, nullptr)
                        .empty());
    }
}

// A mitre is the half width divided by the cosine of half the angle between the two normals. At a
// right angle that is 1 / cos 45° = 1.414. The sharp turn has normals 3.05 radians apart, which
// would give about 21.8 and is capped at 10. In an exact reversal the normals add up to zero, so
// there is no mitre direction and the next segment's normal is used.
TEST(TrendSeriesGeometry, JoinsMitreUpToTenHalfWidthsAndReversalsUseTheOutgoingNormal) {
    const struct {
        const char* what;
        TrendPlotPoint previous;
        TrendPlotPoint next;
        float expectedLength;
        TrendPlotPoint expectedDirection;
    } cases[] = {
        {"right angle", {0, 1}, {-1, 0}, std::sqrt(2.0F), {-std::sqrt(0.5F), std::sqrt(0.5F)}},
        {"straight on", {0, 1}, {0, 1}, 1, {0, 1}},
        {"exact reversal", {0, 1}, {0, -1}, 1, {0, -1}},
        {"very sharp turn",
         {std::sin(0.05F), std::cos(0.05F)},
         {std::sin(3.1F), std::cos(3.1F)},
         10,
         {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TrendPlotPoint offset = joinedOffsetPixels(c.previous, c.next, 1);
        EXPECT_NEAR(std::hypot(offset.x, offset.y), c.expectedLength, 1e-4);
        // A {0, 0} direction marks a case where only the length is checked.
        if (c.expectedDirection.x != 0 || c.expectedDirection.y != 0) {
            EXPECT_NEAR(offset.x, c.expectedDirection.x * c.expectedLength, 1e-4);
            EXPECT_NEAR(offset.y, c.expectedDirection.y * c.expectedLength, 1e-4);
        }
    }
    // A polyline with a right angle keeps its outline √2·h from the corner.
    const auto vertices = strokedSegmentVertices({{0, 0}, {1, 0}, {1, 1}}, kWhite, 100, 100, 1);
    // Two segments give two quads of six vertices. Index 2 is the left vertex at the end of the
    // first quad, so it lies at the corner, offset by the joined normal: 1 pixel along each axis.
    ASSERT_EQ(vertices.size(), 12U);
    const TrendPlotPoint corner{1, 0};
    const TrendPlotPoint outer{vertices[2].positionAndShift[0], vertices[2].positionAndShift[1]};
    EXPECT_NEAR(distance(outer, corner) * 100, std::sqrt(2.0F), 1e-4);
}

// Reduces each dash to its start and end x in pixels, which describes it fully only for a
// horizontal line. A dash must hold at least one point, since front() and back() are undefined on
// an empty vector.
std::vector<std::pair<float, float>> dashSpans(
    const std::vector<std::vector<TrendPlotPoint>>& dashes, float scale) {
    std::vector<std::pair<float, float>> spans;
    for (const auto& dash : dashes) {
        spans.emplace_back(dash.front().x * scale, dash.back().x * scale);
    }
    return spans;
}

// Dash 5 and gap 6 repeat every 11 pixels, so nine full dashes start at 0, 11 and so on up to 88.
// The tenth starts at 99 and is cut off by the line's end at 100.
TEST(TrendDashes, PatternStartsAtTheAnchorAndEndsWithAShortDash) {
    const auto dashes = dashedSegments({{0, 0.5F}, {1, 0.5F}}, 100, 50, 5, 6, nullptr);
    const auto spans = dashSpans(dashes, 100);
    ASSERT_EQ(spans.size(), 10U);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(spans[i].first, 11.0F * static_cast<float>(i), 1e-3);
        EXPECT_NEAR(spans[i].second, 11.0F * static_cast<float>(i) + 5, 1e-3);
    }
    EXPECT_NEAR(spans[9].first, 99, 1e-3);
    EXPECT_NEAR(spans[9].second, 100, 1e-3);
}

// The line is 12 pixels long, so without gaps it splits into 0 to 5, 5 to 10 and a remainder of 10
// to 12. Neighbouring dashes stay separate although they touch.
TEST(TrendDashes, AGaplessPatternCutsTheLineIntoDashLengths) {
    const auto spans =
        dashSpans(dashedSegments({{0, 0.5F}, {0.12F, 0.5F}}, 100, 50, 5, 0, nullptr), 100);
    ASSERT_EQ(spans.size(), 3U);
    EXPECT_NEAR(spans[2].first, 10, 1e-3);
    EXPECT_NEAR(spans[2].second, 12, 1e-3);
}

// The anchor is wrapped into the 11-pixel period, also when negative: -3 becomes 8, which is in
// the gap with 3 pixels left. A boundary belongs to what follows it, so 5 already starts the gap
// and 11 a new dash.
TEST(TrendDashes, AnchorPhaseDecidesDashOrGap) {
    const struct {
        float anchor;
        bool drawing;
        float remaining;
    } cases[] = {
        {0, true, 5},  {-3, false, 3},       {2, true, 3},
        {5, false, 6}, {10.5F, false, 0.5F}, {11, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.anchor);
        const DashState state = anchoredDashState(c.anchor, 5, 6);
        EXPECT_EQ(state.drawing, c.drawing);
        EXPECT_NEAR(state.remaining, c.remaining, 1e-5);
    }
}

TEST(TrendDashes, DashesFollowAbsoluteTimeAsTheWindowMoves) {
    // One second later the same moment lies one second further left; its dash
    // must be drawn the same, so the pattern scrolls instead of crawling.
    const auto domainAt = [](double reference) {
        return FixedViewportTrendViewportDomain::make(dateFromReferenceSeconds(reference), 60, 1,
                                                      1);
    };
    const auto first = domainAt(1000);
    const auto second = domainAt(1001);
    // One second is 10 pixels on this 600-pixel plot. That is no multiple of the 11-pixel pattern,
    // so dashes anchored to the plot's left edge would not pass.
    const float step = 1.0F / 60;
    const auto a = dashedSegments({{0.5F, 0.5F}, {1, 0.5F}}, 600, 100, 5, 6, &first);
    const auto b = dashedSegments({{0.5F - step, 0.5F}, {1 - step, 0.5F}}, 600, 100, 5, 6, &second);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].front().x - b[i].front().x, step, 1e-4);
    }
}

TEST(TrendGridGeometry, HorizontalLinesAlwaysAndDashedVerticalLinesPerTick) {
    const ViewRect plot{0, 0, 520, 157};
    // The grid is made of separate lines with two vertices each, so the 12 vertices present
    // without ticks are six horizontal lines.
    EXPECT_EQ(buildPlotGridVertices({}, plot, kWhite, kWhite).size(), 12U);
    EXPECT_TRUE(buildAxisTickVertices({}, plot, kWhite).empty());

    const std::vector<FixedViewportTrendTickSnapshot> ticks{{{}, "a", 0.25}};
    const auto grid = buildPlotGridVertices(ticks, plot, kWhite, kWhite.withAlpha(0.22F));
    // 16 dashes of 4 points with 6-point gaps down 157 points.
    ASSERT_EQ(grid.size(), 12U + 32U);
    // The 16th dash starts at 15 × 10 = 150 and ends at 154, just short of the 157-point height.
    EXPECT_NEAR(grid.back().positionAndShift[1] * 157, 154, 1e-3);
    EXPECT_EQ(grid[0].positionAndShift[2], 0);   // horizontal lines stay
    EXPECT_EQ(grid[12].positionAndShift[2], 1);  // vertical lines scroll
    EXPECT_NEAR(grid[0].positionAndShift[1], 1 - 100.0 / 105, 1e-6);

    const auto axisTicks = buildAxisTickVertices(ticks, plot, kWhite);
    // The tick mark starts on the plot's bottom edge and reaches 4 points below it, so its y goes
    // beyond 1.
    ASSERT_EQ(axisTicks.size(), 2U);
    EXPECT_EQ(axisTicks[0].positionAndShift[1], 1);
    EXPECT_NEAR(axisTicks[1].positionAndShift[1], 1 + 4.0 / 157, 1e-6);
}

// Of the three bands only the first has a positive width; the one of no width and the one ending
// before it starts give no vertices. The flag passed in becomes the scroll value of the vertices.
TEST(TrendBandGeometry, FullHeightRectanglesAndNoneForEmptyBands) {
    const std::vector<FixedViewportThrottleBandSnapshot> bands{
        {0.2F, 0.4F, kWhite}, {0.5F, 0.5F, kWhite}, {0.7F, 0.6F, kWhite}};
    const auto shifted = buildThrottleBandVertices(bands, true);
    ASSERT_EQ(shifted.size(), 6U);
    EXPECT_EQ(shifted[2].positionAndShift[0], 0.4F);
    EXPECT_EQ(shifted[2].positionAndShift[1], 1);
    EXPECT_EQ(shifted[0].positionAndShift[2], 1);
    EXPECT_EQ(buildThrottleBandVertices(bands, false)[0].positionAndShift[2], 0);
}

}  // namespace
}  // namespace ordax
