/*
 * Gathers what learning has stored into one JSON document and writes it to disk. Building settles
 * the active model id first, then copies the rows of each query into arrays and joins them under a
 * single root; writing takes such a root, turns it into text and puts it in the given folder. The
 * two steps share no state, so a root can be built and inspected without touching the file system.
 */
#include "profiling/AdaptiveLearningBundle.hpp"

#include "learning/AdaptiveModelRegistry.hpp"
#include "profiling/AtomicFile.hpp"
#include "profiling/ExportJSON.hpp"
#include "profiling/Iso8601.hpp"
#include "profiling/LearningStateReader.hpp"

namespace ordax::AdaptiveLearningBundle {

namespace {

constexpr int kSchemaVersion = 1;

// An absent value becomes an explicit null, so its key is present in every row and a reader need
// not tell a missing key from an empty one.
template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The metrics, model and run id columns already hold JSON text, so they appear as strings inside
// the document and a reader has to parse them a second time.
Json dictionary(const AdaptiveModelExportRow& row) {
    return Json{{"id", row.id},
                {"created_at", row.createdAt},
                {"status", row.status},
                {"model_json", row.modelJSON},
                {"metrics_json", row.metricsJSON},
                {"trained_run_ids", row.trainedRunIDsJSON},
                {"quarantine_reason", orNull(row.quarantineReason)},
                {"model_version", row.modelVersion}};
}

Json dictionary(const RunOutcomeExportRow& row) {
    return Json{{"run_id", row.runID},
                {"throttle_count_confirmed", row.throttleCountConfirmed},
                {"throttle_count_likely", row.throttleCountLikely},
                {"fan_cost", row.fanCost},
                {"lead_time_ms", row.leadTimeMs},
                {"model_id_used", orNull(row.modelIDUsed)},
                {"pinning_indicator", row.pinningIndicator},
                {"context_id_used", orNull(row.contextIDUsed)},
                {"banding_index", row.bandingIndex},
                {"dominant_band_pct", row.dominantBandPct},
                {"same_step_ratio", row.sameStepRatio}};
}

Json build(const SQLiteConnection& db, const std::string& machineKey, const Clock& clock,
           EventRing& events) {
    // Asked for before the model rows are read, because this call may repair the registry; the
    // rows exported below then come from after the repair and not from before it.
    const std::optional<std::int64_t> activeModelID =
        AdaptiveModelRegistry(db, machineKey, clock, events).activeModelID();

    Json models = Json::array();
    for (const auto& row : LearningStateReader::adaptiveModelRows(db, machineKey)) {
        models.push_back(dictionary(row));
    }
    Json outcomes = Json::array();
    // Unlike the other queries here, this one takes no machine key, so the outcomes are not
    // narrowed to the machine named in the root.
    for (const auto& row : LearningStateReader::runOutcomeRows(db)) {
        outcomes.push_back(dictionary(row));
    }
    Json boundaries = Json::array();
    for (const auto& row : LearningStateReader::throttleBoundaryRows(db, machineKey)) {
        boundaries.push_back(Json{{"id", row.id},
                                  {"run_id", row.runID},
                                  {"estimate_json", row.estimateJSON},
                                  {"created_at", row.createdAt}});
    }
    Json snapshots = Json::array();
    for (const auto& row : LearningStateReader::contextSnapshotRows(db, machineKey)) {
        snapshots.push_back(Json{{"id", row.id},
                                 {"run_id", row.runID},
                                 {"snapshot_json", row.snapshotJSON},
                                 {"created_at", row.createdAt}});
    }
    // Stays null when the machine has no stored parameter state, while the lists above stay empty
    // arrays when their queries return no rows.
    Json parameterState = nullptr;
    if (const auto row = LearningStateReader::adaptiveParameterStateRow(db, machineKey)) {
        parameterState = Json{{"params_json", row->paramsJSON},
                              {"normalizers_json", row->normalizersJSON},
                              {"updated_at", row->updatedAt}};
    }

    // The arrays are moved in and must not be used after this point. The export time comes from
    // the clock passed in, so a fixed clock gives a repeatable value.
    return Json{{"schema_version", kSchemaVersion},
                {"model_identifier", machineKey},
                {"exported_at", Iso8601::wholeSeconds(clock.now())},
                {"active_model_id", orNull(activeModelID)},
                {"adaptive_models", std::move(models)},
                {"run_outcomes", std::move(outcomes)},
                {"throttle_boundary_history", std::move(boundaries)},
                {"context_snapshots", std::move(snapshots)},
                {"adaptive_parameter_state", std::move(parameterState)}};
}

std::filesystem::path write(const Json& root, const std::filesystem::path& folder) {
    // Encoding comes first so that a failure leaves both the folder and an earlier bundle
    // untouched.
    const std::string bytes = ExportJSON::encode(root);
    AtomicFile::createDirectories(folder);
    const std::filesystem::path file = folder / kFileName;
    // The folder must exist by now, because the temporary file is created next to the target and
    // then renamed over it. A failure before the rename leaves the previous bundle in place.
    AtomicFile::write(file, bytes);
    return file;
}

}  // namespace ordax::AdaptiveLearningBundle
