#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/LearningStateRows.hpp"
#include "store/RunDataRows.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// Reads a machine's learnt state as stored, on a connection the caller opened
// and closes. JSON columns are carried as text, never interpreted. Only a query
// that cannot be prepared fails (ProfilingServiceError::databaseError); a step
// error midway answers the rows read so far.
namespace LearningStateReader {

// Newest created_at first.
std::vector<AdaptiveModelExportRow> adaptiveModelRows(const SQLiteConnection& db,
                                                      std::string_view machineKey);
// Every machine's outcomes, by run id.
std::vector<RunOutcomeExportRow> runOutcomeRows(const SQLiteConnection& db);
// Oldest id first.
std::vector<ThrottleBoundaryExportRow> throttleBoundaryRows(const SQLiteConnection& db,
                                                            std::string_view machineKey);
std::vector<ContextSnapshotExportRow> contextSnapshotRows(const SQLiteConnection& db,
                                                          std::string_view machineKey);
std::optional<AdaptiveParameterStateExportRow> adaptiveParameterStateRow(
    const SQLiteConnection& db, std::string_view machineKey);

// The run_outcomes select list and the decoding of one of its rows, shared
// with the per-run outcome reader of the export.
inline constexpr std::string_view kRunOutcomeColumns =
    "SELECT run_id, throttle_count_confirmed, throttle_count_likely, fan_cost, lead_time_ms, "
    "model_id_used, pinning_indicator, context_id_used, banding_index, dominant_band_pct, "
    "same_step_ratio";
RunOutcomeExportRow decodeRunOutcome(const SQLiteStatement& row);

}  // namespace LearningStateReader

}  // namespace ordax
