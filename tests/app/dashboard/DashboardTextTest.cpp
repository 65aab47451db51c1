/*
 * Checks the pure functions that turn telemetry into the dashboard's short texts, and the
 * arithmetic behind its minimum window width. Values go from a TelemetrySample through the fan and
 * metric formatters into LiveMetricTexts, with "--" standing for whatever cannot be computed. The
 * recurring rule is that a missing reading and a reading of zero are different things and must
 * look different.
 */
#include "app/dashboard/DashboardText.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/DashboardLayout.hpp"

namespace ordax {
namespace {

TelemetrySample sampleWithFans(std::vector<double> actual, std::vector<double> target,
                               std::vector<double> maximum) {
    // Fields not set here keep their defaults, so a test sees only the readings it adds itself.
    TelemetrySample sample;
    sample.fanActualRPM = std::move(actual);
    sample.fanTargetRPM = std::move(target);
    sample.fanMaxRPM = std::move(maximum);
    return sample;
}

TEST(DashboardTextTest, TheAccessibilitySlugKeepsTheAlphanumericPiecesJoinedByDashes) {
    // Each run of other characters becomes one dash, and none is left at either end: "  CPU--Clock
    // " gives "cpu-clock". The dot in "P3.6" separates too, hence "p3-6".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GPU Temp", "gpu-temp"},
        {"Fan Speed", "fan-speed"},
        {"  CPU--Clock ", "cpu-clock"},
        {"Watts", "watts"},
        {"--", ""},
        {"", ""},
        {"P5 to P3.6", "p5-to-p3-6"},
    };
    for (const auto& [text, slug] : cases) {
        EXPECT_EQ(accessibilitySlug(text), slug) << text;
    }
}

TEST(DashboardTextTest, TheFanSpeedIsTheMeanInWholeRpmAndMissingWithoutFans) {
    // An absent list and an empty one both read as missing, while a fan standing still is a real
    // reading of "0 rpm". The mean is rounded, not cut: 1234.6 gives 1235.
    const std::vector<std::pair<std::optional<std::vector<double>>, std::string>> cases = {
        {std::nullopt, "--"},
        {std::vector<double>{}, "--"},
        {std::vector<double>{1000, 1500}, "1250 rpm"},
        {std::vector<double>{1234.6}, "1235 rpm"},
        {std::vector<double>{0}, "0 rpm"},
    };
    for (const auto& [rpm, text] : cases) {
        EXPECT_EQ(formatFanRPM(rpm), text);
    }
}

TEST(DashboardTextTest, TheFanLoadIsTheLargerDemandOverTheMeanMaximumClampedToAHundred) {
    struct Case {
        const char* name;
        std::optional<TelemetrySample> sample;
        std::string text;
    };
    // In the second case the actual mean is 1100 and the target mean 1500; the larger one over the
    // mean maximum of 3000 gives 50%. In the sixth, 4000 over 3000 would be 133% and is held at
    // 100%. Lists may differ in length, as each is averaged by itself.
    const std::vector<Case> cases = {
        {"no sample", std::nullopt, "--"},
        {"target above actual", sampleWithFans({1000, 1200}, {1500}, {3000, 3000}), "50%"},
        {"actual above target", sampleWithFans({1800}, {900}, {3000}), "60%"},
        {"no maxima", sampleWithFans({1000}, {1000}, {}), "--"},
        {"zero maximum", sampleWithFans({1000}, {1000}, {0}), "--"},
        {"actual above maximum", sampleWithFans({4000}, {}, {3000}), "100%"},
        {"no fans at all", sampleWithFans({}, {}, {}), "--"},
        {"maxima but no speeds", sampleWithFans({}, {}, {3000}), "0%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fanPercentString(c.sample), c.text) << c.name;
    }
}

TEST(DashboardTextTest, EveryLiveMetricReadsMissingBeforeTheFirstSample) {
    const LiveMetricTexts texts = LiveMetricTexts::of(std::nullopt);
    for (const std::string* value :
         {&texts.cpuTemp, &texts.gpuTemp, &texts.cpuUtil, &texts.gpuUtil, &texts.totalPower,
          &texts.cpuFreq, &texts.gpuFreq, &texts.fanSpeed, &texts.fanLoad}) {
        EXPECT_EQ(*value, "--");
    }
}

TEST(DashboardTextTest, LiveMetricsUseFixedFormatsWithAPeriodWhateverTheLocale) {
    // A locale with a decimal comma must not reach the texts.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied into a string because a later setlocale() call may overwrite the text the pointer
    // refers to.
    const std::string restore = previous != nullptr ? previous : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");

    TelemetrySample sample = sampleWithFans({1000, 1200}, {1500}, {3000, 3000});
    sample.cpuTempC = 45.3;
    sample.gpuTempC = 51.06;
    sample.cpuUtilPct = 42.5;
    sample.gpuUtilPct = 17.25;
    sample.totalPowerW = 12.34;
    sample.pFreqMHz = 3204.5;
    sample.gpuFreqMHz = 850.4;
    const LiveMetricTexts texts = LiveMetricTexts::of(sample);
    // The locale belongs to the whole process, so it is put back as soon as the texts exist,
    // before other tests can be affected.
    std::setlocale(LC_ALL, restore.c_str());

    EXPECT_EQ(texts.cpuTemp, "45.3\u00BA C");
    EXPECT_EQ(texts.gpuTemp, "51.1\u00BA C");
    EXPECT_EQ(texts.cpuUtil, "42.5%");
    // 17.25 lies exactly between two results and goes to the even digit, 17.2; likewise 3204.5 MHz
    // gives 3204 below. Rounding halves upwards would break both.
    EXPECT_EQ(texts.gpuUtil, "17.2%");
    EXPECT_EQ(texts.totalPower, "12.3 W");
    EXPECT_EQ(texts.cpuFreq, "3204 MHz");
    EXPECT_EQ(texts.gpuFreq, "850 MHz");
    EXPECT_EQ(texts.fanSpeed, "1100 rpm");
    EXPECT_EQ(texts.fanLoad, "50%");
}

TEST(DashboardTextTest, CapacityUtilisationWinsWheneverTheSampleCarriesItEvenAtZero) {
    TelemetrySample sample;
    sample.cpuUtilPct = 80;
    sample.gpuUtilPct = 70;
    EXPECT_EQ(LiveMetricTexts::of(sample).cpuUtil, "80.0%");
    EXPECT_EQ(LiveMetricTexts::of(sample).gpuUtil, "70.0%");
    // Presence decides, not size: a capacity figure of 0.0 must replace the 80. A test for a
    // non-zero value would wrongly fall back to "80.0%".
    sample.cpuCapacityUtilPct = 0.0;
    sample.gpuCapacityUtilPct = 33.3;
    EXPECT_EQ(LiveMetricTexts::of(sample).cpuUtil, "0.0%");
    EXPECT_EQ(LiveMetricTexts::of(sample).gpuUtil, "33.3%");
}

TEST(DashboardTextTest, FansWithoutUsableMaximaShowASpeedButNoLoad) {
    const LiveMetricTexts noFans = LiveMetricTexts::of(TelemetrySample{});
    EXPECT_EQ(noFans.fanSpeed, "--");
    EXPECT_EQ(noFans.fanLoad, "--");
    // The speed needs no maximum and is still shown; the load would divide by a mean maximum of
    // zero, so it reads as missing.
    const LiveMetricTexts zeroMaxima = LiveMetricTexts::of(sampleWithFans({1200}, {}, {0, 0}));
    EXPECT_EQ(zeroMaxima.fanSpeed, "1200 rpm");
    EXPECT_EQ(zeroMaxima.fanLoad, "--");
}

TEST(DashboardLayoutTest,
     TheMinimumWindowWidthGrowsThreePointsForEachPointAToggleNeedsBeyondItsShare) {
    struct Case {
        double widestLabel;
        double minimum;
        double toggle;
    };
    // At the minimum of 684 each toggle's share is 126.67, and a toggle needs its label plus 49,
    // rounded up. A label of 80 needs 129, which is 2.33 over; three times that adds 7, giving
    // 691. A label of 70 needs 119, fits, and leaves the minimum alone.
    const std::vector<Case> cases = {
        {0, 684, 49},
        {70, 684, 119},
        // 77.67 + 49 rounds up to 127, past the 126.67 share: the ceiling shows.
        {77.67, 685, 127},
        {80, 691, 129},
        {90, 721, 139},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DashboardLayout::minimumWindowWidth(c.widestLabel), c.minimum) << c.widestLabel;
        EXPECT_EQ(DashboardLayout::smallestTrendToggleWidth(c.widestLabel), c.toggle);
    }
    EXPECT_EQ(DashboardLayout::wideTopBarWidth, 644);
    EXPECT_EQ(DashboardLayout::cardContentWidth, 612);
    EXPECT_EQ(DashboardLayout::insetCardWidth, 196);
    EXPECT_EQ(DashboardLayout::insetCardHeight, 96);
}

}  // namespace
}  // namespace ordax
