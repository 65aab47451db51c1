/*
 * Converts learnt models, risk weights, feature rows and outcome labels to and from JSON through
 * the to_json and from_json overloads that nlohmann::json finds by argument-dependent lookup.
 * Records go out through a JsonWriter and come back through a JsonReader that requires each key,
 * so a key renamed on one side alone makes decoding throw. The label is a bare string, checked
 * here without a JsonReader.
 */
#include "shared/LearnedModel.hpp"

namespace ordax {

namespace {

// The eleven features in their order, shared by the writer and the reader.
template <class Features, class Visit>
void forEachFeature(Features& f, Visit&& visit) {
    // Features deduces to a const type when writing and a mutable one when reading, so one list
    // serves both directions. Its order is the key order of the written object; reading looks keys
    // up by name.
    visit("hotTempC", f.hotTempC);
    visit("tempSlopeCps", f.tempSlopeCps);
    visit("totalPowerW", f.totalPowerW);
    visit("powerRampWps", f.powerRampWps);
    visit("cpuUtilPct", f.cpuUtilPct);
    visit("gpuUtilPct", f.gpuUtilPct);
    visit("pFreqMHz", f.pFreqMHz);
    visit("gpuFreqMHz", f.gpuFreqMHz);
    visit("pFreqDropPct", f.pFreqDropPct);
    visit("gpuFreqDropPct", f.gpuFreqDropPct);
    visit("gpuFreqRampMHzps", f.gpuFreqRampMHzps);
}

}  // namespace

void to_json(Json& json, const RiskWeights& w) {
    json = JsonWriter()
               .number("headroom", w.headroom)
               .number("slope", w.slope)
               .number("droop", w.droop)
               .number("utilization", w.utilization)
               .take();
}

void from_json(const Json& json, RiskWeights& w) {
    JsonReader r(json, "RiskWeights");
    w.headroom = r.number("headroom");
    w.slope = r.number("slope");
    w.droop = r.number("droop");
    w.utilization = r.number("utilization");
}

void to_json(Json& json, const LearnedModel& m) {
    // Json(m.riskWeights) runs the RiskWeights overload above, so the weights become a nested
    // object under one key.
    json = JsonWriter()
               .number("quietTempTargetC", m.quietTempTargetC)
               .number("performanceTempTargetC", m.performanceTempTargetC)
               .number("learnedThrottleTempC", m.learnedThrottleTempC)
               .number("baselineEFreqMHz", m.baselineEFreqMHz)
               .number("baselinePFreqMHz", m.baselinePFreqMHz)
               .number("baselineGPUFreqMHz", m.baselineGPUFreqMHz)
               .number("fanResponseLagMs", m.fanResponseLagMs)
               .value("riskWeights", Json(m.riskWeights))
               .number("quietFanCapRatio", m.quietFanCapRatio)
               .take();
}

void from_json(const Json& json, LearnedModel& m) {
    JsonReader r(json, "LearnedModel");
    m.quietTempTargetC = r.number("quietTempTargetC");
    m.performanceTempTargetC = r.number("performanceTempTargetC");
    m.learnedThrottleTempC = r.number("learnedThrottleTempC");
    m.baselineEFreqMHz = r.number("baselineEFreqMHz");
    m.baselinePFreqMHz = r.number("baselinePFreqMHz");
    m.baselineGPUFreqMHz = r.number("baselineGPUFreqMHz");
    m.fanResponseLagMs = r.number("fanResponseLagMs");
    // Runs the RiskWeights reader on the nested object; a weight missing there fails the whole
    // model.
    m.riskWeights = r.record<RiskWeights>("riskWeights");
    m.quietFanCapRatio = r.number("quietFanCapRatio");
}

void to_json(Json& json, const LeadSignalFeatures& features) {
    JsonWriter writer;
    forEachFeature(features,
                   [&writer](std::string_view key, double value) { writer.number(key, value); });
    json = writer.take();
}

void from_json(const Json& json, LeadSignalFeatures& features) {
    JsonReader reader(json, "LeadSignalFeatures");
    // The double& parameter makes the assignment land in the field itself; by value, features
    // would stay unchanged.
    forEachFeature(features,
                   [&reader](std::string_view key, double& value) { value = reader.number(key); });
}

void to_json(Json& json, ThrottleOutcomeLabel label) {
    json = std::string(toString(label));
}

void from_json(const Json& json, ThrottleOutcomeLabel& label) {
    // Checked first because get<std::string>() on another type throws the library's own
    // type_error, not JSONDecodingError.
    if (!json.is_string()) {
        throw JSONDecodingError("Expected a text for ThrottleOutcomeLabel");
    }
    const auto raw = json.get<std::string>();
    const auto parsed = fromString<ThrottleOutcomeLabel>(raw);
    if (!parsed) {
        throw JSONDecodingError("ThrottleOutcomeLabel: unknown raw value \"" + raw + "\"");
    }
    // Reached only with a known raw text, so a failed read leaves label as it was.
    label = *parsed;
}

}  // namespace ordax
