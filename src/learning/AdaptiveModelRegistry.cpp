/*
 * Keeps track of which adaptive model is in use for a machine key, in two tables: adaptive_models
 * holds every stored model with its status, and active_model_state points each key at one of them.
 * Asking for the active model follows that pointer, decodes the stored JSON and checks it. A
 * missing model is replaced by a stored default, and a rejected one is quarantined in favour of an
 * older valid model or the default. So a read can write to both tables and append runtime events.
 * Statuses and the pointer are written by separate statements, so code that changes one has to
 * keep the other in step.
 */
#include "learning/AdaptiveModelRegistry.hpp"

#include "learning/AdaptiveModelValidation.hpp"
#include "learning/LearningStatements.hpp"
#include "shared/Defaults.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

namespace {

using LearningStatements::complete;
using LearningStatements::prepare;
using Step = SQLiteStatement::Step;

// Serves both as the quarantine reason stored with the model and as the text of the reset event.
constexpr std::string_view kThermalOnlyReason =
    "thermal-only promoted profile reset to remove banding";

void bindStatus(SQLiteStatement& statement, int index, AdaptiveModelStatus status) {
    statement.bindText(index, toString(status));
}

// The run IDs are cleared so that the stored default does not claim to have been trained on any
// run.
AdaptiveLeadModel defaultModelToStore() {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.trainedRunIDs.clear();
    return model;
}

// Two reasons "a" and "b" give "a; b"; an empty list gives an empty note.
std::string joined(const std::vector<std::string>& reasons) {
    std::string note;
    for (const std::string& reason : reasons) {
        if (!note.empty()) {
            note += "; ";
        }
        note += reason;
    }
    return note;
}

}  // namespace

AdaptiveModelRegistry::AdaptiveModelRegistry(const SQLiteConnection& db, std::string machineKey,
                                             const Clock& clock, EventRing& events)
    : db_(db), machineKey_(std::move(machineKey)), clock_(clock), events_(events) {}

// Hands back a usable model or throws: no pointer, or a pointer to a row that is gone or has no
// JSON, leads to a fresh default. JSON that does not decode is not recovered from here; the
// decoding error passes to the caller.
StoredAdaptiveModel AdaptiveModelRegistry::activeAdaptiveModel() {
    const auto id = activeModelID();
    if (!id) {
        return bootstrapDefaultAdaptiveModel();
    }
    const auto model = adaptiveModel(*id);
    if (!model) {
        return bootstrapDefaultAdaptiveModel();
    }
    // Checked before the guardrails: a thermal-only model is reset even when valid.
    if (asciiLowercased(model->predictorName).find("thermal-only") != std::string::npos) {
        // This path leaves two events: the quarantine itself reports one, and the reset below adds
        // its own.
        StoredAdaptiveModel replacement =
            quarantineModelAndRecover(*id, {std::string(kThermalOnlyReason)});
        report("Adaptive model reset applied: " + std::string(kThermalOnlyReason),
               EventLevel::warning, RuntimeEventType::modelResetApplied);
        return replacement;
    }
    AdaptiveModelValidationResult validation = validateAdaptiveModel(*model);
    if (validation.isValid) {
        return {*id, *model};
    }
    return quarantineModelAndRecover(*id, validation.reasons);
}

// Looks under this machine key first, and only then for a pointer stored under any key. A pointer
// found that way is copied to this key, so the next call ends at the first lookup and the
// migration is reported once.
std::optional<std::int64_t> AdaptiveModelRegistry::activeModelID() {
    if (const auto exact = exactActiveModelID()) {
        return exact;
    }
    const auto legacy = latestKnownActiveModelID();
    if (!legacy) {
        return std::nullopt;
    }
    setActiveModelState(*legacy);
    report("Adaptive model identity migrated to stable machine key", EventLevel::info,
           RuntimeEventType::generic);
    return legacy;
}

std::optional<std::int64_t> AdaptiveModelRegistry::exactActiveModelID() {
    SQLiteStatement query =
        prepare(db_, "SELECT active_model_id FROM active_model_state WHERE machine_key = ? LIMIT 1",
                "failed to query active model: ");
    query.bindText(1, machineKey_);
    if (query.step() != Step::row) {
        return std::nullopt;
    }
    // A row whose model ID is NULL counts as no active model, just like a missing row.
    return query.optionalInt64(0);
}

