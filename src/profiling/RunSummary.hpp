#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profiling/ProfilingRecords.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/LearnedModel.hpp"
#include "store/DecodedSampleRows.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"

namespace ordax {

// summary.md of a run export: 44 fixed lines on what the run did, how hot, how
// throttled and how loud it was, and the model it was judged against. Lines are
// joined by single line feeds with none after the last; numbers print with a
// point whatever the process locale.
namespace RunSummary {

struct Input {
    ProfilingRunRecord run;
    Date endedAt{};
    const std::vector<PersistedSampleRow>& samples;  // oldest first
    const std::vector<ControlEventRow>& controlEvents;
    const std::vector<ThrottleRow>& throttleEvents;
    std::optional<RunOutcomeExportRow> runOutcome;
    LearnedModel model;
    std::optional<HardwareCapabilityCalibration> hardwareCapabilityCalibration;
    // The service's learnt strict GPU clock floor, which the throttle flags use.
    std::optional<double> strictGPUClockFloorRatio;
};

// Never fails.
std::string build(const Input& input);
// The same from the samples' texts decoded already (DecodedSampleRows::of(input.samples)).
std::string build(const Input& input, const DecodedSampleRows& decoded);

// The summary's line naming its run, the one place an export folder says whose it is.
std::string runIDLine(std::int64_t runID);

}  // namespace RunSummary

}  // namespace ordax
