/*
 * Checks how recorded fan speeds become one envelope per fan, and how those envelopes join a
 * learned model in the exported profile. The tests go from a plain list of speeds, to rows whose
 * fan JSON must be parsed and grouped by fan, to the complete model compared field by field. That
 * last comparison rests on the equality operators, whose NaN behaviour is checked at the end.
 */
#include <gtest/gtest.h>

#include "profiling/ExportedProfileModel.hpp"

namespace ordax {
namespace {

PersistedSampleRow rowWithFans(const std::string& fansJSON) {
    PersistedSampleRow row;
    row.fansJSON = fansJSON;
    return row;
}

TEST(FanEnvelopeTest, QuietCapIsTheScaledMaximumButNeverBelowTheMinimum) {
    struct Case {
        std::vector<double> values;
        double ratio;
        ProfileFanEnvelope expected;
    };
    // The cap is ratio times maximum, raised to the minimum: 0.7 * 2000 gives 1400, while 0.5 *
    // 2000 gives 1000 and becomes 1200. Nothing limits it from above, so 1.2 * 2000 stays 2400.
    const Case cases[] = {
        {{1200, 1500, 2000}, 0.7, {4, 1200, 2000, 1400, 2000}},
        {{1200, 1500, 2000}, 0.5, {4, 1200, 2000, 1200, 2000}},
        {{1000, 2000}, 1.2, {4, 1000, 2000, 2400, 2000}},
        {{1800}, 0.6, {4, 1800, 1800, 1800, 1800}},
        {{2000, 1000}, -1, {4, 1000, 2000, 1000, 2000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildEnvelope(4, c.values, c.ratio), c.expected) << c.ratio;
    }
    // Without speeds there's no envelope at all, rather than one filled with zeros.
    EXPECT_FALSE(buildEnvelope(4, {}, 0.7));
}

TEST(FanEnvelopeTest, EnvelopesUseActualAndTargetSpeedsOnly) {
    // Fan 1's actual speed of 0 is ignored, so its minimum is 1600. Its cap, 0.6 * 1700 = 1020, is
    // raised to that.
    const std::vector<PersistedSampleRow> rows = {
        rowWithFans(R"([{"fanID":1,"actualRPM":0,"targetRPM":1600,"maxRPM":9000},)"
                    R"({"fanID":0,"actualRPM":1200,"maxRPM":7000},{"fanID":2,"maxRPM":5000}])"),
        rowWithFans(R"([{"fanID":0,"actualRPM":5000},{"fanID":0,"actualRPM":100},)"
                    R"({"fanID":1,"targetRPM":1700}])"),
    };
    const auto envelopes = perFanEnvelopes(rows, 0.6);
    ASSERT_EQ(envelopes.size(), 2u) << "fan 2 shows only a maximum";
    EXPECT_EQ(envelopes[0], (ProfileFanEnvelope{0, 1200, 5000, 3000, 5000}))
        << "recorded maxima and a repeated record of a fan play no part";
    EXPECT_EQ(envelopes[1], (ProfileFanEnvelope{1, 1600, 1700, 1600, 1700}));
    EXPECT_TRUE(perFanEnvelopes(std::vector<PersistedSampleRow>{}, 0.6).empty());
}

TEST(ExportedProfileModelTest, CopiesTheModelAndPublishesTheFixedRamps) {
    LearnedModel model;
    model.quietTempTargetC = 78;
    model.performanceTempTargetC = 88;
    model.learnedThrottleTempC = 95.5;
    model.fanResponseLagMs = 1800;
    model.riskWeights = {0.4, 0.3, 0.2, 0.1};
    // 0.2 * 5000 is 1000, below the lowest speed of 1200, so the expected cap is 1200.
    model.quietFanCapRatio = 0.2;
    model.baselinePFreqMHz = 4000;
    const auto exported = ExportedProfileModel::from(
        model, {rowWithFans(R"([{"fanID":0,"actualRPM":1200,"targetRPM":5000}])")});
    EXPECT_EQ(exported, (ExportedProfileModel{78,
                                              88,
                                              95.5,
                                              1800,
                                              {0.4, 0.3, 0.2, 0.1},
                                              350,
                                              180,
                                              700,
                                              300,
                                              {{0, 1200, 5000, 1200, 5000}}}));
}

TEST(ExportedProfileModelTest, EqualityTreatsNaNAsUnequal) {
    ProfileFanEnvelope envelope{0, 1, 2, 3, 4};
    ProfileFanEnvelope nan = envelope;
    nan.minRPM = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(nan, nan);
    EXPECT_EQ(envelope, envelope);
}

}  // namespace
}  // namespace ordax
