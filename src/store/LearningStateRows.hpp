#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ordax {

// The learnt state of one machine as stored, JSON columns carried as their
// text. Times are seconds since 1970. A NULL column reads as the default below.

// One adaptive_models row.
struct AdaptiveModelExportRow {
    std::int64_t id = 0;
    double createdAt = 0;
    std::string status = "unknown";
    std::string modelJSON = "{}";
    std::string metricsJSON = "{}";
    std::string trainedRunIDsJSON = "[]";
    std::optional<std::string> quarantineReason;
    std::int64_t modelVersion = 0;

    bool operator==(const AdaptiveModelExportRow&) const = default;
};

// One throttle_boundary_history row.
struct ThrottleBoundaryExportRow {
    std::int64_t id = 0;
    std::int64_t runID = 0;
    std::string estimateJSON = "{}";
    double createdAt = 0;

    bool operator==(const ThrottleBoundaryExportRow&) const = default;
};

// One context_snapshots row.
struct ContextSnapshotExportRow {
    std::int64_t id = 0;
    std::int64_t runID = 0;
    std::string snapshotJSON = "{}";
    double createdAt = 0;

    bool operator==(const ContextSnapshotExportRow&) const = default;
};

// The machine's adaptive_parameter_state row, without its key.
struct AdaptiveParameterStateExportRow {
    std::string paramsJSON = "{}";
    std::string normalizersJSON = "{}";
    double updatedAt = 0;

    bool operator==(const AdaptiveParameterStateExportRow&) const = default;
};

}  // namespace ordax
