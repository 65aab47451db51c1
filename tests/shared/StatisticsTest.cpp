#include "shared/Statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace ordax::statistics {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(StatisticsTest, PercentileRankTruncatesAndClamps) {
    const struct {
        double p;
        std::size_t count;
        std::size_t expected;
    } cases[]{
        {0.5, 1, 0}, {1.0, 1, 0},  {0.5, 4, 1}, {0.67, 4, 2}, {0.999, 5, 3}, {1.0, 5, 4},
        {1.5, 5, 4}, {-0.2, 5, 0}, {nan, 5, 0}, {inf, 5, 4},  {-inf, 5, 0},  {0.95, 10, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentileRank(c.p, c.count), c.expected) << "p " << c.p << " count " << c.count;
    }
}

// The two rules side by side on the same lists: where they part is the point of
// having two names.
TEST(StatisticsTest, FiniteAndPositivePercentilesKeepDifferentValues) {
    const struct {
        const char* name;
        std::vector<double> values;
        double p;
        std::optional<double> finite;
        std::optional<double> positive;
    } cases[]{
        {"empty", {}, 0.5, std::nullopt, std::nullopt},
        {"one value", {7.5}, 0.3, 7.5, 7.5},
        {"one negative value", {-2}, 0.3, -2, std::nullopt},
        {"zero and negatives", {-3, 0, 2}, 0.0, -3, 2},
        {"zero at the middle rank", {-3, 0, 2}, 0.5, 0, 2},
        {"only zero and negatives", {0, -1, -0.5}, 1.0, 0, std::nullopt},
        {"non-finite values are dropped by both", {nan, inf, 4, -inf, 2}, 1.0, 4, 4},
        {"nothing finite", {nan, inf, -inf}, 0.5, std::nullopt, std::nullopt},
        // rank 0.5 x 3 = 1.5 truncates to 1.
        {"rank rounds down", {4, 1, 3, 2}, 0.5, 2, 2},
        {"p not a number is the smallest", {4, 1, 3, 2}, nan, 1, 1},
        // More values than the policy keeps off the heap.
        {"long list", {10, 1, 9, 2, 8, 3, 7, 4, 6, 5, -1}, 0.95, 9, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(finitePercentile(c.values, c.p), c.finite) << c.name;
        EXPECT_EQ(positivePercentile(c.values, c.p), c.positive) << c.name;
        EXPECT_EQ(PositivePercentileLookup(c.values).value(c.p), c.positive) << c.name;
    }
}

// Readings come as time series: periodic loads, ramps, plateaus. The lookup
// chooses its pivots from the list, so shapes like these are where a wrong
// split or a stretch left unordered would show; every quantile, asked in an
// order that revisits placed ranks, must be the sorted list's member.
TEST(StatisticsTest, LookupMatchesTheSortedListOnTheShapesOfReadings) {
    const auto shape = [](std::size_t count, auto of) {
        std::vector<double> values;
        for (std::size_t i = 0; i < count; ++i) {
            values.push_back(of(static_cast<double>(i)));
        }
        return values;
    };
    const struct {
        const char* name;
        std::vector<double> values;
    } cases[]{
        {"sawtooth over five periods",
         shape(1216, [](double i) { return 100 - std::fmod(i, 240); })},
        {"rising ramp", shape(1000, [](double i) { return i; })},
        {"falling ramp", shape(1000, [](double i) { return 1000 - i; })},
        {"organ pipe", shape(999, [](double i) { return 1 + std::abs(i - 499); })},
        {"few levels", shape(2430, [](double i) { return std::fmod(i * 7, 5); })},
        {"plateau with a spike", shape(777, [](double i) { return i == 400 ? 90.0 : 3.0; })},
        {"sine with dropouts",
         shape(1300, [](double i) { return std::fmod(i, 13) == 0 ? nan : 2 + std::sin(i / 9); })},
    };
    const double ps[]{0.72, 0.58, 0.86, 0.24, 0.66, 0.6, 0.2, 0.55, 0.65, 0.85, 0, 1, 0.1, 0.35};
    for (const auto& c : cases) {
        std::vector<double> sorted;
        for (const double value : c.values) {
            if (value > 0 && std::isfinite(value)) {
                sorted.push_back(value);
            }
        }
        std::sort(sorted.begin(), sorted.end());
        PositivePercentileLookup lookup(c.values);
        for (const double p : ps) {
            EXPECT_EQ(lookup.value(p), sorted[percentileRank(p, sorted.size())])
                << c.name << " at " << p;
        }
    }
}

TEST(StatisticsTest, MeanAndStandardDeviationAtTheirEdges) {
    EXPECT_EQ(mean(std::vector<double>{}), 0);
    EXPECT_EQ(mean(std::vector<double>{-4}), -4);
    EXPECT_EQ(mean(std::vector<double>{1, 2}), 1.5);
    EXPECT_TRUE(std::isnan(mean(std::vector<double>{1, nan})));

    EXPECT_EQ(standardDeviation(std::vector<double>{}), 0);
    EXPECT_EQ(standardDeviation(std::vector<double>{3}), 0);
    EXPECT_EQ(standardDeviation(std::vector<double>{1, 3}), 1);
    // Equal values whose mean misses them by a rounding step still have none.
    EXPECT_EQ(standardDeviation(std::vector<double>(7, 0.1)), 0);
    EXPECT_TRUE(std::isnan(standardDeviation(std::vector<double>{1, nan})));
}

}  // namespace
}  // namespace ordax::statistics
