#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/ControlMode.hpp"
#include "shared/Date.hpp"
#include "shared/EnumText.hpp"

namespace ordax {

// What a capture exercises; stored and shown as its raw text.
enum class ProfilingScenario { cpuStress, gpuStress, mixedStress, realWorkflowCapture };

template <>
struct EnumTraits<ProfilingScenario> {
    static constexpr std::array<std::pair<ProfilingScenario, std::string_view>, 4> cases{{
        {ProfilingScenario::cpuStress, "CPU Stress"},
        {ProfilingScenario::gpuStress, "GPU Stress"},
        {ProfilingScenario::mixedStress, "Mixed Stress"},
        {ProfilingScenario::realWorkflowCapture, "Real Workflow Capture"},
    }};
};

struct ProfilingPassPlan {
    ProfilingScenario scenario = ProfilingScenario::cpuStress;
    ControlMode mode = ControlMode::quiet;
    std::int64_t durationSeconds = 0;

    bool operator==(const ProfilingPassPlan&) const = default;
};

// One profiling_runs row. A run is open while it has no end.
struct ProfilingRunRecord {
    std::int64_t id = 0;
    Date startedAt{};
    std::optional<Date> endedAt;
    ProfilingScenario scenario = ProfilingScenario::realWorkflowCapture;
    ControlMode mode = ControlMode::quiet;
    std::string modelID;
    std::string modelSource;
    std::string notes;

    bool operator==(const ProfilingRunRecord&) const = default;
};

// The rows one prune removed, table by table.
struct ProfilingExportPruneResult {
    std::int64_t sampleRowsDeleted = 0;
    std::int64_t probeRowsDeleted = 0;
    std::int64_t controlEventRowsDeleted = 0;
    std::int64_t throttleEventRowsDeleted = 0;
    std::int64_t runtimeEventRowsDeleted = 0;
    std::int64_t runOutcomeRowsDeleted = 0;
    std::int64_t throttleBoundaryRowsDeleted = 0;
    std::int64_t contextSnapshotRowsDeleted = 0;
    std::int64_t profilingRunRowsDeleted = 0;

    std::int64_t totalRowsDeleted() const {
        return sampleRowsDeleted + probeRowsDeleted + controlEventRowsDeleted +
               throttleEventRowsDeleted + runtimeEventRowsDeleted + runOutcomeRowsDeleted +
               throttleBoundaryRowsDeleted + contextSnapshotRowsDeleted + profilingRunRowsDeleted;
    }

    bool operator==(const ProfilingExportPruneResult&) const = default;
};

// Where one run export put its files. The probe census files are not listed.
struct ProfilingExportArtifacts {
    std::filesystem::path directory;
    std::filesystem::path summaryMarkdown;
    std::filesystem::path samplesCSV;
    std::filesystem::path modelJSON;
    std::filesystem::path machineJSON;

    // The files an export writes into `folder`, by the names it gives them.
    static ProfilingExportArtifacts in(const std::filesystem::path& folder) {
        return {folder, folder / "summary.md", folder / "samples.csv", folder / "model.json",
                folder / "machine.json"};
    }

    bool operator==(const ProfilingExportArtifacts&) const = default;
};

// One file of an export folder as it was written: its name in the folder and
// its size in bytes. A file that later reads shorter, or is gone, was damaged.
struct ExportedFile {
    std::string name;
    std::uintmax_t size = 0;

    bool operator==(const ExportedFile&) const = default;
};

// Told the name an export folder is about to take, with the files in it, just
// before it takes it: a process killed right after the rename has said where.
using ExportPlacementNotice = std::function<void(const std::filesystem::path& folder,
                                                 const std::vector<ExportedFile>& files)>;

}  // namespace ordax
