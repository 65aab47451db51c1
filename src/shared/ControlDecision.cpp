/*
 * Converts a control decision and its optional attribution to and from JSON. The writer and the
 * reader of a type spell the same keys and pair the same kinds, so a change to one side has to be
 * made on the other. The decision nests the attribution through the attribution's own conversion.
 */
#include "shared/ControlDecision.hpp"

namespace ordax {

void to_json(Json& json, const DecisionAttribution& a) {
    json = JsonWriter()
               .numberMap("riskComponents", a.riskComponents)
               .numberMap("normalizersUsed", a.normalizersUsed)
               .texts("constraintsApplied", a.constraintsApplied)
               .number("tempPathContribution", a.tempPathContribution)
               .number("adaptivePathContribution", a.adaptivePathContribution)
               .texts("fallbackFlags", a.fallbackFlags)
               .take();
}

void from_json(const Json& json, DecisionAttribution& a) {
    JsonReader r(json, "DecisionAttribution");
    a.riskComponents = r.numberMap("riskComponents");
    a.normalizersUsed = r.numberMap("normalizersUsed");
    a.constraintsApplied = r.texts("constraintsApplied");
    a.tempPathContribution = r.number("tempPathContribution");
    a.adaptivePathContribution = r.number("adaptivePathContribution");
    a.fallbackFlags = r.texts("fallbackFlags");
}

void to_json(Json& json, const ControlDecision& d) {
    JsonWriter writer;
    writer.enumeration("mode", d.mode)
        .numbers("requestedRPM", d.requestedRPM)
        .numbers("clampedRPM", d.clampedRPM)
        .text("reason", d.reason)
        .number("confidence", d.confidence)
        .number("risk", d.risk);
    // Tests presence, not content: an attribution with zero contributions and empty maps is still
    // written, while a decision without one gets no attribution key.
    if (d.attribution) {
        writer.value("attribution", Json(*d.attribution));
    }
    json = writer.take();
}

void from_json(const Json& json, ControlDecision& d) {
    JsonReader r(json, "ControlDecision");
    d.mode = r.enumeration<ControlMode>("mode");
    d.requestedRPM = r.numbers("requestedRPM");
    d.clampedRPM = r.numbers("clampedRPM");
    d.reason = r.text("reason");
    d.confidence = r.number("confidence");
    d.risk = r.number("risk");
    // Read as optional because to_json leaves this key out for a decision that has no attribution.
    d.attribution = r.optionalRecord<DecisionAttribution>("attribution");
}

}  // namespace ordax
