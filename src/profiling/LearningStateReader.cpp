#include "profiling/LearningStateReader.hpp"

#include "profiling/ProfilingDatabase.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax::LearningStateReader {

namespace {

// The caller's text becomes the start of the error, and the connection is passed along with it.
// Later code can therefore take the statement as valid.
SQLiteStatement prepare(const SQLiteConnection& db, std::string_view sql,
                        std::string_view failureText) {
    SQLiteStatement statement = db.prepare(sql);
    if (!statement) {
        throw ProfilingServiceError::databaseError(failureText, db);
    }
    return statement;
}

// SQLite's 32-bit column read keeps the low 32 bits of the stored integer.
std::int64_t int32Column(const SQLiteStatement& row, int column) {
    // Going through the unsigned type drops the high bits first, and the signed cast then restores
    // the sign: a stored 4294967297 reads as 1, and 2147483648 reads as -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(row.columnInt64(column)));
}

// Runs a query whose parameters are already bound. The decoder receives the statement itself,
// standing on the current row, so it has to take its values before the next step. The loop ends on
// any answer other than a row.
template <class Row, class Decode>
std::vector<Row> rows(SQLiteStatement& query, Decode decode) {
    std::vector<Row> result;
    while (query.step() == SQLiteStatement::Step::row) {
        result.push_back(decode(query));
    }
    return result;
}

}  // namespace

// The column numbers follow the order of kRunOutcomeColumns; a column added or moved there must be
// changed here too, or values land in the wrong fields.
RunOutcomeExportRow decodeRunOutcome(const SQLiteStatement& row) {
    RunOutcomeExportRow outcome;
    outcome.runID = row.columnInt64(0);
    outcome.throttleCountConfirmed = int32Column(row, 1);
    outcome.throttleCountLikely = int32Column(row, 2);
    outcome.fanCost = row.columnDouble(3);
    outcome.leadTimeMs = row.columnDouble(4);
    // The model and context ids stay optional, so a run without one is not confused with a run
    // whose id is 0.
    outcome.modelIDUsed = row.optionalInt64(5);
    outcome.pinningIndicator = row.columnDouble(6);
    outcome.contextIDUsed = row.optionalInt64(7);
    outcome.bandingIndex = row.columnDouble(8);
    outcome.dominantBandPct = row.columnDouble(9);
    outcome.sameStepRatio = row.columnDouble(10);
    return outcome;
}

std::vector<AdaptiveModelExportRow> adaptiveModelRows(const SQLiteConnection& db,
                                                      std::string_view machineKey) {
    SQLiteStatement query = prepare(db,
                                    "SELECT id, created_at, status, model_json, metrics_json, "
                                    "trained_run_ids, quarantine_reason, model_version\n"
                                    "FROM adaptive_models\n"
                                    "WHERE machine_key = ?\n"
                                    "ORDER BY created_at DESC",
                                    "failed to query adaptive model rows: ");
    // Parameters count from 1, whereas the result columns read below count from 0.
    query.bindText(1, machineKey);
    return rows<AdaptiveModelExportRow>(query, [](const SQLiteStatement& row) {
        AdaptiveModelExportRow model;
        model.id = row.columnInt64(0);
        model.createdAt = row.columnDouble(1);
        // NULL columns get a default of the shape a reader expects: an object for the model and
        // its metrics, an array for the run ids. The quarantine reason has no default, which keeps
        // NULL distinct from an empty text.
        model.status = row.optionalText(2).value_or("unknown");
        model.modelJSON = row.optionalText(3).value_or("{}");
        model.metricsJSON = row.optionalText(4).value_or("{}");
        model.trainedRunIDsJSON = row.optionalText(5).value_or("[]");
        model.quarantineReason = row.optionalText(6);
        model.modelVersion = int32Column(row, 7);
        return model;
    });
}

std::vector<RunOutcomeExportRow> runOutcomeRows(const SQLiteConnection& db) {
    // The select list ends without a space or line break, so the text added to it has to begin
    // with one.
    SQLiteStatement query =
        prepare(db, std::string(kRunOutcomeColumns) + "\nFROM run_outcomes\nORDER BY run_id ASC",
                "failed to query run outcomes: ");
    return rows<RunOutcomeExportRow>(query, decodeRunOutcome);
}

std::vector<ThrottleBoundaryExportRow> throttleBoundaryRows(const SQLiteConnection& db,
                                                            std::string_view machineKey) {
    SQLiteStatement query = prepare(db,
                                    "SELECT id, run_id, estimate_json, created_at\n"
                                    "FROM throttle_boundary_history\n"
                                    "WHERE machine_key = ?\n"
                                    "ORDER BY id ASC",
                                    "failed to query throttle boundary history: ");
    query.bindText(1, machineKey);
    return rows<ThrottleBoundaryExportRow>(query, [](const SQLiteStatement& row) {
        // Filled by position: id, run id, JSON text, creation time, in the order of the select
        // list.
        return ThrottleBoundaryExportRow{row.columnInt64(0), row.columnInt64(1),
                                         row.optionalText(2).value_or("{}"), row.columnDouble(3)};
    });
}

std::vector<ContextSnapshotExportRow> contextSnapshotRows(const SQLiteConnection& db,
                                                          std::string_view machineKey) {
    SQLiteStatement query = prepare(db,
                                    "SELECT id, run_id, snapshot_json, created_at\n"
                                    "FROM context_snapshots\n"
                                    "WHERE machine_key = ?\n"
                                    "ORDER BY id ASC",
                                    "failed to query context snapshots: ");
    query.bindText(1, machineKey);
    return rows<ContextSnapshotExportRow>(query, [](const SQLiteStatement& row) {
        return ContextSnapshotExportRow{row.columnInt64(0), row.columnInt64(1),
                                        row.optionalText(2).value_or("{}"), row.columnDouble(3)};
    });
}

std::optional<AdaptiveParameterStateExportRow> adaptiveParameterStateRow(
    const SQLiteConnection& db, std::string_view machineKey) {
    SQLiteStatement query = prepare(db,
                                    "SELECT params_json, normalizers_json, updated_at\n"
                                    "FROM adaptive_parameter_state\n"
                                    "WHERE machine_key = ?\n"
                                    "LIMIT 1",
                                    "failed to query adaptive parameter state rows: ");
    query.bindText(1, machineKey);
    // At most one row can come back, so a single step is enough. A machine with no stored state
    // and a step that fails both answer nothing.
    if (query.step() != SQLiteStatement::Step::row) {
        return std::nullopt;
    }
    return AdaptiveParameterStateExportRow{query.optionalText(0).value_or("{}"),
                                           query.optionalText(1).value_or("{}"),
                                           query.columnDouble(2)};
}

}  // namespace ordax::LearningStateReader