// Deliberately not filtered by machine key: the most recently updated pointer wins, whichever key
// wrote it. The join drops pointers to models that no longer exist, and IS NOT, unlike !=, keeps
// models whose status is NULL.
std::optional<std::int64_t> AdaptiveModelRegistry::latestKnownActiveModelID() {
    SQLiteStatement query = prepare(db_,
                                    "SELECT s.active_model_id FROM active_model_state s "
                                    "JOIN adaptive_models m ON m.id = s.active_model_id "
                                    "WHERE m.status IS NOT ? "
                                    "ORDER BY s.updated_at DESC LIMIT 1",
                                    "failed to query legacy active model: ");
    bindStatus(query, 1, AdaptiveModelStatus::quarantined);
    if (query.step() != Step::row) {
        return std::nullopt;
    }
    return query.optionalInt64(0);
}

// Keeps one row per machine key: a second call for the same key overwrites the model ID and time
// instead of adding a row. The conflict clause relies on machine_key being unique in the table.
// Model statuses are not touched here.
void AdaptiveModelRegistry::setActiveModelState(std::int64_t activeModelID) {
    SQLiteStatement write = prepare(db_,
                                    "INSERT INTO active_model_state(machine_key, active_model_id, "
                                    "updated_at) VALUES(?, ?, ?) "
                                    "ON CONFLICT(machine_key) DO UPDATE SET "
                                    "active_model_id = excluded.active_model_id, "
                                    "updated_at = excluded.updated_at",
                                    "failed to write active model state: ");
    write.bindText(1, machineKey_);
    write.bindInt64(2, activeModelID);
    write.bindDouble(3, nowUnixSeconds());
    complete(write, db_, "failed to persist active model state: ");
}

// Absent when the row is missing or its JSON is NULL. The status is not looked at, so a
// quarantined model can be read by ID too.
std::optional<AdaptiveLeadModel> AdaptiveModelRegistry::adaptiveModel(std::int64_t id) {
    SQLiteStatement query =
        prepare(db_, "SELECT model_json FROM adaptive_models WHERE id = ? LIMIT 1",
                "failed to read adaptive model: ");
    query.bindInt64(1, id);
    if (query.step() != Step::row) {
        return std::nullopt;
    }
    const auto json = query.optionalText(0);
    if (!json) {
        return std::nullopt;
    }
    return decodeJSONText<AdaptiveLeadModel>(*json);
}

// The reason is overwritten every time: passing nullopt clears an earlier one, as happens when a
// fallback becomes active.
void AdaptiveModelRegistry::updateAdaptiveModelStatus(
    std::int64_t id, AdaptiveModelStatus status,
    const std::optional<std::string>& quarantineReason) {
    SQLiteStatement write =
        prepare(db_, "UPDATE adaptive_models SET status = ?, quarantine_reason = ? WHERE id = ?",
                "failed to update adaptive model status: ");
    bindStatus(write, 1, status);
    write.bindOptionalText(2, quarantineReason);
    write.bindInt64(3, id);
    complete(write, db_, "failed to set adaptive model status: ");
}

