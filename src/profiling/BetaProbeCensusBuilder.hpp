#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profiling/BetaProbeBaselineCatalog.hpp"
#include "profiling/BetaProbeCensusSnapshot.hpp"
#include "profiling/ExportedMachineSnapshot.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "shared/Json.hpp"
#include "store/PersistedSampleRow.hpp"

namespace ordax {

struct BetaProbeRunContext {
    std::int64_t id = 0;
    std::string scenario;  // the scenario's raw text
    std::string mode;      // the mode's raw text
    std::string modelID;
    std::string modelSource;

    bool operator==(const BetaProbeRunContext&) const = default;
};

struct BetaProbeSampleCounts {
    std::int64_t totalSamples = 0;
    std::int64_t samplesWithProbePayload = 0;

    bool operator==(const BetaProbeSampleCounts&) const = default;
};

struct BetaProbeCensusReport {
    std::int64_t schemaVersion = 1;
    std::string baselineID;
    std::string generatedAt;  // ISO 8601 UTC with milliseconds
    BetaProbeRunContext run;
    BetaProbeSampleCounts sampleCounts;
    BetaProbeCensusSnapshot observed;
    BetaProbeCensusSnapshot missingVsBaseline;
    BetaProbeCensusSnapshot newOnTester;

    bool operator==(const BetaProbeCensusReport&) const = default;
};

struct BetaProbeCensusArtifacts {
    std::string reportJSON;  // beta_probe_census.json
    std::string markdown;    // beta_probe_census.md
};

// What a tester's machine produced of the experimental probes in one run, set
// against the compiled-in baseline: observed, missing versus the baseline and
// new on the tester's machine. Pure; any thread.
namespace BetaProbeCensusBuilder {

// The report as JSON (snake_case keys, sorted, pretty-printed) and as
// Markdown. Fails only when the report cannot be encoded.
BetaProbeCensusArtifacts build(
    const ProfilingRunRecord& run, const std::vector<PersistedSampleRow>& rows,
    const ExportedMachineSnapshot& machineSnapshot, Date generatedAt,
    const BetaProbeBaselineCatalog::Seed& baseline = BetaProbeBaselineCatalog::seed());

// The same with the rows' payload keys already gathered (see probePayloadTopLevelKeys).
BetaProbeCensusArtifacts build(
    const ProfilingRunRecord& run, const std::vector<PersistedSampleRow>& rows,
    std::vector<std::string> payloadKeys, const ExportedMachineSnapshot& machineSnapshot,
    Date generatedAt,
    const BetaProbeBaselineCatalog::Seed& baseline = BetaProbeBaselineCatalog::seed());

BetaProbeCensusReport report(const ProfilingRunRecord& run,
                             const std::vector<PersistedSampleRow>& rows,
                             const ExportedMachineSnapshot& machineSnapshot, Date generatedAt,
                             const BetaProbeBaselineCatalog::Seed& baseline);

BetaProbeCensusSnapshot observedSnapshot(const std::vector<PersistedSampleRow>& rows,
                                         const ExportedMachineSnapshot& machineSnapshot);

// The keys of the rows' probe payloads that are JSON objects, sorted: the one
// part of the census that reads every row, so an export may gather it early.
std::vector<std::string> probePayloadTopLevelKeys(const std::vector<PersistedSampleRow>& rows);

// The top-level keys of a record's JSON whose value is the Boolean true, sorted.
std::vector<std::string> trueBooleanKeys(const Json& encoded);
// Trimmed of white space and line ends, empty ones dropped, distinct, sorted.
std::vector<std::string> normalizedStrings(const std::vector<std::string>& texts);
// Rows whose probe JSON is present and not blank.
std::int64_t rowsWithProbePayload(const std::vector<PersistedSampleRow>& rows);

std::string previewLine(std::string_view label, const std::vector<std::string>& values,
                        std::size_t maxItems);
// One line per set, in field order, labelled "<prefix>.<set label>".
std::vector<std::string> previewLines(std::string_view titlePrefix,
                                      const BetaProbeCensusSnapshot& snapshot);
std::string markdownSummary(const BetaProbeCensusReport& report);

// The report's JSON form, keys in snake case.
Json reportJSON(const BetaProbeCensusReport& report);

}  // namespace BetaProbeCensusBuilder

}  // namespace ordax
