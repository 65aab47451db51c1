/*
 * Builds the exportable record of a run from a learned model and the fan speeds recorded during
 * the run, and carries that record to and from JSON. Stored rows are reduced to fan samples, the
 * samples are gathered per fan id, and each group is collapsed to a lowest speed, a highest speed
 * and two caps. The overloads taking rows only do the first reduction and hand on to those taking
 * samples, so both routes give the same result. Writers and readers are tied together by key text
 * alone: a key renamed on one side must be renamed on the other.
 */
#include "profiling/ExportedProfileModel.hpp"

#include <algorithm>

#include "shared/Defaults.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax {

ExportedProfileModel ExportedProfileModel::from(const LearnedModel& model,
                                                const std::vector<PersistedSampleRow>& rows) {
    return from(model, SampleRowFans::recordedFanSamples(rows));
}

ExportedProfileModel ExportedProfileModel::from(const LearnedModel& model,
                                                const SampleRowFans::RunFanSamples& runFans) {
    // The values are matched to the fields by position, so this order must follow the declaration
    // in the struct. Nearly all of them are doubles, and two swapped neighbours would still
    // compile and export under each other's key.
    return {model.quietTempTargetC,
            model.performanceTempTargetC,
            model.learnedThrottleTempC,
            model.fanResponseLagMs,
            model.riskWeights,
            Defaults::quietRampUpPerSecond,
            Defaults::quietRampDownPerSecond,
            Defaults::performanceRampUpPerSecond,
            Defaults::performanceRampDownPerSecond,
            perFanEnvelopes(runFans, model.quietFanCapRatio)};
}

std::vector<ProfileFanEnvelope> perFanEnvelopes(const std::vector<PersistedSampleRow>& rows,
                                                double quietCapRatio) {
    return perFanEnvelopes(SampleRowFans::recordedFanSamples(rows), quietCapRatio);
}

std::vector<ProfileFanEnvelope> perFanEnvelopes(const SampleRowFans::RunFanSamples& runFans,
                                                double quietCapRatio) {
    // A fan's position in ids is also its position in values; both loops below depend on that, and
    // the envelopes come out in the order of ids.
    const std::vector<std::int64_t> ids = SampleRowFans::recordedFanIDs(runFans);
    std::vector<std::vector<double>> values(ids.size());
    for (const auto& fans : runFans) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const PersistedFanSample* first = SampleRowFans::firstRecord(fans, ids[i]);
            // A fan may be absent from some rows; such a row adds nothing for it and still counts
            // for the other fans.
            if (first == nullptr) {
                continue;
            }
            // Actual and target speeds go into one pool, so a target that was never reached still
            // widens the range: actual speeds of 1200 and 1500 with a target of 1800 give a
            // maximum of 1800.
            if (first->actualRPM) {
                values[i].push_back(*first->actualRPM);
            }
            if (first->targetRPM) {
                values[i].push_back(*first->targetRPM);
            }
        }
    }
    std::vector<ProfileFanEnvelope> envelopes;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A fan whose records held neither speed yields nothing here, so there can be fewer
        // envelopes than ids.
        if (auto envelope = buildEnvelope(ids[i], values[i], quietCapRatio)) {
            envelopes.push_back(*envelope);
        }
    }
    return envelopes;
}

std::optional<ProfileFanEnvelope> buildEnvelope(std::int64_t fanID,
                                                const std::vector<double>& values,
                                                double quietCapRatio) {
    // For an empty range minmax_element returns the end iterator twice, which must not be
    // dereferenced below.
    if (values.empty()) {
        return std::nullopt;
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    // With speeds from 1000 to 3000, a ratio of 0.6 gives a cap of 1800, while 0.2 gives 600,
    // which is raised to 1000. A ratio above 1 puts the cap over the highest speed seen.
    const double quietCap = std::max(*high * quietCapRatio, *low);
    return ProfileFanEnvelope{fanID, *low, *high, quietCap, *high};
}

void to_json(Json& json, const ProfileFanEnvelope& e) {
    json = JsonWriter()
               .integer("fanID", e.fanID)
               .number("minRPM", e.minRPM)
               .number("maxRPM", e.maxRPM)
               .number("quietCapRPM", e.quietCapRPM)
               .number("performanceCapRPM", e.performanceCapRPM)
               .take();
}

void from_json(const Json& json, ProfileFanEnvelope& e) {
    JsonReader r(json, "ProfileFanEnvelope");
    e.fanID = r.integer("fanID");
    e.minRPM = r.number("minRPM");
    e.maxRPM = r.number("maxRPM");
    e.quietCapRPM = r.number("quietCapRPM");
    e.performanceCapRPM = r.number("performanceCapRPM");
}

void to_json(Json& json, const ExportedProfileModel& m) {
    json = JsonWriter()
               .number("quietTempTargetC", m.quietTempTargetC)
               .number("performanceTempTargetC", m.performanceTempTargetC)
               .number("learnedThrottleTempC", m.learnedThrottleTempC)
               .number("fanResponseLagMs", m.fanResponseLagMs)
               .value("riskWeights", Json(m.riskWeights))
               .number("quietRampUpRPMPerSec", m.quietRampUpRPMPerSec)
               .number("quietRampDownRPMPerSec", m.quietRampDownRPMPerSec)
               .number("performanceRampUpRPMPerSec", m.performanceRampUpRPMPerSec)
               .number("performanceRampDownRPMPerSec", m.performanceRampDownRPMPerSec)
               .records("perFan", m.perFan)
               .take();
}

void from_json(const Json& json, ExportedProfileModel& m) {
    JsonReader r(json, "ExportedProfileModel");
    m.quietTempTargetC = r.number("quietTempTargetC");
    m.performanceTempTargetC = r.number("performanceTempTargetC");
    m.learnedThrottleTempC = r.number("learnedThrottleTempC");
    m.fanResponseLagMs = r.number("fanResponseLagMs");
    m.riskWeights = r.record<RiskWeights>("riskWeights");
    m.quietRampUpRPMPerSec = r.number("quietRampUpRPMPerSec");
    m.quietRampDownRPMPerSec = r.number("quietRampDownRPMPerSec");
    m.performanceRampUpRPMPerSec = r.number("performanceRampUpRPMPerSec");
    m.performanceRampDownRPMPerSec = r.number("performanceRampDownRPMPerSec");
    m.perFan = r.records<ProfileFanEnvelope>("perFan");
}

}  // namespace ordax
