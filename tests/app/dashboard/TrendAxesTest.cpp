/*
 * Checks the layout sums behind the trend chart's axes: which times get a tick, where a time label
 * lands, how wide the value columns are and what their labels say. Tick snapshots feed the label
 * placement, while the power scale feeds both the column width and the texts. Text is measured by
 * small functions the tests pass in, so expected positions can be worked out by hand without a
 * font.
 */
#include "app/dashboard/TrendAxes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace ordax {
namespace {

Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

// A multiple of both 15 and 60 seconds, so an offset such as 15 or -240 lands on the tick stride
// just as the absolute time does.
constexpr double kNoon = 86400.0 * 9000 + 43200.0;

// Seven points a character, like a narrow monospaced digit font.
double sevenPerCharacter(const std::string& text) {
    return 7.0 * static_cast<double>(text.size());
}

// The lower bound counts and the upper does not: 0 to 60 with a 15-second stride gives 0, 15, 30
// and 45. The five-minute window steps by 60 seconds, and a range holding no multiple gives an
// empty list.
TEST(TrendTickDates, StrideMultiplesInsideTheRangeWithoutTheUpperBound) {
    const struct {
        double lower;
        double upper;
        TrendWindowMode mode;
        std::vector<double> expected;
    } cases[] = {
        {3.5, 63.5, TrendWindowMode::oneMinute, {15, 30, 45, 60}},
        {0, 60, TrendWindowMode::oneMinute, {0, 15, 30, 45}},
        {-299, 1, TrendWindowMode::fiveMinutes, {-240, -180, -120, -60, 0}},
        {1, 2, TrendWindowMode::oneMinute, {}},
    };
    for (const auto& c : cases) {
        std::vector<Date> expected;
        for (const double t : c.expected) {
            expected.push_back(at(kNoon + t));
        }
        EXPECT_EQ(
            fixedViewportTrendXAxisTickDates({at(kNoon + c.lower), at(kNoon + c.upper)}, c.mode),
            expected);
    }
}

TEST(TrendTickDates, ATickRepeatingThePreviousTextIsDroppedUnlessItIsTheLast) {
    // A clock change can give two neighbouring ticks one text.
    const auto sameText = [](Date date, FixedViewportTrendAxisLabels::LabelFields) {
        // The candidates 0, 15, 30, 45 and 60 read B, B, A, A, A. 15 and 45 repeat their left
        // neighbour and go; 60 repeats it too but stays as the last one.
        const double t = referenceSeconds(date) - kNoon;
        return std::string(t == 30 ? "A" : t == 45 ? "A" : t == 60 ? "A" : "B");
    };
    EXPECT_EQ(fixedViewportTrendXAxisTickDates({at(kNoon), at(kNoon + 61)},
                                               TrendWindowMode::oneMinute, sameText),
              (std::vector<Date>{at(kNoon), at(kNoon + 30), at(kNoon + 60)}));
}

FixedViewportTrendTickSnapshot tick(double seconds, double xFraction, std::string text) {
    return {at(kNoon + seconds), std::move(text), xFraction};
}

// Five characters take 35 points, 17.5 on either side of the centre. A tick at 0.99 has its raw
// place at 38 + 0.99 * 520 = 552.8 and is pulled back to 558 - 17.5 = 540.5. Two such labels need
// centres 41 points apart, so 298 loses to 329.2.
TEST(TrendReferenceLabels, NewestLabelsWinAndEveryLabelStaysInsideThePlot) {
    const ViewRect plot{38, 6, 520, 157};  // 38 ... 558
    // 512 is a power of two, so 41.0 / 512 scales back to exactly 41 points and rounding cannot
    // tip the case on the 6-point limit.
    const ViewRect binaryPlot{38, 6, 512, 157};
    const struct {
        const char* what;
        ViewRect plot;
        std::vector<FixedViewportTrendTickSnapshot> ticks;
        std::vector<std::pair<double, double>> expected;  // x, rawX
    } cases[] = {
        {"the rightmost label is pulled left until it fits",
         plot,
         {tick(0, 0.5, "12:00"), tick(60, 0.99, "12:01")},
         {{298, 298}, {540.5, 552.8}}},
        {"a label within 6 points of its right neighbour is dropped",
         plot,
         {tick(0, 0.5, "12:00"), tick(60, 0.56, "12:01")},
         {{329.2, 329.2}}},
        {"a label exactly 6 points clear is kept",
         binaryPlot,
         {tick(0, 0.5, "12:00"), tick(60, 0.5 + 41.0 / 512, "12:01")},
         {{294, 294}, {335, 335}}},
        {"a tick beyond the right edge is dropped even when its label would fit",
         plot,
         {tick(0, 0.2, "1"), tick(60, 1.001, "2")},
         {{142, 142}}},
        {"a label at the left edge is clamped while its raw place is kept",
         plot,
         {tick(0, -0.01, "12:00")},
         {{55.5, 32.8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto labels =
            fixedViewportTrendReferenceXAxisLabels(c.ticks, c.plot, sevenPerCharacter);
        ASSERT_EQ(labels.size(), c.expected.size());
        for (std::size_t i = 0; i < labels.size(); ++i) {
            EXPECT_NEAR(labels[i].x, c.expected[i].first, 1e-9);
            EXPECT_NEAR(labels[i].rawX, c.expected[i].second, 1e-9);
        }
    }
}

// Narrow texts get a floor of 28 points for temperature and 40 for power. Beyond it the power
// column is 10 points wider than its text, rounded up: 33.2 gives 44.
TEST(TrendAxisWidths, FloorsAndRoundedMaximumText) {
    EXPECT_EQ(trendTemperatureAxisWidth(sevenPerCharacter), 31);
    EXPECT_EQ(trendTemperatureAxisWidth([](const std::string&) { return 3.2; }), 28);
    EXPECT_EQ(trendPowerAxisMaximumText(35.5), "36W");
    EXPECT_EQ(trendPowerAxisMaximumText(34.49), "34W");
    EXPECT_EQ(trendPowerAxisWidth(35.5, [](const std::string&) { return 20.1; }), 40);
    EXPECT_EQ(trendPowerAxisWidth(135.5,
                                  [](const std::string& text) {
                                      EXPECT_EQ(text, "136W");
                                      return 33.2;
                                  }),
              44);
    // The column is measured for the label it shows, decimals and all.
    EXPECT_EQ(trendPowerAxisWidth(1,
                                  [](const std::string& text) {
                                      EXPECT_EQ(text, "1.0W");
                                      return 33.2;
                                  }),
              44);
}

// The grid's 100 line sits 5/105 of the height below the top edge, since the scale reaches 105.
// Power texts are shares of the unrounded scale: 0.8 * 35.5 = 28.4 reads 28W, where 0.8 * 36 would
// read 29W.
TEST(TrendAxisLabels, BothAxesShareTheGridHeights) {
    const ViewRect plot{38, 6, 520, 157};
    const auto left = fixedViewportTrendYAxisLabels(plot);
    const auto right = trendPowerAxisLabels(35.5, plot, 40);
    ASSERT_EQ(left.size(), 6U);
    ASSERT_EQ(right.size(), 6U);
    const char* leftTexts[] = {"100", "80", "60", "40", "20", "0"};
    const char* rightTexts[] = {"36W", "28W", "21W", "14W", "7W", "0W"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(left[i].text, leftTexts[i]);
        EXPECT_EQ(right[i].text, rightTexts[i]);
        EXPECT_EQ(left[i].centerX, 24);
        EXPECT_EQ(right[i].centerX, 20);
        EXPECT_EQ(left[i].centerY, right[i].centerY);
    }
    EXPECT_NEAR(left[0].centerY, 6 + 5.0 / 105 * 157, 1e-9);
    EXPECT_EQ(left[5].centerY, 163);
    for (const auto& label : fixedViewportTrendYAxisLabels({38, 6, 520, 0})) {
        EXPECT_EQ(label.centerY, 0);
    }
}

std::vector<std::string> powerTexts(double totalPowerScaleMaxW) {
    std::vector<std::string> texts;
    for (const auto& label : trendPowerAxisLabels(totalPowerScaleMaxW, {38, 6, 520, 157}, 40)) {
        texts.push_back(label.text);
    }
    return texts;
}

TEST(TrendPowerAxisLabels, WholeWattsUnlessTwoGridLinesWouldReadAlike) {
    const struct {
        double scale;
        std::vector<std::string> texts;
    } cases[] = {
        // The scale before any sample: whole watts would read 1W 1W 1W 0W 0W 0W.
        {1, {"1.0W", "0.8W", "0.6W", "0.4W", "0.2W", "0.0W"}},
        {2.5, {"2.5W", "2.0W", "1.5W", "1.0W", "0.5W", "0.0W"}},
        {4, {"4.0W", "3.2W", "2.4W", "1.6W", "0.8W", "0.0W"}},
        // Already apart in whole watts, so they stay whole.
        {4.9, {"5W", "4W", "3W", "2W", "1W", "0W"}},
        {5, {"5W", "4W", "3W", "2W", "1W", "0W"}},
        {135.5, {"136W", "108W", "81W", "54W", "27W", "0W"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(powerTexts(c.scale), c.texts) << c.scale;
        EXPECT_EQ(trendPowerAxisMaximumText(c.scale), c.texts.front()) << c.scale;
    }
    EXPECT_EQ(powerTexts(std::numeric_limits<double>::infinity()),
              (std::vector<std::string>(6, "--W")));
}

TEST(TrendPowerAxisLabels, EveryScaleTheSectionCanProduceNamesSixDifferentPowers) {
    // The section's power scale is at least 1 W; from 5 W up whole watts are
    // always apart, and those labels must stay as they are.
    for (int hundredths = 100; hundredths <= 20000; ++hundredths) {
        const double scale = hundredths / 100.0;
        std::vector<std::string> texts = powerTexts(scale);
        for (const std::string& text : texts) {
            if (scale >= 5) {
                ASSERT_EQ(text.find('.'), std::string::npos) << scale << " " << text;
            }
        }
        // adjacent_find compares neighbours only, so sorting first brings equal texts together
        // wherever they stood.
        std::sort(texts.begin(), texts.end());
        ASSERT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end()) << scale;
    }
}

TEST(TrendChartBlock, ThePlotLeavesTheGutterAndTheTimeLabelRow) {
    // 600 less the 40-point power column leaves 560, and the plot ends at 38 + 520 = 558, just
    // inside it. A total of 20 would leave -20, so the width stops at 1.
    const TrendChartBlockLayout layout = trendChartBlockLayout(600, 40, 30);
    EXPECT_EQ(layout.chartColumnWidth, 560);
    EXPECT_EQ(layout.plotFrame.x, 38);
    EXPECT_EQ(layout.plotFrame.y, 6);
    EXPECT_EQ(layout.plotFrame.width, 520);
    EXPECT_EQ(layout.plotFrame.height, 157);
    EXPECT_EQ(trendChartBlockLayout(20, 40, 30).chartColumnWidth, 1);
}

}  // namespace
}  // namespace ordax
