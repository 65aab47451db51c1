/*
 * Pins the JSON form, equality and weight sum of the adaptive lead model, along with its score
 * metrics and its V2 form. Many cases start from one shared candidate, turn it into Json, erase or
 * mistype a key, and expect either a decoding error or a default. Strictness differs by level: a
 * missing model key is an error, while three rates inside the metrics fall back to zero. The V2
 * case builds its record from the same candidate and compares it with the source field by field.
 */
#include <gtest/gtest.h>

#include "shared/AdaptiveLeadModel.hpp"
#include "shared/Defaults.hpp"
#include "support/JsonRecordExpectations.hpp"

namespace ordax {
namespace {

AdaptiveLeadModel candidateModel() {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.predictorName = "droop-dominant";
    model.pFreqDropWeight = 0.3;
    model.gpuUtilWeight = 0.0;
    model.warningThreshold = 0.48;
    // The risks run 0.7, 0.1, 1.0, so a reader or writer that sorted the knots would break the
    // round trip, because model equality depends on their order.
    model.fanCurveKnots = {{0.7, 0.6}, {0.1, 0.25}, {1.0, 0.95}};
    model.trainedRunIDs = {41, 42, 57};
    model.metrics = AdaptiveModelScoreMetrics{12.5, 3, 0.125, 2350.0, 0.2, 0.05, 0.4, 0.08, 0.01};
    return model;
}

TEST(AdaptiveLeadModelJSON, RoundTripsWithEveryKey) {
    const AdaptiveLeadModel model = candidateModel();
    const Json json = model;
    // Seventeen is the nine weights plus version, predictorName, warningThreshold, horizonSeconds,
    // learnedLagMs, fanCurveKnots, trainedRunIDs and metrics. Adding a field to the JSON form
    // means raising this count.
    EXPECT_EQ(json.size(), 17u);
    // A JSON 2.0 compares equal to 2, so comparing values would not notice an integer written as a
    // double. The stored number type is therefore checked directly.
    EXPECT_TRUE(json.at("version").is_number_integer());
    EXPECT_TRUE(json.at("metrics").at("throttleMissCount").is_number_integer());
    EXPECT_EQ(json.at("trainedRunIDs"), Json::array({41, 42, 57}));
    EXPECT_EQ(decodeJSONText<AdaptiveLeadModel>(encodeJSONText(model)), model);
}

TEST(AdaptiveLeadModelJSON, EveryModelKeyIsRequired) {
    // The score card's three tolerant rates are covered on their own below.
    Json json = candidateModel();
    // Decoding succeeds without these three, so they are taken out before the helper runs, which
    // expects a missing key to be an error.
    for (const char* key : {"missRate", "lateWarningRate", "quietPinningRate"}) {
        json["metrics"].erase(key);
    }
    test::expectEveryKeyRequired<AdaptiveLeadModel>(json);
}

TEST(AdaptiveLeadModelJSON, ListsMayBeEmptyButNotMistyped) {
    Json json = candidateModel();
    json["fanCurveKnots"] = Json::array();
    json["trainedRunIDs"] = Json::array();
    const auto model = json.get<AdaptiveLeadModel>();
    EXPECT_TRUE(model.fanCurveKnots.empty());
    EXPECT_TRUE(model.trainedRunIDs.empty());
    // An empty list is written back as an empty array. A dropped key would make at() throw, and a
    // null would compare unequal.
    EXPECT_EQ(Json(model).at("fanCurveKnots"), Json::array());

    struct Case {
        const char* key;
        Json value;
    };
    // A row breaks one key of an otherwise valid model, so the error can be traced to that key.
    // 2.5 is refused rather than cut to 2, the text "7" is not converted to a number, and a knot
    // holding just a risk is incomplete.
    const Case bad[] = {
        {"trainedRunIDs", Json::array({1, 2.5})},
        {"trainedRunIDs", Json::array({"7"})},
        {"fanCurveKnots", Json::array({Json::object({{"risk", 0.5}})})},
        {"fanCurveKnots", Json::array({0.5, 0.4})},
        {"version", 2.5},
        {"version", "2"},
        {"predictorName", 3},
    };
    for (const auto& c : bad) {
        Json mistyped = candidateModel();
        mistyped[c.key] = c.value;
        EXPECT_THROW((void)mistyped.get<AdaptiveLeadModel>(), JSONDecodingError)
            << c.key << " = " << c.value.dump();
    }
}

TEST(AdaptiveModelScoreMetricsJSON, ThreeRatesDefaultToZeroWhenMissingOrNull) {
    // None of the nine values is zero, so a rate that fell back to its default can be told from
    // one that was stored.
    const AdaptiveModelScoreMetrics stored{12.5, 3, 0.125, 2350.0, 0.2, 0.05, 0.4, 0.08, 0.01};
    const Json full = stored;
    EXPECT_EQ(full.get<AdaptiveModelScoreMetrics>(), stored);

    for (const char* key : {"missRate", "lateWarningRate", "quietPinningRate"}) {
        Json missing = full;
        missing.erase(key);
        Json null = full;
        null[key] = nullptr;
        for (const Json& json : {missing, null}) {
            const auto read = json.get<AdaptiveModelScoreMetrics>();
            // Writing the record back to Json lets the loop look up the field by its key name.
            EXPECT_EQ(Json(read).at(key), 0.0) << key;
            Json expected = full;
            expected[key] = 0.0;
            // The expected record is the full one with an explicit 0.0 for this key. Equality then
            // shows that the other fields kept their stored values too.
            EXPECT_EQ(read, expected.get<AdaptiveModelScoreMetrics>()) << key;
        }
        Json mistyped = full;
        // The default covers a missing or null rate, not a present one of the wrong type.
        mistyped[key] = "0.1";
        EXPECT_THROW((void)mistyped.get<AdaptiveModelScoreMetrics>(), JSONDecodingError) << key;
    }

    Json allThreeMissing = full;
    for (const char* key : {"missRate", "lateWarningRate", "quietPinningRate"}) {
        allThreeMissing.erase(key);
    }
    const auto read = allThreeMissing.get<AdaptiveModelScoreMetrics>();
    EXPECT_EQ(read.missRate, 0.0);
    EXPECT_EQ(read.lateWarningRate, 0.0);
    EXPECT_EQ(read.quietPinningRate, 0.0);
    EXPECT_EQ(read.fanCost, 0.4);
    EXPECT_EQ(read.throttleMissCount, 3);

    // These six have no default. Together with the three tolerant rates they make up the nine
    // values set above.
    for (const char* key : {"objectiveScore", "throttleMissCount", "averageLeadTimeMs",
                            "falsePositiveRate", "fanCost", "oscillationCost"}) {
        Json missing = full;
        missing.erase(key);
        EXPECT_THROW((void)missing.get<AdaptiveModelScoreMetrics>(), JSONDecodingError) << key;
    }
    Json model = candidateModel();
    // A strict key missing in the nested metrics refuses the whole model; the reader does not fall
    // back to default metrics.
    model["metrics"].erase("fanCost");
    EXPECT_THROW((void)model.get<AdaptiveLeadModel>(), JSONDecodingError);
}

TEST(AdaptiveLeadModel, WeightSumAddsInDeclarationOrder) {
    AdaptiveLeadModel model;
    model.hotTempWeight = 0.19;
    model.tempSlopeWeight = 0.12;
    model.totalPowerWeight = 0.18;
    model.powerRampWeight = 0.16;
    model.cpuUtilWeight = 0.07;
    model.gpuUtilWeight = 0.1;
    model.pFreqDropWeight = 0.07;
    model.gpuFreqDropWeight = 0.07;
    model.gpuFreqRampWeight = 0.04;
    // The running sum is 0.31, 0.49, 0.65, 0.72, 0.82, 0.89, 0.96 and then 1.0. EXPECT_EQ compares
    // doubles exactly and floating-point addition depends on order, so a reordered sum may miss
    // 1.0 by a rounding step.
    EXPECT_EQ(model.weightSum(), 1.0);

    // Each weight counts once: a fault that skipped or doubled one shows here.
    AdaptiveLeadModel unit;
    double* weights[] = {&unit.hotTempWeight,   &unit.tempSlopeWeight,   &unit.totalPowerWeight,
                         &unit.powerRampWeight, &unit.cpuUtilWeight,     &unit.gpuUtilWeight,
                         &unit.pFreqDropWeight, &unit.gpuFreqDropWeight, &unit.gpuFreqRampWeight};
    // This needs the weights of a default-constructed model to be zero. With one weight at 1.0, a
    // skipped weight would give 0.0 and a doubled one 2.0; it goes back to 0.0 before the next
    // turn.
    for (double* weight : weights) {
        *weight = 1.0;
        EXPECT_EQ(unit.weightSum(), 1.0);
        *weight = 0.0;
    }
}

TEST(AdaptiveLeadModelEquality, KnotOrderMatters) {
    AdaptiveLeadModel a = candidateModel();
    AdaptiveLeadModel b = a;
    std::swap(b.fanCurveKnots[0], b.fanCurveKnots[1]);
    EXPECT_NE(a, b);
    // Copying again undoes the swap, so the second inequality comes from the added run ID alone.
    b = a;
    b.trainedRunIDs.push_back(58);
    EXPECT_NE(a, b);
}

TEST(AdaptiveLeadModelV2, BuiltFromAModelHasExactlyTheNineWeights) {
    AdaptiveLeadModel model = candidateModel();
    // With gpuUtilWeight already zero in the candidate, three weights are now zero. The map must
    // still hold an entry for them instead of leaving them out.
    model.hotTempWeight = 0.0;
    model.gpuFreqRampWeight = 0.0;
    const AdaptiveLeadModelV2 v2 = AdaptiveLeadModelV2::from(model);
    const std::map<std::string, double> expected{
        {"hotTempWeight", 0.0},
        {"tempSlopeWeight", model.tempSlopeWeight},
        {"totalPowerWeight", model.totalPowerWeight},
        {"powerRampWeight", model.powerRampWeight},
        {"cpuUtilWeight", model.cpuUtilWeight},
        {"gpuUtilWeight", model.gpuUtilWeight},
        {"pFreqDropWeight", model.pFreqDropWeight},
        {"gpuFreqDropWeight", model.gpuFreqDropWeight},
        {"gpuFreqRampWeight", 0.0},
    };
    EXPECT_EQ(v2.featureWeights, expected);
    EXPECT_EQ(v2.predictorName, model.predictorName);
    EXPECT_EQ(v2.warningThreshold, model.warningThreshold);
    EXPECT_EQ(v2.horizonSeconds, model.horizonSeconds);
    EXPECT_EQ(v2.learnedLagMs, model.learnedLagMs);
    EXPECT_EQ(v2.fanCurveKnots, model.fanCurveKnots);
    EXPECT_EQ(v2.trainedRunIDs, model.trainedRunIDs);
    EXPECT_EQ(v2.metrics, model.metrics);
    EXPECT_EQ(v2.version, model.version);

    const Json json = v2;
    // The seventeen model keys become nine here, because the single featureWeights map takes the
    // place of nine separate weights: 17 - 9 + 1.
    EXPECT_EQ(json.size(), 9u);
    EXPECT_EQ(json.at("featureWeights").size(), 9u);
    EXPECT_EQ(json.get<AdaptiveLeadModelV2>(), v2);
    Json missing = json;
    missing.erase("featureWeights");
    EXPECT_THROW((void)missing.get<AdaptiveLeadModelV2>(), JSONDecodingError);
}

}  // namespace
}  // namespace ordax
