#include "shared/Statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <ranges>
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
        {"zero is no reading for one", {0, 5, 3}, 0.5, 3, 3},
        {"p 1 is the largest", {0, 5, 3}, 1.0, 5, 5},
        {"p below 0 is the smallest", {0, 5, 3}, -1, 0, 3},
        {"p not a number is the smallest kept", {0, 5, 3}, nan, 0, 3},
        {"no positive value", {0, -2}, 0.5, -2, std::nullopt},
        // 0.95 x 9 = 8.55: the 9th smallest, not the largest.
        {"no interpolation", {10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 0.95, 9, 9},
        {"all equal", std::vector<double>(40, 2.5), 0.85, 2.5, 2.5},
        {"median of three", {3, 1, 2}, 0.5, 2, 2},
        {"index 1.5 truncates to 1", {3, 1, 2}, 0.75, 2, 2},
        {"top", {3, 1, 2}, 1, 3, 3},
        {"bottom", {3, 1, 2}, 0, 1, 1},
        {"an even median takes the lower value, not a rounded index", {4, 3, 2, 1}, 0.5, 2, 2},
        {"p above 1 counts as 1", {3, 1, 2}, 7, 3, 3},
        {"negative p counts as 0", {3, 1, 2}, -1, 1, 1},
        {"not-a-number p counts as 0", {3, 1, 2}, nan, 1, 1},
        {"non-finite values around the kept ones", {nan, 5, inf, 1, -inf}, 1, 5, 5},
        {"one value at a high p", {42}, 0.9, 42, 42},
        {"only not-a-number", {nan, nan}, 0.5, std::nullopt, std::nullopt},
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

// The lookup orders its list only in stretches, each look-up between the ranks
// placed before it; a slip in that bookkeeping answers a wrong member for some
// order of look-ups. The reference sorts the positive members outright.
TEST(StatisticsTest, PositivePercentileLookupAnswersAsAFullSortInAnyOrderOfLookUps) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-20, 100);
    std::uniform_int_distribution<int> length(0, 300);
    std::vector<double> ps{0.0, 0.1, 0.24, 0.35, 0.5, 0.58, 0.6, 0.72, 0.85, 0.86, 0.95, 1.0};
    for (int round = 0; round < 300; ++round) {
        std::vector<double> values(static_cast<std::size_t>(length(random)));
        for (double& v : values) {
            // Repeated members too: ties must not confuse the placed ranks.
            v = round % 3 == 0 ? std::round(value(random) / 10) : value(random);
        }
        std::vector<double> sorted;
        std::copy_if(values.begin(), values.end(), std::back_inserter(sorted),
                     [](double v) { return v > 0; });
        std::sort(sorted.begin(), sorted.end());
        std::shuffle(ps.begin(), ps.end(), random);

        PositivePercentileLookup lookup(values);
        for (const double p : ps) {
            const std::optional<double> expected =
                sorted.empty() ? std::nullopt
                               : std::optional<double>(sorted[static_cast<std::size_t>(
                                     p * static_cast<double>(sorted.size() - 1))]);
            ASSERT_EQ(lookup.value(p), expected) << "round " << round << " p " << p;
            ASSERT_EQ(positivePercentile(values, p), expected) << "round " << round << " p " << p;
        }
    }
}

TEST(StatisticsTest, StandardDeviationIsThePopulationForm) {
    EXPECT_DOUBLE_EQ(standardDeviation(std::vector<double>{1, 3}), 1);
    // Divisor n gives exactly 2; the sample form (n - 1) would give 2.138.
    EXPECT_DOUBLE_EQ(standardDeviation(std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9}), 2);
    EXPECT_EQ(standardDeviation(std::vector<double>{5}), 0);
    EXPECT_EQ(standardDeviation(std::vector<double>{}), 0);
}

// The plain mean-then-deviation formula leaves a spread of about 1e-17 for
// three 0.1s, and callers compare the deviation with 0.
TEST(StatisticsTest, StandardDeviationOfEqualValuesIsExactlyZero) {
    for (const double value : {0.1, 0.3, 78.456, -2.5, 0.0}) {
        for (std::size_t count : {2, 3, 7, 10, 1216}) {
            EXPECT_EQ(standardDeviation(std::vector<double>(count, value)), 0)
                << count << " x " << value;
        }
    }
    EXPECT_GT(standardDeviation(std::vector<double>{0.1, 0.1, 0.1000001}), 0);
}

// Callers that replaced their own loops rely on the sum running in order,
// first to last, with no compensation or pairing: these values give 0.25 so
// summed and 0.5 summed exactly.
TEST(StatisticsTest, MeansSumInOrderWhateverTheyAreTakenOf) {
    const std::vector<double> values{1e16, 1, -1e16, 1};
    EXPECT_EQ(mean(values), 0.25);
    EXPECT_EQ(mean(values, std::identity{}), 0.25);
    EXPECT_EQ(meanOfFinite(std::vector<double>{1e16, nan, 1, -1e16, inf, 1}), 0.25);
    // Steps between neighbours, as the interval means take them: later minus earlier, in order.
    const auto step = [](double earlier, double later) { return later - earlier; };
    EXPECT_EQ(meanOfSteps(values.begin(), values.end(), step),
              (((-1e16 + 1) + (-1e16 - 1)) + (1e16 + 1)) / 3);
    // Fewer than two members have no step.
    EXPECT_EQ(meanOfSteps(values.begin(), values.begin(), step), 0);
    EXPECT_EQ(meanOfSteps(values.begin(), values.begin() + 1, step), 0);
    EXPECT_EQ(meanOfSteps(values.begin(), values.begin() + 2, step), 1 - 1e16);
}

TEST(StatisticsTest, MeanOfFiniteSkipsWhatIsNotANumberAndIsAbsentWithoutOne) {
    const struct {
        const char* name;
        std::vector<double> values;
        std::optional<double> expected;
    } cases[]{
        {"empty", {}, std::nullopt},
        {"nothing finite", {nan, inf, -inf}, std::nullopt},
        {"one finite among the rest", {nan, 3, inf}, 3},
        {"negatives and zero count", {-2, 0, 5}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meanOfFinite(c.values), c.expected) << c.name;
    }
    EXPECT_EQ(mean(std::vector<double>{}, [](double v) { return v * 2; }), 0);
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
