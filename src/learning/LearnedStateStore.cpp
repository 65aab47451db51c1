/*
 * Keeps the learnt control state in SQLite as JSON text, with each query and write bound to one
 * machine key. Context snapshots and throttle boundaries are appended as history and read back as
 * the newest row, while parameters and normalisers share a single row per machine that is
 * overwritten. Reads treat a missing row and undecodable JSON alike, as absent. Loading the
 * parameter state does more than read: it also refreshes the strict floor cache and replaces
 * unusable parameter values in the result.
 */
#include "learning/LearnedStateStore.hpp"

#include <cmath>
#include <string_view>

#include "learning/LearningStatements.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

using LearningStatements::complete;
using LearningStatements::prepare;
using Step = SQLiteStatement::Step;

// A stored record that no longer decodes reads as absent.
template <class Record>
std::optional<Record> decodedOrNothing(const std::optional<std::string>& json) {
    // An SQL NULL column arrives here as an empty optional and counts as absent too.
    if (!json) {
        return std::nullopt;
    }
    try {
        return decodeJSONText<Record>(*json);
    } catch (const JSONDecodingError&) {
        // Both the decoder's own error and the JSON library's exceptions must be caught, since
        // text can be malformed or be valid JSON of the wrong shape. Other exceptions pass through
        // to the caller.
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Both ends are excluded: 0 stands for no ratio, and 1 is refused as well, as are NaN and the
// infinities.
bool isRatio(double value) {
    return std::isfinite(value) && value > 0 && value < 1;
}

}  // namespace

LearnedStateStore::LearnedStateStore(const SQLiteConnection& db, std::string machineKey,
                                     const Clock& clock)
    : db_(db), machineKey_(std::move(machineKey)), clock_(clock) {}

std::int64_t LearnedStateStore::insertContextSnapshot(std::int64_t runID,
                                                      const ControlContextSnapshot& snapshot) {
    // The column order must stay machine key, run, JSON, time, because insertHistoryRow binds the
    // four placeholders by position for both history tables.
    SQLiteStatement insert = prepare(db_,
                                     "INSERT INTO context_snapshots(machine_key, run_id, "
                                     "snapshot_json, created_at) VALUES(?, ?, ?, ?)",
                                     "failed to insert context snapshot: ");
    return insertHistoryRow(std::move(insert), runID, encodeJSONText(snapshot),
                            "failed to persist context snapshot: ");
}

std::int64_t LearnedStateStore::insertThrottleBoundaryHistory(
    std::int64_t runID, const ThrottleBoundaryEstimate& estimate) {
    SQLiteStatement insert = prepare(db_,
                                     "INSERT INTO throttle_boundary_history(machine_key, run_id, "
                                     "estimate_json, created_at) VALUES(?, ?, ?, ?)",
                                     "failed to insert throttle boundary history: ");
    return insertHistoryRow(std::move(insert), runID, encodeJSONText(estimate),
                            "failed to persist throttle boundary history: ");
}

// Takes over the prepared statement, fills it and runs it; the caller chooses the table through
// the SQL and the error text through failingStep.
std::int64_t LearnedStateStore::insertHistoryRow(SQLiteStatement insert, std::int64_t runID,
                                                 const std::string& json,
                                                 std::string_view failingStep) {
    insert.bindText(1, machineKey_);
    insert.bindInt64(2, runID);
    insert.bindText(3, json);
    insert.bindDouble(4, unixSeconds(clock_.now()));
    complete(insert, db_, failingStep);
    // SQLite keeps this id per connection, so it has to be read before another insert runs on the
    // same connection.
    return db_.lastInsertRowID();
}

void LearnedStateStore::upsertAdaptiveParameterState(const AdaptiveControllerParameters& params,
                                                     const AdaptiveNormalizerState& normalizers) {
    // The conflict clause needs a unique machine_key. The first write inserts the row and later
    // ones replace both JSON columns and the time in one statement, so parameters and normalisers
    // from different writes never mix.
    SQLiteStatement write = prepare(db_,
                                    "INSERT INTO adaptive_parameter_state(machine_key, "
                                    "params_json, normalizers_json, updated_at) "
                                    "VALUES(?, ?, ?, ?) "
                                    "ON CONFLICT(machine_key) DO UPDATE SET "
                                    "params_json = excluded.params_json, "
                                    "normalizers_json = excluded.normalizers_json, "
                                    "updated_at = excluded.updated_at",
                                    "failed to write adaptive parameter state: ");
    // Both records are encoded before the statement runs, so a failure to encode leaves the stored
    // row as it was.
    const std::string paramsJSON = encodeJSONText(params);
    const std::string normalizersJSON = encodeJSONText(normalizers);
    write.bindText(1, machineKey_);
    write.bindText(2, paramsJSON);
    write.bindText(3, normalizersJSON);
    write.bindDouble(4, unixSeconds(clock_.now()));
    complete(write, db_, "failed to persist adaptive parameter state: ");
}

std::optional<ThrottleBoundaryEstimate> LearnedStateStore::latestThrottleBoundaryEstimate() {
    // The id breaks ties between rows stored with the same time, so the later insert wins.
    SQLiteStatement query = prepare(db_,
                                    "SELECT estimate_json FROM throttle_boundary_history "
                                    "WHERE machine_key = ? ORDER BY created_at DESC, id DESC "
                                    "LIMIT 1",
                                    "failed to query throttle boundary estimate: ");
    query.bindText(1, machineKey_);
    if (query.step() != Step::row) {
        return std::nullopt;
    }
    // Only the newest row is considered: if its JSON no longer decodes, the result is absent and
    // older rows are not tried.
    return decodedOrNothing<ThrottleBoundaryEstimate>(query.optionalText(0));
}

std::optional<ControlContextSnapshot> LearnedStateStore::latestControlContextSnapshot() {
    SQLiteStatement query = prepare(db_,
                                    "SELECT snapshot_json FROM context_snapshots "
                                    "WHERE machine_key = ? ORDER BY created_at DESC, id DESC "
                                    "LIMIT 1",
                                    "failed to query control context snapshot: ");
    query.bindText(1, machineKey_);
    if (query.step() != Step::row) {
        return std::nullopt;
    }
    return decodedOrNothing<ControlContextSnapshot>(query.optionalText(0));
}

AdaptiveParameterState LearnedStateStore::latestAdaptiveParameterState(
    StrictGPUClockFloor::Cache& floorCache) {
    AdaptiveParameterState state;
    {
        // The block ends the statement's life before the next query. It is stepped only once, to
        // its first row, and an unfinished SELECT would keep a read open on the connection.
        SQLiteStatement query = prepare(db_,
                                        "SELECT params_json, normalizers_json "
                                        "FROM adaptive_parameter_state WHERE machine_key = ? "
                                        "LIMIT 1",
                                        "failed to query adaptive parameter state: ");
        query.bindText(1, machineKey_);
        // Without a stored row the state comes back empty and the floor cache is left untouched.
        if (query.step() != Step::row) {
            return state;
        }
        // The two columns decode independently, so one can be absent while the other is present.
        state.params = decodedOrNothing<AdaptiveControllerParameters>(query.optionalText(0));
        state.normalizers = decodedOrNothing<AdaptiveNormalizerState>(query.optionalText(1));
    }

    const std::optional<double> learnt = StrictGPUClockFloor::learnedRatioPreferringSystemAuto(db_);
    // The cache is refreshed even when no ratio was learnt or the parameters did not decode; the
    // lookup does not depend on them.
    floorCache.store(learnt);

    if (state.params) {
        AdaptiveControllerParameters& params = *state.params;
        // A usable stored ratio wins over the learnt one. A stored 1.0 with 0.82 learnt becomes
        // 0.82, and with nothing learnt it becomes 0, which isRatio rejects again on a later load.
        if (!isRatio(params.strictGPUClockFloorRatio)) {
            params.strictGPUClockFloorRatio = learnt.value_or(0);
        }
        // A multiplier of exactly 1.0 is kept; smaller, NaN or infinite values take the default.
        // Both replacements change only the returned state, not the stored row.
        if (!(std::isfinite(params.lowLoadRampDownMultiplier) &&
              params.lowLoadRampDownMultiplier >= 1.0)) {
            params.lowLoadRampDownMultiplier = Defaults::adaptiveLowLoadRampDownMultiplier;
        }
    }
    return state;
}

}  // namespace ordax
