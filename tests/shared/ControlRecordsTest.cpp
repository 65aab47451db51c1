/*
 * Pins the text forms of the control enums and the reading rules of the decision and throttle
 * records. The decision reader is strict except for one block that may be absent, while the
 * assessment reader accepts an empty object but still refuses values of the wrong type. Equality
 * is tested separately from JSON, because assessment equality passes over clock readings that the
 * JSON form carries.
 */
#include <gtest/gtest.h>

#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/ThrottleAssessment.hpp"

namespace ordax {
namespace {

TEST(ControlMode, RawTextsDisplayNamesAndDefaults) {
    const auto modes = allCases<ControlMode>();
    ASSERT_EQ(modes.size(), 4u);
    // The index pins the order of the enum list as well as the text, so inserting a mode ahead of
    // quietHybrid fails here.
    EXPECT_EQ(toString(modes[2]), "quietHybrid");
    EXPECT_EQ(displayName(ControlMode::quietHybrid), "Quiet Hybrid");
    EXPECT_EQ(displayName(ControlMode::systemAuto), "System");
    EXPECT_TRUE(isQuietLike(ControlMode::quietHybrid));
    // quietHybrid is quiet-like yet starts under system authority, while plain quiet does not, so
    // neither predicate can stand in for the other.
    EXPECT_TRUE(usesSystemAuthorityByDefault(ControlMode::quietHybrid));
    EXPECT_FALSE(usesSystemAuthorityByDefault(ControlMode::quiet));
    EXPECT_EQ(fromString<ControlMode>("quiet"), ControlMode::quiet);
    EXPECT_FALSE(fromString<ControlMode>("Quiet").has_value());
    // Parsing takes the raw text, not the display name: "Ordax" is what displayName gives for this
    // state, and it is refused.
    EXPECT_FALSE(fromString<ControlAuthorityState>("Ordax").has_value());
    // The raw text may differ from the enumerator's name, so stored text must not be derived from
    // the name.
    EXPECT_EQ(toString(ControlStatus::automatic), "auto");
    EXPECT_EQ(fromString<ControlStatus>("helperUnavailable"), ControlStatus::helperUnavailable);
    EXPECT_EQ(toString(ControlEventFlag::performanceWarningCounterfactual),
              "performance_warning_counterfactual");
    EXPECT_EQ(displayName(ControlAuthorityState::ordax), "Ordax");
}

ControlDecision sampleDecision() {
    DecisionAttribution attribution;
    attribution.riskComponents = {{"thermal", 0.5}, {"droop", 0.25}};
    attribution.normalizersUsed = {{"tempScale", 20}};
    attribution.constraintsApplied = {"quiet_ceiling", "ramp"};
    attribution.tempPathContribution = 0.4;
    attribution.adaptivePathContribution = 0.1;
    attribution.fallbackFlags = {"ramp_defaults"};
    // The RPM 3100.5 has a fraction, so a round trip that cut speeds to whole numbers would fail
    // the equality check.
    return ControlDecision{
        ControlMode::performance, {3000, 3100.5}, {2900, 3000}, "Holding", 0.8, 0.6, attribution};
}

TEST(ControlDecisionJSON, RoundTripAndOptionalAttribution) {
    const ControlDecision decision = sampleDecision();
    EXPECT_EQ(decodeJSONText<ControlDecision>(encodeJSONText(decision)), decision);

    Json withoutAttribution = decision;
    // A missing block reads as no attribution, not as an attribution with empty fields.
    withoutAttribution.erase("attribution");
    EXPECT_FALSE(withoutAttribution.get<ControlDecision>().attribution.has_value());

    Json withoutClamped = decision;
    withoutClamped.erase("clampedRPM");
    EXPECT_THROW((void)withoutClamped.get<ControlDecision>(), JSONDecodingError);

    Json badMode = decision;
    badMode["mode"] = "Quiet";
    EXPECT_THROW((void)badMode.get<ControlDecision>(), JSONDecodingError);

    Json partialAttribution = decision;
    // The block is optional only as a whole. Once present it must be complete, and a partial one
    // refuses the decision instead of being dropped.
    partialAttribution["attribution"].erase("fallbackFlags");
    EXPECT_THROW((void)partialAttribution.get<ControlDecision>(), JSONDecodingError);
}

// g++ 12 at -O3 follows the comparison into the payload of the emptied
// optional and warns that it may be uninitialised; the comparison never reads it.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(ControlDecisionEquality, AbsentAttributionEqualsOnlyAbsent) {
    ControlDecision a = sampleDecision();
    ControlDecision b = a;
    // Resetting one side compares a present value with an absent one; resetting the other side
    // below compares two absent ones.
    b.attribution.reset();
    EXPECT_NE(a, b);
    a.attribution.reset();
    EXPECT_EQ(a, b);
}
#pragma GCC diagnostic pop

TEST(ThrottleAssessmentJSON, TolerantReader) {
    const ThrottleAssessment empty = parseJSON("{}").get<ThrottleAssessment>();
    EXPECT_FALSE(empty.isWarning);
    EXPECT_FALSE(empty.systemConstraintActive);
    EXPECT_FALSE(empty.reason.has_value());
    EXPECT_FALSE(empty.gpuClockReferenceMaxMHz.has_value());

    const ThrottleAssessment warning =
        parseJSON(R"({"isWarning": true, "reason": null})").get<ThrottleAssessment>();
    EXPECT_TRUE(warning.isWarning);
    EXPECT_FALSE(warning.reason.has_value());

    // Tolerance covers absence, not type: "yes" is not taken as true, nor the text "1" as a clock
    // value.
    EXPECT_THROW((void)parseJSON(R"({"isWarning":"yes"})").get<ThrottleAssessment>(),
                 JSONDecodingError);
    EXPECT_THROW((void)parseJSON(R"({"cpuClockFloorMHz":"1"})").get<ThrottleAssessment>(),
                 JSONDecodingError);
}

TEST(ThrottleAssessmentEquality, IgnoresClockFields) {
    ThrottleAssessment a;
    a.isWarning = true;
    a.reason = "CPU clock throttled";
    a.currentGPUFreqMHz = 1200;
    ThrottleAssessment b = a;
    // The frequencies now differ, 1200 against 900, and the floor is changed on one side, yet the
    // two stay equal. Comparing assessments therefore cannot be used to notice a change in these
    // readings.
    b.currentGPUFreqMHz = 900;
    b.cpuClockFloorMHz = 1760;
    EXPECT_EQ(a, b);
    b.reason = "other";
    EXPECT_NE(a, b);
    b.reason.reset();
    EXPECT_NE(a, b);

    // The strict GPU flag is enough by itself to make the combined check true.
    a.strictGPUClockThrottleActive = true;
    EXPECT_TRUE(a.strictPerformanceThrottleActive());
    // The frequency is compared directly, because equality of the two records would not reveal its
    // loss.
    EXPECT_EQ(Json(a).get<ThrottleAssessment>().currentGPUFreqMHz, 1200);
}

}  // namespace
}  // namespace ordax
