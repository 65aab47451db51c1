/*
 * Holds the lead model's arithmetic, its conversion to the map layout and the JSON forms of both
 * layouts. One visitor, forEachWeight, supplies the weight names and their order to the sum, the
 * flat JSON form and the map, so these cannot drift apart. The flat form keeps each weight as a
 * top-level key, while the V2 form nests them under "featureWeights"; a record of one layout
 * therefore does not read as the other.
 */
#include "shared/AdaptiveLeadModel.hpp"

namespace ordax {

namespace {

// The nine weights in declaration order, shared by weightSum, the JSON form and
// the map layout.
template <class Model, class Visit>
void forEachWeight(Model& m, Visit&& visit) {
    // The names are stored keys, so renaming one makes existing flat models unreadable. The order
    // matters to weightSum because floating-point addition rounds at each step: 0.1 + 0.2 + 0.3
    // gives 0.6000000000000001, but 0.3 + 0.2 + 0.1 gives 0.6. Model may be const, in which case
    // visitors can only read the weights.
    visit("hotTempWeight", m.hotTempWeight);
    visit("tempSlopeWeight", m.tempSlopeWeight);
    visit("totalPowerWeight", m.totalPowerWeight);
    visit("powerRampWeight", m.powerRampWeight);
    visit("cpuUtilWeight", m.cpuUtilWeight);
    visit("gpuUtilWeight", m.gpuUtilWeight);
    visit("pFreqDropWeight", m.pFreqDropWeight);
    visit("gpuFreqDropWeight", m.gpuFreqDropWeight);
    visit("gpuFreqRampWeight", m.gpuFreqRampWeight);
}

}  // namespace

AdaptiveModelScoreMetrics AdaptiveModelScoreMetrics::placeholder() {
    // With lower objectives better, 1000 makes an unevaluated model lose to a card that scores
    // below it. The rates and costs sit at 1.0 and the lead time at 0, except quietPinningRate,
    // which starts at 0.0. Designated initialisers must follow the members' declaration order.
    return AdaptiveModelScoreMetrics{
        .objectiveScore = 1000.0,
        .throttleMissCount = 1000,
        .missRate = 1.0,
        .averageLeadTimeMs = 0.0,
        .lateWarningRate = 1.0,
        .falsePositiveRate = 1.0,
        .fanCost = 1.0,
        .oscillationCost = 1.0,
        .quietPinningRate = 0.0,
    };
}

double AdaptiveLeadModel::weightSum() const {
    double sum = 0;
    forEachWeight(*this, [&sum](std::string_view, double weight) { sum += weight; });
    return sum;
}

// The version is carried over from the source model and not set to mark the new layout. Every
// other member is copied too, so the two describe the same predictor.
AdaptiveLeadModelV2 AdaptiveLeadModelV2::from(const AdaptiveLeadModel& model) {
    AdaptiveLeadModelV2 v2;
    v2.predictorName = model.predictorName;
    v2.warningThreshold = model.warningThreshold;
    v2.horizonSeconds = model.horizonSeconds;
    v2.learnedLagMs = model.learnedLagMs;
    v2.fanCurveKnots = model.fanCurveKnots;
    // The map starts empty and the nine names differ, so emplace inserts every weight. The map
    // iterates by name and not in declaration order, so summing it may differ from weightSum in
    // the last digits.
    forEachWeight(model, [&v2](std::string_view name, double weight) {
        v2.featureWeights.emplace(std::string(name), weight);
    });
    v2.trainedRunIDs = model.trainedRunIDs;
    v2.metrics = model.metrics;
    v2.version = model.version;
    return v2;
}

void to_json(Json& json, const FanCurveKnot& knot) {
    json = JsonWriter()
               .number("risk", knot.risk)
               .number("fanTargetFraction", knot.fanTargetFraction)
               .take();
}

void from_json(const Json& json, FanCurveKnot& knot) {
    JsonReader r(json, "FanCurveKnot");
    knot.risk = r.number("risk");
    knot.fanTargetFraction = r.number("fanTargetFraction");
}

void to_json(Json& json, const AdaptiveModelScoreMetrics& m) {
    json = JsonWriter()
               .number("objectiveScore", m.objectiveScore)
               .integer("throttleMissCount", m.throttleMissCount)
               .number("missRate", m.missRate)
               .number("averageLeadTimeMs", m.averageLeadTimeMs)
               .number("lateWarningRate", m.lateWarningRate)
               .number("falsePositiveRate", m.falsePositiveRate)
               .number("fanCost", m.fanCost)
               .number("oscillationCost", m.oscillationCost)
               .number("quietPinningRate", m.quietPinningRate)
               .take();
}

// A fallback of 0.0 is the best possible miss or late-warning rate, whereas the placeholder card
// uses 1.0. A 0.0 in an old card can therefore mean that the rate was not recorded, and once the
// card is written again the two cases look the same.
void from_json(const Json& json, AdaptiveModelScoreMetrics& m) {
    JsonReader r(json, "AdaptiveModelScoreMetrics");
    m.objectiveScore = r.number("objectiveScore");
    m.throttleMissCount = r.integer("throttleMissCount");
    // Score cards written before these rates existed still read.
    m.missRate = r.optionalNumber("missRate").value_or(0.0);
    m.averageLeadTimeMs = r.number("averageLeadTimeMs");
    m.lateWarningRate = r.optionalNumber("lateWarningRate").value_or(0.0);
    m.falsePositiveRate = r.number("falsePositiveRate");
    m.fanCost = r.number("fanCost");
    m.oscillationCost = r.number("oscillationCost");
    m.quietPinningRate = r.optionalNumber("quietPinningRate").value_or(0.0);
}

void to_json(Json& json, const AdaptiveLeadModel& m) {
    // A named writer is needed because the weights are added by a visitor between the chained
    // calls. The visitor runs before forEachWeight returns, so capturing the writer by reference
    // is sound.
    JsonWriter writer;
    writer.integer("version", m.version).text("predictorName", m.predictorName);
    forEachWeight(m, [&writer](std::string_view key, double value) { writer.number(key, value); });
    writer.number("warningThreshold", m.warningThreshold)
        .number("horizonSeconds", m.horizonSeconds)
        .records("fanCurveKnots", m.fanCurveKnots)
        .number("learnedLagMs", m.learnedLagMs)
        .integers("trainedRunIDs", m.trainedRunIDs)
        .value("metrics", Json(m.metrics));
    json = writer.take();
}

void from_json(const Json& json, AdaptiveLeadModel& m) {
    JsonReader r(json, "AdaptiveLeadModel");
    m.version = r.integer("version");
    m.predictorName = r.text("predictorName");
    // The model is mutable here, so the visitor gets a reference and stores each number straight
    // into its member. Each of the nine keys is required.
    forEachWeight(m, [&r](std::string_view key, double& value) { value = r.number(key); });
    m.warningThreshold = r.number("warningThreshold");
    m.horizonSeconds = r.number("horizonSeconds");
    m.fanCurveKnots = r.records<FanCurveKnot>("fanCurveKnots");
    m.learnedLagMs = r.number("learnedLagMs");
    m.trainedRunIDs = r.integers("trainedRunIDs");
    m.metrics = r.record<AdaptiveModelScoreMetrics>("metrics");
}

void to_json(Json& json, const AdaptiveLeadModelV2& m) {
    json = JsonWriter()
               .text("predictorName", m.predictorName)
               .number("warningThreshold", m.warningThreshold)
               .number("horizonSeconds", m.horizonSeconds)
               .number("learnedLagMs", m.learnedLagMs)
               .records("fanCurveKnots", m.fanCurveKnots)
               .numberMap("featureWeights", m.featureWeights)
               .integers("trainedRunIDs", m.trainedRunIDs)
               .value("metrics", Json(m.metrics))
               .integer("version", m.version)
               .take();
}

// The weights are read as whatever names the map holds, so a missing or additional weight is not
// noticed here, unlike in the flat form; code that looks one up must allow for its absence.
void from_json(const Json& json, AdaptiveLeadModelV2& m) {
    JsonReader r(json, "AdaptiveLeadModelV2");
    m.predictorName = r.text("predictorName");
    m.warningThreshold = r.number("warningThreshold");
    m.horizonSeconds = r.number("horizonSeconds");
    m.learnedLagMs = r.number("learnedLagMs");
    m.fanCurveKnots = r.records<FanCurveKnot>("fanCurveKnots");
    m.featureWeights = r.numberMap("featureWeights");
    m.trainedRunIDs = r.integers("trainedRunIDs");
    m.metrics = r.record<AdaptiveModelScoreMetrics>("metrics");
    m.version = r.integer("version");
}

}  // namespace ordax
