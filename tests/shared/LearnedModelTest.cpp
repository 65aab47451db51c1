/*
 * Checks the JSON form of the learned model, the lead-signal features and the throttle label, and
 * the equality of the model. Both records need all their keys, and the model also passes over keys
 * it does not know. sampleModel() and sampleFeatures() supply complete records; the search for
 * keys that could go missing unnoticed is shared through test::expectEveryKeyRequired.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/Defaults.hpp"
#include "shared/LearnedModel.hpp"
#include "support/JsonRecordExpectations.hpp"

namespace ordax {
namespace {

LearnedModel sampleModel() {
    return LearnedModel{84.5, 88.0, 93.25, 1420.0, 3890.0, 1296.0, 950.0, {0.5, 0.2, 0.2, 0.1},
                        0.7};
}

// Filled by position: the last value, -40.0, is the one the JSON test finds under
// gpuFreqRampMHzps.
LeadSignalFeatures sampleFeatures() {
    return LeadSignalFeatures{78.5, 0.4, 31.0, -2.5, 64.0, 12.0, 3600.0, 389.0, 0.1, 0.7, -40.0};
}

TEST(LearnedModelJSON, RoundTripsWithTheFieldNamesAsKeys) {
    const LearnedModel model = sampleModel();
    const Json json = model;
    // Eight plain numbers and the riskWeights object make nine; the four weights sit one level
    // down and do not count here.
    EXPECT_EQ(json.size(), 9u);
    // Keys are looked up by name because a round trip alone would also pass if writer and reader
    // shared a wrong key.
    EXPECT_EQ(json.at("riskWeights").at("utilization"), 0.1);
    EXPECT_EQ(json.at("baselineGPUFreqMHz"), 1296.0);
    EXPECT_EQ(decodeJSONText<LearnedModel>(encodeJSONText(model)), model);
    EXPECT_EQ(decodeJSONText<LearnedModel>(encodeJSONText(Defaults::defaultModel())),
              Defaults::defaultModel());
}

TEST(LearnedModelJSON, EveryKeyIsRequiredAtEveryLevel) {
    test::expectEveryKeyRequired<LearnedModel>(sampleModel());
}

TEST(LearnedModelJSON, RefusesMistypedValuesAndIgnoresUnknownKeys) {
    Json text = sampleModel();
    // Text that looks like a number is not converted.
    text["quietTempTargetC"] = "84.5";
    EXPECT_THROW((void)text.get<LearnedModel>(), JSONDecodingError);
    Json weightsAsArray = sampleModel();
    // Weights are read by key, so a bare list in the right order is refused too.
    weightsAsArray["riskWeights"] = Json::array({0.5, 0.2, 0.2, 0.1});
    EXPECT_THROW((void)weightsAsArray.get<LearnedModel>(), JSONDecodingError);

    Json extra = sampleModel();
    // Unknown keys are ignored at the top level and inside the weights, and the rest must read
    // unchanged.
    extra["somethingNewer"] = Json::object({{"x", 1}});
    extra["riskWeights"]["extra"] = true;
    EXPECT_EQ(extra.get<LearnedModel>(), sampleModel());
}

TEST(LearnedModelJSON, NonFiniteNumbersFailToEncode) {
    LearnedModel model = sampleModel();
    // The NaN sits in the nested weights, so the check has to reach below the top level.
    model.riskWeights.droop = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)encodeJSONText(model), JSONEncodingError);
    // Without this fresh copy the NaN from above would still be there and could hide a missed
    // infinity.
    model = sampleModel();
    model.fanResponseLagMs = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)encodeJSONText(model), JSONEncodingError);
}

TEST(LearnedModelEquality, ComparesNumbersByValue) {
    LearnedModel a = sampleModel();
    LearnedModel b = a;
    // 0.0 and -0.0 differ in their bits but compare equal, so a comparison of raw memory would
    // fail here.
    a.riskWeights.slope = 0.0;
    b.riskWeights.slope = -0.0;
    EXPECT_EQ(a, b);
    b.riskWeights.headroom = 0.51;
    EXPECT_NE(a, b);
    LearnedModel withNaN = sampleModel();
    withNaN.quietFanCapRatio = std::nan("");
    // NaN differs from itself, and so does a record that holds one; a caller that looks for
    // changes by equality would see one every time.
    EXPECT_NE(withNaN, withNaN);
}

TEST(LeadSignalFeaturesJSON, RoundTripsAndRequiresAllElevenKeys) {
    const LeadSignalFeatures features = sampleFeatures();
    const Json json = features;
    ASSERT_EQ(json.size(), 11u);
    EXPECT_EQ(json.at("gpuFreqRampMHzps"), -40.0);
    EXPECT_EQ(json.get<LeadSignalFeatures>(), features);
    test::expectEveryKeyRequired<LeadSignalFeatures>(json);
}

TEST(ThrottleOutcomeLabelJSON, IsTheExactRawText) {
    struct Case {
        const char* json;
        std::optional<ThrottleOutcomeLabel> expected;
    };
    // An empty expected value means the text must be refused. Letter case and spelling have to
    // match exactly, and neither a number nor null stands for a label.
    const Case cases[] = {
        {R"("confirmedThrottle")", ThrottleOutcomeLabel::confirmedThrottle},
        {R"("likelyThrottle")", ThrottleOutcomeLabel::likelyThrottle},
        {R"("noThrottle")", ThrottleOutcomeLabel::noThrottle},
        {R"("LikelyThrottle")", std::nullopt},
        {R"("likely_throttle")", std::nullopt},
        {R"("")", std::nullopt},
        {"1", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        // Accepted labels are checked both ways, so the text written is the text that can be read.
        if (c.expected) {
            EXPECT_EQ(decodeJSONText<ThrottleOutcomeLabel>(c.json), *c.expected) << c.json;
            EXPECT_EQ(encodeJSONText(*c.expected), c.json);
        } else {
            EXPECT_THROW((void)decodeJSONText<ThrottleOutcomeLabel>(c.json), JSONDecodingError)
                << c.json;
        }
    }
}

}  // namespace
}  // namespace ordax
