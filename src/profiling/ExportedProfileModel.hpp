#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/Json.hpp"
#include "shared/LearnedModel.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax {

// One fan's speed range in a run and the caps quiet and performance control
// would use on it.
struct ProfileFanEnvelope {
    std::int64_t fanID = 0;
    double minRPM = 0;
    double maxRPM = 0;
    double quietCapRPM = 0;  // maxRPM × the model's quiet cap ratio, never below minRPM
    double performanceCapRPM = 0;

    bool operator==(const ProfileFanEnvelope&) const = default;
};

// model.json of a run export: the model the run was judged against, the fixed
// fan ramps and the per-fan envelopes. Every key is always present.
struct ExportedProfileModel {
    double quietTempTargetC = 0;
    double performanceTempTargetC = 0;
    double learnedThrottleTempC = 0;
    double fanResponseLagMs = 0;
    RiskWeights riskWeights;
    double quietRampUpRPMPerSec = 0;
    double quietRampDownRPMPerSec = 0;
    double performanceRampUpRPMPerSec = 0;
    double performanceRampDownRPMPerSec = 0;
    std::vector<ProfileFanEnvelope> perFan;  // ascending by fan id

    // The model's targets, lag and weights, the control loop's compiled-in
    // ramps, and the envelopes of the rows under the model's quiet cap ratio.
    static ExportedProfileModel from(const LearnedModel& model,
                                     const std::vector<PersistedSampleRow>& rows);
    static ExportedProfileModel from(const LearnedModel& model,
                                     const SampleRowFans::RunFanSamples& runFans);

    bool operator==(const ExportedProfileModel&) const = default;
};

// For every fan recorded in the rows, the first record of the fan in each row
// gives its usable actual and target speeds (never its maximum); a fan with
// none gets no envelope.
std::vector<ProfileFanEnvelope> perFanEnvelopes(const std::vector<PersistedSampleRow>& rows,
                                                double quietCapRatio);
std::vector<ProfileFanEnvelope> perFanEnvelopes(const SampleRowFans::RunFanSamples& runFans,
                                                double quietCapRatio);
// Nothing for no values. The ratio is not clamped.
std::optional<ProfileFanEnvelope> buildEnvelope(std::int64_t fanID,
                                                const std::vector<double>& values,
                                                double quietCapRatio);

void to_json(Json& json, const ProfileFanEnvelope& envelope);
void from_json(const Json& json, ProfileFanEnvelope& envelope);
void to_json(Json& json, const ExportedProfileModel& model);
void from_json(const Json& json, ExportedProfileModel& model);

}  // namespace ordax
