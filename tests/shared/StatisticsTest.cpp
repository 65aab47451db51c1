#include "shared/Statistics.hpp"

#include <gtest/gtest.h>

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
