/*
 * Checks which reasons validateAdaptiveModel gives for a fan curve and a warning threshold, and
 * that a model is valid exactly when it gives none. The tests feed it default models with the
 * knots and threshold swapped in by curve(). Reasons are compared as whole lists, so their wording
 * and order are part of what is fixed here. Beyond the table of curves, the tests cover knots
 * listed out of order and thresholds outside 0 to 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "learning/AdaptiveModelValidation.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

// The rest of the model stays at its defaults, so differences between cases come from the knots or
// the threshold alone.
AdaptiveLeadModel curve(std::vector<FanCurveKnot> knots, double threshold) {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.fanCurveKnots = std::move(knots);
    model.warningThreshold = threshold;
    return model;
}

using Reasons = std::vector<std::string>;

struct ValidationCase {
    const char* name;
    std::vector<FanCurveKnot> knots;
    double threshold;
    Reasons expected;
};

const std::string kLowRisk = "low-risk fan target exceeds warning-threshold target";
const std::string kNotIncreasing = "fan curve not increasing with higher risk";
const std::string kPlateau = "high-flat plateau across fan curve";
const std::string kAggressive = "aggressive below-threshold fan target";
const std::string kSpread = "insufficient fan-curve spread";
const std::string kTooFew = "insufficient fan-curve knots";

TEST(ValidateAdaptiveModel, JudgesTheCurveAgainstItsWarningThreshold) {
    const std::vector<FanCurveKnot> even{{0, 0.2}, {0.25, 0.4}, {0.5, 0.6}, {0.75, 0.8}, {1, 1}};
    const std::vector<FanCurveKnot> bad{{0.1, 0.6}, {0.3, 0.9}, {0.6, 0.4}, {1.0, 0.5}};
    const ValidationCase cases[] = {
        {"the default curve", Defaults::defaultAdaptiveModel().fanCurveKnots, 0.56, {}},
        // Equal rises and a threshold target (0.6) no higher than the mean knot (0.6).
        {"an even ramp met at its middle", even, 0.5, {kPlateau}},
        {"the same ramp met higher up", even, 0.7, {}},
        {"a curve breaking four rules", bad, 0.5, {kLowRisk, kNotIncreasing, kAggressive, kSpread}},
        // All rises 0 and no spread: neither the plateau nor the spread rule fires.
        {"a flat curve", {{0, 0.3}, {0.4, 0.3}, {0.8, 0.3}}, 0.5, {}},
        {"one knot", {{0.5, 0.5}}, 0.5, {kTooFew}},
        {"no knots", {}, 0.5, {kTooFew}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AdaptiveModelValidationResult result =
            validateAdaptiveModel(curve(c.knots, c.threshold));
        EXPECT_EQ(result.reasons, c.expected);
        EXPECT_EQ(result.isValid, c.expected.empty());
    }
}

TEST(ValidateAdaptiveModel, KnotsInAnyOrderAreJudgedAsSorted) {
    // The four-rule curve of the table in reverse must give the same four reasons in the same
    // order.
    const std::vector<FanCurveKnot> bad{{1.0, 0.5}, {0.6, 0.4}, {0.3, 0.9}, {0.1, 0.6}};
    EXPECT_EQ(validateAdaptiveModel(curve(bad, 0.5)).reasons,
              (Reasons{kLowRisk, kNotIncreasing, kAggressive, kSpread}));
    auto reversedDefault = Defaults::defaultAdaptiveModel();
    std::reverse(reversedDefault.fanCurveKnots.begin(), reversedDefault.fanCurveKnots.end());
    EXPECT_TRUE(validateAdaptiveModel(reversedDefault).isValid);
}

TEST(ValidateAdaptiveModel, AThresholdOutsideZeroToOneIsJudgedAtTheNearestEnd) {
    const std::vector<FanCurveKnot> knots{{0.1, 0.6}, {0.3, 0.9}, {0.6, 0.4}, {1.0, 0.5}};
    const auto at = [&](double threshold) {
        return validateAdaptiveModel(curve(knots, threshold)).reasons;
    };
    // -1 is raised to 0, NaN is read as 0 and 3 is lowered to 1.
    EXPECT_EQ(at(-1), at(0));
    EXPECT_EQ(at(std::numeric_limits<double>::quiet_NaN()), at(0));
    EXPECT_EQ(at(3), at(1));
    // Without this difference the three equalities above would also hold for a validator that
    // ignores the threshold.
    EXPECT_NE(at(0), at(1));
}

}  // namespace
}  // namespace ordax
