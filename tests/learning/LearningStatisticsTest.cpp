/*
 * Pins down the numeric rules that learning relies on: the percentile of positive values, the
 * population deviation and the fan fraction read off a risk curve. The tests are mostly tables of
 * cases that are fed to pure functions, with a trace naming the failing case. Curves are checked
 * through both overloads, one taking bare knots and one taking a whole model, because the two
 * agree on a filled curve but differ on an empty one. Inputs are also compared after a call, since
 * sorting must happen on a private copy.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "learning/LearningStatistics.hpp"
#include "shared/Defaults.hpp"
#include "shared/Statistics.hpp"

namespace ordax {
namespace {

using LearningStatistics::fanTargetFraction;
using statistics::positivePercentile;

// Learning takes the deviation of its lists through the shared rule.
double standardDeviation(const std::vector<double>& values) {
    return statistics::standardDeviation(values);
}

// Comparisons with NaN are false, so it slips past a filter or sort that does not treat it on
// purpose.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct PercentileCase {
    const char* name;
    std::vector<double> values;
    double p;
    // Absent when no positive value is left, so an empty list is not mistaken for a percentile of
    // 0.
    std::optional<double> expected;
};

// The positive values are sorted and the one at index trunc(p × (n − 1)) is taken, with p held to
// 0…1 first. For {-100, -50, 1, 2, 3} at 0.5 three values remain, 0.5 × 2 gives index 1 and the
// answer is 2; ranking before the filter would give index 2 and answer 1.
TEST(LearningPercentile, TakesTheTruncatedRankOfThePositiveValues) {
    const std::vector<double> oneToTen{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const PercentileCase cases[] = {
        {"no positive value", {0, -1, 0}, 0.5, std::nullopt},
        {"empty", {}, 0.5, std::nullopt},
        {"one value at a low p", {5}, 0.1, 5},
        {"one value at a high p", {5}, 0.9, 5},
        {"unsorted input", {3, 1, 2}, 0.5, 2},
        // 0.85 × 9 = 7.65: truncated to index 7; rounding would give 9.
        {"P85 truncates", oneToTen, 0.85, 8},
        {"just below the top", oneToTen, 0.999, 9},
        {"p of 1 reaches the top", oneToTen, 1.0, 10},
        {"p above 1 counts as 1", {4, 9, 2}, 1.2, 9},
        {"p below 0 counts as 0", {4, 9, 2}, -0.3, 2},
        {"zeros, negatives and NaN are dropped", {0, -5, nan, 7, 3}, 0.0, 3},
        {"a dropped value does not shift the rank", {-100, -50, 1, 2, 3}, 0.5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(positivePercentile(c.values, c.p), c.expected);
    }
}

TEST(LearningPercentile, LeavesTheCallersListAsItWas) {
    const std::vector<double> values{3, -1, 2, 0};
    // The percentile needs sorted, filtered values, so a version working in place would reorder
    // this list and drop -1 and 0.
    std::vector<double> copy = values;
    (void)positivePercentile(copy, 0.5);
    EXPECT_EQ(copy, values);
}

TEST(LearningStandardDeviation, IsThePopulationDeviationOfEveryValue) {
    EXPECT_EQ(standardDeviation({}), 0);
    EXPECT_EQ(standardDeviation({4}), 0);
    EXPECT_DOUBLE_EQ(standardDeviation({2, 4}), 1.0);   // n, not n − 1 (≈ 1.414)
    EXPECT_DOUBLE_EQ(standardDeviation({-1, 1}), 1.0);  // negative values count
}

TEST(LearningStandardDeviation, EqualValuesHaveExactlyNoSpread) {
    // The mean of three 0.1s is 0.10000000000000002; a naive deviation is then
    // a few 1e-17, which a spread check compares against 0.
    for (const double value : {0.1, 0.3, 1.0 / 3.0, 1e300, -7.7}) {
        SCOPED_TRACE(value);
        // Exact equality is intended, as a tolerance would hide the rounding residue. The 1e300
        // case is harsher still: an error of one unit in the last place of the mean, once squared,
        // overflows to infinity.
        EXPECT_EQ(standardDeviation({value, value, value}), 0.0);
        EXPECT_EQ(standardDeviation(std::vector<double>(7, value)), 0.0);
    }
}

// Keeps the pairs in the order given, so a test can hand over reversed, tied or NaN knots.
std::vector<FanCurveKnot> knots(std::initializer_list<std::pair<double, double>> pairs) {
    std::vector<FanCurveKnot> result;
    for (const auto& [risk, fraction] : pairs) {
        result.push_back({risk, fraction});
    }
    return result;
}

AdaptiveLeadModel modelWith(std::vector<FanCurveKnot> curve) {
    // Only the knots differ from the defaults, so a result from the model overload can be compared
    // with the bare curve.
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.fanCurveKnots = std::move(curve);
    return model;
}

struct CurveCase {
    const char* name;
    std::vector<FanCurveKnot> curve;
    double risk;
    double expected;
};

// At risk 0.5 the curve from (0.2, 0.3) to (0.8, 0.9) is halfway, giving 0.3 + 0.5 × 0.6 = 0.6.
// Outside the knots the end fraction holds, and the result is limited to 0…1.
TEST(FanTargetFraction, InterpolatesOnTheSortedCurveAndClamps) {
    const auto two = knots({{0.2, 0.3}, {0.8, 0.9}});
    const auto twoReversed = knots({{0.8, 0.9}, {0.2, 0.3}});
    const auto tied = knots({{0.2, 0.3}, {0.5, 0.4}, {0.5, 0.6}, {0.8, 0.9}});
    const CurveCase cases[] = {
        {"between the knots", two, 0.5, 0.6},
        {"below the first knot", two, 0.1, 0.3},
        {"above the last knot", two, 0.95, 0.9},
        {"reversed: between", twoReversed, 0.5, 0.6},
        {"reversed: below", twoReversed, 0.1, 0.3},
        {"reversed: above", twoReversed, 0.95, 0.9},
        // The stable sort keeps (0.5, 0.4) before (0.5, 0.6); the first pair
        // holding the risk is (0.2, 0.5), which ends at 0.4.
        {"equal risks keep their order", tied, 0.5, 0.4},
        {"a fraction above 1 is taken as 1", knots({{0.2, 1.3}, {0.8, 1.5}}), 0.1, 1.0},
        {"a fraction below 0 is taken as 0", knots({{0.2, -0.2}, {0.8, 0.5}}), 0.1, 0.0},
        {"a risk that is not a number gives 0", two, nan, 0.0},
        {"a single knot answers every risk", knots({{0.5, 0.7}}), 0.9, 0.7},
        {"knots of equal risk at the start", knots({{0.5, 0.2}, {0.5, 0.8}, {0.9, 0.9}}), 0.5, 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(fanTargetFraction(c.risk, c.curve), c.expected, 1e-12);
        // The model overload must give the same answer here, even 0.0: its floor of a fifth
        // belongs to the empty curve alone.
        EXPECT_NEAR(fanTargetFraction(c.risk, modelWith(c.curve)), c.expected, 1e-12);
    }
}

TEST(FanTargetFraction, AKnotWithoutARiskSortsLastAndNeverBreaksTheSort) {
    // A comparator that let NaN through unordered is undefined behaviour for
    // the sort; here the NaN knot goes last and the finite knots still interpolate.
    const auto curve = knots({{nan, 0.1}, {0.8, 0.9}, {nan, 0.5}, {0.2, 0.3}});
    EXPECT_NEAR(fanTargetFraction(0.5, curve), 0.6, 1e-12);
    EXPECT_NEAR(fanTargetFraction(0.1, curve), 0.3, 1e-12);
    // Past the last finite knot nothing matches (the last knot is the NaN one).
    EXPECT_EQ(fanTargetFraction(0.95, curve), 0.0);

    std::vector<FanCurveKnot> many;
    for (int i = 0; i < 64; ++i) {
        // Every third knot, 22 of the 64, has no risk, and the finite risks run downwards, so the
        // sort has real work to do among the NaNs. Only the range of the result is checked.
        many.push_back({i % 3 == 0 ? nan : (64 - i) / 64.0, i / 64.0});
    }
    const double fraction = fanTargetFraction(0.5, many);
    EXPECT_GE(fraction, 0.0);
    EXPECT_LE(fraction, 1.0);
}

TEST(FanTargetFraction, AnEmptyCurveFollowsTheRiskAndTheModelFormFloorsItAtAFifth) {
    const std::vector<FanCurveKnot> none;
    const struct {
        double risk;
        double knotsForm;
        double modelForm;
    } cases[] = {
        {0.1, 0.1, 0.2}, {-0.5, 0.0, 0.2}, {0.7, 0.7, 0.7}, {1.5, 1.0, 1.0}, {nan, 0.0, 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.risk);
        EXPECT_EQ(fanTargetFraction(c.risk, none), c.knotsForm);
        EXPECT_EQ(fanTargetFraction(c.risk, modelWith({})), c.modelForm);
    }
}

TEST(FanTargetFraction, LeavesTheCallersCurveUnsorted) {
    const auto curve = knots({{0.8, 0.9}, {0.2, 0.3}});
    auto copy = curve;
    (void)fanTargetFraction(0.5, copy);
    EXPECT_EQ(copy, curve);
}

}  // namespace
}  // namespace ordax