// Adds the row and returns its ID, but does not make the model the one in use; for that the caller
// must also call setActiveModelState, even when the status is active.
std::int64_t AdaptiveModelRegistry::insertAdaptiveModel(
    AdaptiveModelStatus status, const AdaptiveLeadModel& model,
    const std::optional<std::string>& quarantineReason) {
    SQLiteStatement write =
        prepare(db_,
                "INSERT INTO adaptive_models(created_at, machine_key, status, model_json, "
                "metrics_json, trained_run_ids, quarantine_reason, model_version) "
                "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                "failed to insert adaptive model: ");
    const std::string modelJSON = encodeJSONText(model);
    const std::string metricsJSON = encodeJSONText(model.metrics);
    // Metrics and run IDs also get columns of their own beside the full model JSON.
    const std::string runIDsJSON = encodeJSON(Json(model.trainedRunIDs));
    write.bindDouble(1, nowUnixSeconds());
    write.bindText(2, machineKey_);
    bindStatus(write, 3, status);
    write.bindText(4, modelJSON);
    write.bindText(5, metricsJSON);
    write.bindText(6, runIDsJSON);
    write.bindOptionalText(7, quarantineReason);
    // Kept whole: SQLite integers are 64-bit, and narrowing a stored version
    // could only lose it.
    write.bindInt64(8, model.version);
    complete(write, db_, "failed to persist adaptive model: ");
    // Must be read straight after the insert, since another insert on this connection would
    // replace the value.
    return db_.lastInsertRowID();
}

// Goes through this machine's models in order of preference and returns the first that decodes and
// passes validation. Status outweighs age: a previous model created at time 100 comes before an
// active one created at 200, then inactive ones, then any other or NULL status. The excluded ID
// keeps the model being replaced from being picked again.
std::optional<StoredAdaptiveModel> AdaptiveModelRegistry::latestValidAdaptiveModel(
    std::int64_t excludingID) {
    // Ties of status and time fall to the later insert.
    SQLiteStatement query =
        prepare(db_,
                "SELECT id, model_json FROM adaptive_models "
                "WHERE machine_key = ? AND id != ? AND status IS NOT ? "
                "ORDER BY CASE status WHEN ? THEN 0 WHEN ? THEN 1 WHEN ? THEN 2 ELSE 3 END, "
                "created_at DESC, id DESC",
                "failed to query fallback adaptive model: ");
    query.bindText(1, machineKey_);
    query.bindInt64(2, excludingID);
    bindStatus(query, 3, AdaptiveModelStatus::quarantined);
    bindStatus(query, 4, AdaptiveModelStatus::previous);
    bindStatus(query, 5, AdaptiveModelStatus::active);
    bindStatus(query, 6, AdaptiveModelStatus::inactive);
    while (query.step() == Step::row) {
        const auto json = query.optionalText(1);
        if (!json) {
            continue;
        }
        AdaptiveLeadModel model;
        try {
            model = decodeJSONText<AdaptiveLeadModel>(*json);
        } catch (const JSONDecodingError&) {
            continue;  // a damaged row is no fallback, and no reason to give up on the others
        }
        if (validateAdaptiveModel(model).isValid) {
            return StoredAdaptiveModel{query.columnInt64(0), std::move(model)};
        }
    }
    return std::nullopt;
}

// Considers just the newest previous model and does not validate it. Unlike the fallback search,
// it does not move on to an older row: NULL JSON gives absent, and damaged JSON throws.
std::optional<StoredAdaptiveModel> AdaptiveModelRegistry::previousAdaptiveModel() {
    SQLiteStatement query = prepare(db_,
                                    "SELECT id, model_json FROM adaptive_models "
                                    "WHERE machine_key = ? AND status = ? "
                                    "ORDER BY created_at DESC, id DESC LIMIT 1",
                                    "failed to query previous model: ");
    query.bindText(1, machineKey_);
    bindStatus(query, 2, AdaptiveModelStatus::previous);
    if (query.step() != Step::row) {
        return std::nullopt;
    }
    const auto json = query.optionalText(1);
    if (!json) {
        return std::nullopt;
    }
    return StoredAdaptiveModel{query.columnInt64(0), decodeJSONText<AdaptiveLeadModel>(*json)};
}

// The row must be inserted first, because the pointer needs its ID. The bootstrap note goes into
// the quarantine_reason column although the model is active.
StoredAdaptiveModel AdaptiveModelRegistry::bootstrapDefaultAdaptiveModel() {
    AdaptiveLeadModel model = defaultModelToStore();
    const std::int64_t id =
        insertAdaptiveModel(AdaptiveModelStatus::active, model, std::string(kBootstrapNote));
    setActiveModelState(id);
    report("Adaptive model bootstrap applied: activated default mixed-feature predictor",
           EventLevel::info, RuntimeEventType::modelResetApplied);
    return {id, std::move(model)};
}

// Marks the model as quarantined, picks a replacement and moves the pointer to it. The event comes
// last, so it is reported only once all the writes have succeeded.
StoredAdaptiveModel AdaptiveModelRegistry::quarantineModelAndRecover(
    std::int64_t invalidModelID, const std::vector<std::string>& reasons) {
    const std::string note = joined(reasons);
    updateAdaptiveModelStatus(invalidModelID, AdaptiveModelStatus::quarantined, note);
    StoredAdaptiveModel replacement;
    if (auto fallback = latestValidAdaptiveModel(invalidModelID)) {
        replacement = std::move(*fallback);
        // The fallback may have been previous or inactive, so its status is brought into line with
        // the pointer written below.
        updateAdaptiveModelStatus(replacement.id, AdaptiveModelStatus::active, std::nullopt);
    } else {
        // Reached when no other stored model of this machine is valid, so there is always a
        // replacement to return.
        replacement.model = defaultModelToStore();
        replacement.id =
            insertAdaptiveModel(AdaptiveModelStatus::active, replacement.model, std::nullopt);
    }
    setActiveModelState(replacement.id);
    report(
        "Adaptive model quarantined: " + note + "; reverted to " + replacement.model.predictorName,
        EventLevel::warning, RuntimeEventType::modelQuarantined);
    return replacement;
}

void AdaptiveModelRegistry::report(std::string message, EventLevel level, RuntimeEventType type) {
    events_.append(makeRuntimeEvent(clock_, std::move(message), level, type));
}

// Both created_at and updated_at come from here, so the newest-first orderings above depend on the
// injected clock.
double AdaptiveModelRegistry::nowUnixSeconds() const {
    return unixSeconds(clock_.now());
}

}  // namespace ordax
