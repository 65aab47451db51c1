/*
 * Checks how the adaptive control records are written to JSON and read back. Filled records are
 * encoded and decoded for equality, then single keys are removed, nulled or given another type to
 * see whether reading fails or falls back to a default. The parameters record comes from
 * sampleParameters(), so tests change one detail of a common valid starting point.
 */
#include <gtest/gtest.h>

#include "shared/AdaptiveControlState.hpp"
#include "support/JsonRecordExpectations.hpp"

namespace ordax {
namespace {

// The quarter second has an exact binary form, so the date can be compared for equality after a
// round trip.
const Date kUpdated = dateFromReferenceSeconds(787654321.25);

// The fan curve knots are deliberately out of order, so a reader or writer that sorted them would
// be noticed. The two values that have defaults, 0.93 and 1.75, differ from those defaults.
AdaptiveControllerParameters sampleParameters() {
    return AdaptiveControllerParameters{
        .warningThreshold = 0.52,
        .horizonSeconds = 5.5,
        .startupTransitionParams = {0.3, 28.0, 0.45, 3.0, 0.15, 0.5, 14.0, 35.0},
        .hysteresisParams = {90.0, 140.0, 0.5},
        .rampParams = {320.0, 170.0, 680.0, 290.0},
        .strictGPUClockFloorRatio = 0.93,
        .lowLoadRampDownMultiplier = 1.75,
        .riskFeatureWeights = {{"burstActivationRisk", 0.4}, {"thermalBoostWeight", 0.2}},
        .fanCurveKnots = {{0.8, 0.7}, {0.0, 0.22}, {0.5, 0.4}},
        .source = "profiling_refresh",
    };
}

TEST(AdaptiveControlStateJSON, RecordsRoundTripExactly) {
    const ThrottleBoundaryEstimate estimate{91.5, 88.0, 91.0, 1.8, 14, kUpdated};
    const ControlContextSnapshot snapshot{46.5, 7.25, 0.0125, 0.8, kUpdated};
    const AdaptiveNormalizerState normalizers{6.5, 0.4, 42.0, 18.0, 300.0, 55.0, kUpdated, 120};
    const AdaptiveControllerParameters parameters = sampleParameters();

    EXPECT_EQ(decodeJSONText<ThrottleBoundaryEstimate>(encodeJSONText(estimate)), estimate);
    EXPECT_EQ(decodeJSONText<ControlContextSnapshot>(encodeJSONText(snapshot)), snapshot);
    EXPECT_EQ(decodeJSONText<AdaptiveNormalizerState>(encodeJSONText(normalizers)), normalizers);
    const auto readBack = decodeJSONText<AdaptiveControllerParameters>(encodeJSONText(parameters));
    EXPECT_EQ(readBack, parameters);
    EXPECT_EQ(readBack.fanCurveKnots, parameters.fanCurveKnots);  // stored order kept

    // Dates are stored as a plain number of reference seconds, and the sample count as a JSON
    // integer, not as a floating-point number.
    EXPECT_EQ(Json(estimate).at("updatedAt"), 787654321.25);
    EXPECT_TRUE(Json(normalizers).at("sampleCount").is_number_integer());
}

TEST(AdaptiveControlStateJSON, RequiredKeysFailTheRecord) {
    test::expectEveryKeyRequired<ThrottleBoundaryEstimate>(
        ThrottleBoundaryEstimate{91.5, 88.0, 91.0, 1.8, 14, kUpdated});
    test::expectEveryKeyRequired<ControlContextSnapshot>(
        ControlContextSnapshot{46.5, 7.25, 0.0125, 0.8, kUpdated});
    test::expectEveryKeyRequired<AdaptiveNormalizerState>(
        AdaptiveNormalizerState{6.5, 0.4, 42.0, 18.0, 300.0, 55.0, kUpdated, 120});
    // The first list names the two keys that may be absent; the next test shows what they become.
    test::expectEveryKeyRequired<AdaptiveControllerParameters>(
        sampleParameters(), {"strictGPUClockFloorRatio", "lowLoadRampDownMultiplier"},
        {"riskFeatureWeights"});
}

TEST(AdaptiveControllerParametersJSON, TwoLaterKeysTakeDefaultsWhenMissingOrNull) {
    const Json stored = sampleParameters();
    Json missing = stored;
    missing.erase("strictGPUClockFloorRatio");
    missing.erase("lowLoadRampDownMultiplier");
    Json null = stored;
    null["strictGPUClockFloorRatio"] = nullptr;
    null["lowLoadRampDownMultiplier"] = nullptr;
    // A missing key and an explicit null must read alike: 0.93 gives way to 0.0 and 1.75 to 2.0,
    // while the other fields keep their stored values.
    for (const Json& json : {missing, null}) {
        AdaptiveControllerParameters expected = sampleParameters();
        expected.strictGPUClockFloorRatio = 0.0;
        expected.lowLoadRampDownMultiplier = 2.0;
        EXPECT_EQ(json.get<AdaptiveControllerParameters>(), expected);
    }
    Json mistyped = stored;
    // The default covers absence only. A value of the wrong type, even a string that spells a
    // number, fails the whole record.
    mistyped["lowLoadRampDownMultiplier"] = "2";
    EXPECT_THROW((void)mistyped.get<AdaptiveControllerParameters>(), JSONDecodingError);
}

// Reading does not clamp or reject such values, so code that uses the parameters cannot count on a
// range having been enforced here.
TEST(AdaptiveControllerParametersJSON, ReadsOutOfRangeValuesAsStored) {
    Json json = sampleParameters();
    json["lowLoadRampDownMultiplier"] = 0.5;
    json["strictGPUClockFloorRatio"] = 1.3;
    const auto read = json.get<AdaptiveControllerParameters>();
    EXPECT_EQ(read.lowLoadRampDownMultiplier, 0.5);
    EXPECT_EQ(read.strictGPUClockFloorRatio, 1.3);
}

TEST(ThrottleBoundaryEstimateJSON, UpdatedAtMustBeANumber) {
    Json json = ThrottleBoundaryEstimate{91.5, 88.0, 91.0, 1.8, 0, kUpdated};
    // A count of zero is a valid stored value, and this read also shows that the record is sound
    // before its date is spoiled.
    EXPECT_EQ(json.get<ThrottleBoundaryEstimate>().sampleCount, 0);
    json["updatedAt"] = "2025-12-14T10:00:00Z";
    EXPECT_THROW((void)json.get<ThrottleBoundaryEstimate>(), JSONDecodingError);
}

}  // namespace
}  // namespace ordax
