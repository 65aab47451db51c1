/*
 * Carries profiling runs through their life in the capture database: a run is started, ended,
 * exported to a folder, marked as exported and pruned. The database operations share one mutex and
 * open a connection of their own; some call others while holding the lock, so the same thread must
 * be able to take it again. An export reads the run's rows, writes its files into a staging folder
 * and renames that into place. Export and prune both refuse a run that has no end. Finished steps
 * are reported to the shared event ring.
 */
#include "profiling/ProfilingService.hpp"

#include <sqlite3.h>
#include <algorithm>
#include <future>

#include "learning/StrictGPUClockFloor.hpp"
#include "platform/file_sync/FileSync.hpp"
#include "profiling/AdaptiveLearningBundle.hpp"
#include "profiling/AtomicFile.hpp"
#include "profiling/BetaProbeCensusBuilder.hpp"
#include "profiling/ExportJSON.hpp"
#include "profiling/ExportedProfileModel.hpp"
#include "profiling/Iso8601.hpp"
#include "profiling/LearningStateReader.hpp"
#include "profiling/MachineSnapshotBuilder.hpp"
#include "profiling/ProfilingDatabase.hpp"
#include "profiling/RunRowSpan.hpp"
#include "profiling/RunSummary.hpp"
#include "profiling/SamplesCSV.hpp"
#include "shared/TextTrimming.hpp"
#include "store/CaptureSchema.hpp"
#include "store/DecodedSampleRows.hpp"
#include "store/SampleTableSchema.hpp"
#include "store/TextListDecoder.hpp"

namespace ordax {

namespace {

// The column order is what decodeRunRecord reads by index, so the two change together. The text
// ends in a newline so that runQuery can append a WHERE clause directly.
constexpr std::string_view kRunColumns =
    "SELECT id, started_at, ended_at, scenario, mode, model_id, model_source, notes\n"
    "FROM profiling_runs\n";

// A new run is open because ended_at is written as a literal NULL. That leaves six parameters for
// seven columns, so scenario is parameter 2, not 3.
constexpr std::string_view kInsertRunSQL =
    "INSERT INTO profiling_runs(started_at, ended_at, scenario, mode, model_id, model_source, "
    "notes)\nVALUES (?, NULL, ?, ?, ?, ?, ?)";

// The ended_at condition keeps an end that was already set from being overwritten. Such a run,
// like an unknown id, changes no row, which is how endRun notices both.
constexpr std::string_view kEndOpenRunSQL =
    "UPDATE profiling_runs SET ended_at = ? WHERE id = ? AND ended_at IS NULL";

// Takes the time first and the id second, the order stampRun binds. There is no condition on
// exported_at, so marking a run again replaces the earlier time.
constexpr std::string_view kMarkRunExportedSQL =
    "UPDATE profiling_runs SET exported_at = ? WHERE id = ?";

constexpr std::string_view kInsertThrottleEventSQL =
    "INSERT INTO throttle_events(ts, run_id, type, severity, cpu_temp, gpu_temp, cpu_freq_drop, "
    "gpu_freq_drop)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Both question marks are separate parameters and need the same source bound. A NULL source makes
// the first test true and admits runs of any source. Runs whose model id is NULL or only spaces
// are passed over, and the higher id wins when two runs ended at the same time.
constexpr std::string_view kLatestRunModelIDSQL =
    "SELECT model_id\n"
    "FROM profiling_runs\n"
    "WHERE ended_at IS NOT NULL\n"
    "  AND TRIM(COALESCE(model_id, '')) != ''\n"
    "  AND (? IS NULL OR model_source = ?)\n"
    "ORDER BY ended_at DESC, id DESC\n"
    "LIMIT 1";

// The samples with their probe texts, oldest first, where `condition` holds.
std::string sampleRowsSQL(std::string_view condition) {
    // The left join keeps samples that have no probe row; their probes_json is NULL. That column
    // follows the whole sample list, so its index equals the number of sample columns, which
    // decodeSampleRows relies on. The condition becomes SQL text as it stands, so values belong in
    // its parameters.
    return "SELECT " + SampleTableSchema::selectColumnList() +
           ", sample_experimental_probes.probes_json\n"
           "FROM samples\n"
           "LEFT JOIN sample_experimental_probes\n"
           "    ON sample_experimental_probes.sample_id = samples.id\n"
           "WHERE " +
           std::string(condition) + "\nORDER BY ts ASC";
}

// throttleRows reads these columns by position, so a column added in the middle shifts the ones
// after it.
constexpr std::string_view kThrottleRowsSQL =
    "SELECT ts, type, severity, cpu_temp, gpu_temp, cpu_freq_drop, gpu_freq_drop FROM "
    "throttle_events WHERE run_id = ? ORDER BY ts ASC";

// Rows tagged with the run are taken whatever their time. Untagged rows count only inside the
// window, both ends included, and a row tagged with another run is left out even when its time
// falls inside. The column order is the one decodeControlRow expects.
constexpr std::string_view kControlRowsSQL =
    "SELECT ts, mode, authority_state, risk, requested_rpm0, requested_rpm1, applied_rpm0, "
    "applied_rpm1, reason, run_id, flags, attribution_json\n"
    "FROM control_events\n"
    "WHERE (run_id = ?) OR (run_id IS NULL AND ts BETWEEN ? AND ?)\n"
    "ORDER BY ts ASC";

// How a prune deletion picks the run's rows: by the run's span (see
// RunRowSpan), by its id, or by its id and, for untagged rows, its window.
enum class Selection { span, runID, runIDOrWindow };

// One DELETE as data: its text, the way its parameters are bound, and the result field that
// receives its row count. The text is only a view, so the string behind it must outlive the entry.
struct PruneDeletion {
    std::string_view sql;
    Selection selection;
    // A pointer to a member, so runDeletion can fill the right counter without knowing the table.
    // The entry for throttle_events, for example, points at throttleEventRowsDeleted.
    std::int64_t ProfilingExportPruneResult::*count;
};

// Puts the shared span condition between head and tail, so the span deletions select rows by the
// same rule that runSampleRows reads them by. The tail closes whatever the head left open, such as
// the bracket of the probe deletion's subquery.
std::string spanStatement(std::string_view head, std::string_view tail = "") {
    return std::string(head) + std::string(RunRowSpan::kCondition) + std::string(tail);
}

// The probes go first: they are found through the samples deleted next.
const std::string kProbeDeletionSQL = spanStatement(
    "DELETE FROM sample_experimental_probes\n"
    "WHERE sample_id IN (\n"
    "    SELECT id FROM samples\n"
    "    WHERE ",
    "\n)");
const std::string kSampleDeletionSQL = spanStatement("DELETE FROM samples\nWHERE ");
const std::string kRuntimeEventDeletionSQL = spanStatement("DELETE FROM runtime_events\nWHERE ");

// The view is taken from the string defined above. Objects in one source file are initialised in
// the order they are defined, so the string has to stay ahead of this entry.
const PruneDeletion kProbeDeletion{kProbeDeletionSQL, Selection::span,
                                   &ProfilingExportPruneResult::probeRowsDeleted};
const PruneDeletion kSampleDeletion{kSampleDeletionSQL, Selection::span,
                                    &ProfilingExportPruneResult::sampleRowsDeleted};
// Uses the same condition as kControlRowsSQL, with three parameters: the run id, then the start
// and end of the window for untagged rows.
constexpr PruneDeletion kControlEventDeletion{
    "DELETE FROM control_events\n"
    "WHERE (run_id = ?) OR (run_id IS NULL AND ts BETWEEN ? AND ?)",
    Selection::runIDOrWindow, &ProfilingExportPruneResult::controlEventRowsDeleted};
constexpr PruneDeletion kThrottleEventDeletion{
    "DELETE FROM throttle_events WHERE run_id = ?", Selection::runID,
    &ProfilingExportPruneResult::throttleEventRowsDeleted};
const PruneDeletion kRuntimeEventDeletion{kRuntimeEventDeletionSQL, Selection::span,
                                          &ProfilingExportPruneResult::runtimeEventRowsDeleted};

// Deletions that need nothing but the run id. The run's own row goes last, after the rows that
// refer to it by run_id.
constexpr PruneDeletion kRunRowDeletions[] = {
    {"DELETE FROM run_outcomes WHERE run_id = ?", Selection::runID,
     &ProfilingExportPruneResult::runOutcomeRowsDeleted},
    {"DELETE FROM throttle_boundary_history WHERE run_id = ?", Selection::runID,
     &ProfilingExportPruneResult::throttleBoundaryRowsDeleted},
    {"DELETE FROM context_snapshots WHERE run_id = ?", Selection::runID,
     &ProfilingExportPruneResult::contextSnapshotRowsDeleted},
    {"DELETE FROM profiling_runs WHERE id = ?", Selection::runID,
     &ProfilingExportPruneResult::profilingRunRowsDeleted},
};

// Runs one table entry and stores how many rows it removed. The count is assigned, not added, so
// two entries that pointed at the same field would lose the first one's number; the entries here
// each have their own.
void runDeletion(const SQLiteConnection& db, const PruneDeletion& deletion, std::int64_t runID,
                 const RunRowSpan& span, ProfilingExportPruneResult& result) {
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // result.*(deletion.count). The lambda may capture by reference because executeDelete calls it
    // before returning.
    result.*deletion.count =
        ProfilingDatabase::executeDelete(db, deletion.sql, [&](SQLiteStatement& statement) {
            switch (deletion.selection) {
                case Selection::span:
                    // The span fills its own parameters, starting at number 1, as the span
                    // statements hold no others.
                    span.bind(statement, 1);
                    break;
                case Selection::runID:
                    statement.bindInt64(1, runID);
                    break;
                case Selection::runIDOrWindow:
                    // The order follows the statement text: the id for tagged rows, then the two
                    // bounds of BETWEEN for untagged ones.
                    statement.bindInt64(1, runID);
                    statement.bindDouble(2, span.start);
                    statement.bindDouble(3, span.end);
                    break;
            }
        });
}

// Expects a statement built by sampleRowsSQL with its parameters already bound. Sample columns
// start at index 0 and the probe text sits just behind the last of them.
std::vector<PersistedSampleRow> decodeSampleRows(SQLiteStatement& query) {
    constexpr int kProbesColumn = static_cast<int>(SampleTableSchema::kColumnCount);
    std::vector<PersistedSampleRow> rows;
    while (query.step() == SQLiteStatement::Step::row) {
        rows.push_back(SampleTableSchema::decodeRow(query, 0, kProbesColumn));
    }
    return rows;
}

// A flags column that is not a JSON list of texts reads as no flags.
std::vector<std::string> decodeFlags(const std::optional<std::string>& text) {
    if (!text) {
        return {};
    }
    // An unreadable list costs the row its flags but not its place in the export.
    return TextListDecoder::decode(*text).value_or(std::vector<std::string>());
}

std::optional<DecisionAttribution> decodeAttribution(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    // A text that does not decode is treated like a missing one, so one damaged attribution does
    // not stop the whole control history from being read.
    try {
        return decodeJSONText<DecisionAttribution>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads one row of kControlRowsSQL by column index. Texts that are missing or name no case fall
// back to defaults instead of failing the row.
ControlEventRow decodeControlRow(const SQLiteStatement& row) {
    ControlEventRow event;
    event.ts = row.columnDouble(0);
    // A NULL mode and an unknown one both end as quiet: the first is replaced before the lookup,
    // the second after it.
    event.mode =
        fromString<ControlMode>(row.optionalText(1).value_or("quiet")).value_or(ControlMode::quiet);
    // The fallback authority depends on the mode, so the mode has to be decoded first.
    event.authorityState =
        fromString<ControlAuthorityState>(row.columnText(2)).value_or(defaultAuthority(event.mode));
    event.risk = row.columnDouble(3);
    event.requestedRPM0 = row.columnDouble(4);
    event.requestedRPM1 = row.columnDouble(5);
    event.appliedRPM0 = row.columnDouble(6);
    event.appliedRPM1 = row.columnDouble(7);
    event.reason = row.columnText(8);
    // Stays empty for an untagged row, one that was selected by its time and not by its run id.
    event.runID = row.optionalInt64(9);
    event.flags = decodeFlags(row.optionalText(10));
    event.attribution = decodeAttribution(row.optionalText(11));
    return event;
}

// The two model ids of the beta and developer captures, compared exactly.
bool takesProbeCensus(const std::string& modelID) {
    return modelID == "background-capture" || modelID == "developer-capture";
}

// An export is written into a hidden folder beside its final one and takes the
// final name only once complete, so a kill or a failure never leaves a partial
// export under an export's name. What a killed export left is swept away by
// the next export into the same parent folder.
constexpr std::string_view kStagingSuffix = ".export-partial";
// Bounds the search for a free name in moveIntoPlace. The last name tried ends in "-10000".
constexpr int kMostFolderAttempts = 10'000;

// Drops a trailing slash: "out/run/" has an empty file name and becomes "out/run". Without this
// the staging name would lack the folder's name, and a numbered candidate would be "out/run/-2",
// inside the folder, instead of "out/run-2".
std::filesystem::path exportTarget(std::filesystem::path directory) {
    return directory.has_filename() ? directory : directory.parent_path();
}

// Removes the staging folders of earlier exports to any target in this parent, not only the one
// about to be written. Cleaning is best effort: a parent that cannot be opened gives an empty
// listing, and a folder that cannot be removed is left behind.
void removeStaleStaging(const std::filesystem::path& parent) {
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(parent, error)) {
        const std::string name = item.path().filename().string();
        // Both the leading dot and the suffix must match, so finished exports and other hidden
        // entries are left alone.
        if (name.starts_with('.') && name.ends_with(kStagingSuffix)) {
            std::filesystem::remove_all(item.path(), error);
        }
    }
}

// Makes the folder an export is written into, beside its target: "exports/run" gets
// "exports/.run.export-partial". Sharing the parent lets the later rename stay within one
// directory. A bare name without a parent skips both the creation of parents and the sweep.
std::filesystem::path createStagingFolder(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        AtomicFile::createDirectories(parent);
        removeStaleStaging(parent);
    }
    // Exports run one at a time, and any earlier staging folder is gone by now.
    const std::filesystem::path staging =
        parent / ("." + target.filename().string() + std::string(kStagingSuffix));
    std::filesystem::create_directory(staging);
    return staging;
}

// The files of a written export folder with their sizes, by name.
std::vector<ExportedFile> filesIn(const std::filesystem::path& folder) {
    std::vector<ExportedFile> files;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (item.is_regular_file()) {
            files.push_back({item.path().filename().string(), item.file_size()});
        }
    }
    // Directory order is unspecified; sorting gives the notice the same order for the same files.
    std::sort(files.begin(), files.end(),
              [](const ExportedFile& a, const ExportedFile& b) { return a.name < b.name; });
    return files;
}

// Gives the complete export its name: the one asked for, else the first free
// "<name>-2", "<name>-3" …, so that an export never mixes with an earlier one.
std::filesystem::path moveIntoPlace(const std::filesystem::path& staging,
                                    const std::filesystem::path& target,
                                    const ExportPlacementNotice& beforePlacing) {
    for (int attempt = 1; attempt <= kMostFolderAttempts; ++attempt) {
        std::filesystem::path candidate = target;
        if (attempt > 1) {
            // Appends to the last part of the path without a separator. With target "out/run" the
            // second attempt is "out/run-2" and the third "out/run-3".
            candidate += "-" + std::to_string(attempt);
        }
        // The rename below could take over an existing empty folder on POSIX systems, so a name in
        // use is passed over first.
        if (std::filesystem::exists(candidate)) {
            continue;
        }
        if (beforePlacing) {
            // The files are listed from the staging folder, as the candidate does not exist yet.
            // If the notice throws, nothing is renamed and the caller removes the staging folder.
            beforePlacing(candidate, filesIn(staging));
        }
        std::filesystem::rename(staging, candidate);
        // Each file was synced into the staging folder as it was written; the folder's new
        // name is on the disk once its parent is, and only then is the export complete.
        platform::syncDirectory(candidate);
        platform::syncDirectory(candidate.parent_path());
        return candidate;
    }
    throw std::filesystem::filesystem_error("No free name for the export folder", target,
                                            std::make_error_code(std::errc::file_exists));
}

std::string runQuery(std::string_view tail) {
    return std::string(kRunColumns) + std::string(tail);
}

// Prepares a statement or throws databaseUnavailable, so callers can bind and step without
// checking it.
SQLiteStatement prepareOrUnavailable(const SQLiteConnection& db, std::string_view sql) {
    SQLiteStatement statement = db.prepare(sql);
    if (!statement) {
        throw ProfilingServiceError::databaseUnavailable();
    }
    return statement;
}

// For statements that return no rows. A result row counts as a failure here just like an error,
// since only done is accepted.
void stepToEndOrUnavailable(SQLiteStatement& statement) {
    if (statement.step() != SQLiteStatement::Step::done) {
        throw ProfilingServiceError::databaseUnavailable();
    }
}

// Sets one time column of the run (the statement binds the time, then the id);
// answers whether a row changed.
bool stampRun(const SQLiteConnection& db, std::string_view sql, Date time, std::int64_t runID) {
    SQLiteStatement update = prepareOrUnavailable(db, sql);
    update.bindDouble(1, unixSeconds(time));
    update.bindInt64(2, runID);
    stepToEndOrUnavailable(update);
    // The count covers rows the UPDATE matched, even if the stored value was already the same.
    // Zero therefore means that the WHERE clause found no row.
    return sqlite3_changes64(db.handle()) != 0;
}

// Texts that name no case read as the real-workflow scenario and quiet mode.
ProfilingRunRecord decodeRunRecord(const SQLiteStatement& row) {
    ProfilingRunRecord run;
    run.id = row.columnInt64(0);
    run.startedAt = dateFromUnixSeconds(row.columnDouble(1));
    if (auto ended = row.optionalDouble(2)) {
        run.endedAt = dateFromUnixSeconds(*ended);
    }
    run.scenario = fromString<ProfilingScenario>(row.columnText(3))
                       .value_or(ProfilingScenario::realWorkflowCapture);
    run.mode = fromString<ControlMode>(row.columnText(4)).value_or(ControlMode::quiet);
    run.modelID = row.optionalText(5).value_or("unknown");
    run.modelSource = row.optionalText(6).value_or("unknown");
    run.notes = row.optionalText(7).value_or("");
    return run;
}

// Works on the caller's connection and takes no lock, so it belongs inside an operation that
// already holds the mutex. An unknown id gives an empty result; the callers turn that into their
// own error.
std::optional<ProfilingRunRecord> findRun(const SQLiteConnection& db, std::int64_t runID) {
    SQLiteStatement query = prepareOrUnavailable(db, runQuery("WHERE id = ?\nLIMIT 1"));
    query.bindInt64(1, runID);
    if (query.step() != SQLiteStatement::Step::row) {
        return std::nullopt;
    }
    return decodeRunRecord(query);
}

}  // namespace

// A null clock is replaced by the system clock. The event ring has no such fallback and must not
// be null, since report uses it unchecked.
ProfilingService::ProfilingService(std::shared_ptr<EventRing> eventRing,
                                   std::filesystem::path dbPath, std::shared_ptr<const Clock> clock,
                                   const platform::SysctlReader& machineValues)
    : eventRing_(std::move(eventRing)),
      dbPath_(std::move(dbPath)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      machineValues_(machineValues) {}

// Repeats each stress scenario three times in both modes: 3 scenarios × 2 modes × 3 passes gives
// 18 passes of 900 seconds, or 4.5 hours in all. The real-workflow scenario is left out. Passes of
// one scenario and mode follow each other directly.
std::vector<ProfilingPassPlan> ProfilingService::defaultPlan() {
    constexpr std::int64_t kPassSeconds = 900;
    std::vector<ProfilingPassPlan> passes;
    for (const auto& [scenario, _] : EnumTraits<ProfilingScenario>::cases) {
        if (scenario == ProfilingScenario::realWorkflowCapture) {
            continue;
        }
        for (ControlMode mode : {ControlMode::quiet, ControlMode::performance}) {
            for (int pass = 0; pass < 3; ++pass) {
                passes.push_back({scenario, mode, kPassSeconds});
            }
        }
    }
    return passes;
}

std::int64_t ProfilingService::startRun(ProfilingScenario scenario, ControlMode mode,
                                        const std::string& modelID, const std::string& modelSource,
                                        const std::string& notes) {
    std::lock_guard lock(mutex_);
    // Runs still open are closed before the new row goes in; done afterwards, this would close the
    // new run as well. The call takes the mutex a second time on this thread.
    closeAbandonedRuns(clock_->now());

    // The trimmed id is the one stored, so " m1\n" is recorded as "m1", and an id of nothing but
    // white space is refused. A blank source is no error and becomes "unknown".
    const std::string trimmedModelID = trimmingWhitespaceAndNewlines(modelID);
    if (trimmedModelID.empty()) {
        throw ProfilingServiceError::invalidModelID();
    }
    std::string trimmedSource = trimmingWhitespaceAndNewlines(modelSource);
    if (trimmedSource.empty()) {
        trimmedSource = "unknown";
    }

    const SQLiteConnection db = openDB();
    SQLiteStatement insert = prepareOrUnavailable(db, kInsertRunSQL);
    insert.bindDouble(1, unixSeconds(clock_->now()));
    insert.bindText(2, toString(scenario));
    insert.bindText(3, toString(mode));
    insert.bindText(4, trimmedModelID);
    insert.bindText(5, trimmedSource);
    insert.bindText(6, notes);
    stepToEndOrUnavailable(insert);
    // The id belongs to the last insert on this connection. The connection is local to this call,
    // so no other insert can come between.
    const std::int64_t runID = db.lastInsertRowID();

    report(EventLevel::info, "Profiling run " + std::to_string(runID) + " started (" +
                                 std::string(toString(scenario)) + ", " +
                                 std::string(displayName(mode)) + ", model " + trimmedModelID +
                                 ")");
    return runID;
}

// For callers that name no model. The fixed id is not blank, so it passes the check above, and
// latestRunModelID can return it.
std::int64_t ProfilingService::startRun(ProfilingScenario scenario, ControlMode mode,
                                        const std::string& notes) {
    return startRun(scenario, mode, "legacy-unspecified", "legacy", notes);
}

void ProfilingService::endRun(std::int64_t runID) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    // No row changed means that the run either has an end already or does not exist. Only then is
    // it looked up, to tell the two errors apart.
    if (!stampRun(db, kEndOpenRunSQL, clock_->now(), runID)) {
        if (findRun(db, runID)) {
            throw ProfilingServiceError::invalidRunState(runID);
        }
        throw ProfilingServiceError::runNotFound(runID);
    }
    report(EventLevel::info, "Profiling run " + std::to_string(runID) + " ended");
}

void ProfilingService::recordThrottleEvent(std::int64_t runID, const std::string& type,
                                           const std::string& severity,
                                           const TelemetrySample& sample, double cpuFreqDrop,
                                           double gpuFreqDrop) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    SQLiteStatement insert = prepareOrUnavailable(db, kInsertThrottleEventSQL);
    // The event carries the time of the sample that showed the throttling, not the moment of
    // writing. Temperatures come from the sample, while the two frequency drops are the caller's
    // figures.
    insert.bindDouble(1, unixSeconds(sample.timestamp));
    insert.bindInt64(2, runID);
    insert.bindText(3, type);
    insert.bindText(4, severity);
    insert.bindDouble(5, sample.cpuTempC);
    insert.bindDouble(6, sample.gpuTempC);
    insert.bindDouble(7, cpuFreqDrop);
    insert.bindDouble(8, gpuFreqDrop);
    stepToEndOrUnavailable(insert);
}

ProfilingRunRecord ProfilingService::runRecord(std::int64_t runID) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    auto run = findRun(db, runID);
    if (!run) {
        throw ProfilingServiceError::runNotFound(runID);
    }
    return *run;
}

std::optional<ProfilingRunRecord> ProfilingService::latestOpenRun() {
    return latestRunRecord(RunState::open);
}

// Ends the runs that are still open, oldest start first, and returns them with the end they were
// given. An empty result means that none was open. As their end is now set, these runs also turn
// up in unexportedRuns until they are marked exported.
std::vector<ProfilingRunRecord> ProfilingService::closeAbandonedRuns(Date endedAt) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    std::vector<ProfilingRunRecord> closed = openRunRecords(db);
    if (closed.empty()) {
        return closed;
    }
    // No transaction: runs closed before a failure stay closed, their events reported.
    SQLiteStatement update = prepareOrUnavailable(db, kEndOpenRunSQL);
    for (ProfilingRunRecord& run : closed) {
        // An end never precedes its start: a run started at 1000 and closed with 900 gets 1000 and
        // so a length of zero.
        const Date closingTime = std::max(endedAt, run.startedAt);
        // The statement is prepared once and used for each run. SQLite refuses new bindings on a
        // statement that has been stepped and not reset, so the reset comes first.
        update.reset();
        update.bindDouble(1, unixSeconds(closingTime));
        update.bindInt64(2, run.id);
        stepToEndOrUnavailable(update);
        run.endedAt = closingTime;
        report(EventLevel::warning, "Closed abandoned profiling run " + std::to_string(run.id) +
                                        " at " + Iso8601::wholeSeconds(closingTime));
    }
    return closed;
}

std::optional<ProfilingRunRecord> ProfilingService::latestCompletedRun() {
    return latestRunRecord(RunState::completed);
}

// Gives the model id of the run that ended last, among runs of the given source or of all sources
// when none is given. Open runs do not count.
std::optional<std::string> ProfilingService::latestRunModelID(
    const std::optional<std::string>& source) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    SQLiteStatement query = prepareOrUnavailable(db, kLatestRunModelIDSQL);
    query.bindOptionalText(1, source);
    query.bindOptionalText(2, source);
    if (query.step() != SQLiteStatement::Step::row) {
        return std::nullopt;
    }
    return query.optionalText(0);
}

// Reads the run, writes its files into a staging folder and moves that to its final name. The
// mutex is held throughout, so other operations of this service wait until the export is over. The
// returned paths use the name actually taken, which may carry a number when the requested one was
// in use.
ProfilingExportArtifacts ProfilingService::exportArtifacts(
    std::int64_t runID, const std::filesystem::path& directory, const LearnedModel& model,
    const MachineCapabilityIdentity& machineIdentity,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
    const std::optional<std::vector<FanLimits>>& observedFanInventory,
    const ExportPlacementNotice& beforePlacing) {
    std::lock_guard lock(mutex_);
    const ProfilingRunRecord run = runRecord(runID);
    // An open run may still gain rows and has no window end, which writeExport reads without a
    // further check.
    if (!run.endedAt) {
        throw ProfilingServiceError::invalidRunState(runID);
    }
    const std::filesystem::path target = exportTarget(directory);
    const std::filesystem::path staging = createStagingFolder(target);
    try {
        const std::filesystem::path folder =
            moveIntoPlace(writeExport(run, model, machineIdentity, hardwareCapabilityCalibration,
                                      observedFanInventory, staging),
                          target, beforePlacing);
        report(EventLevel::info, "Exported profile artifacts to " + folder.string());
        return ProfilingExportArtifacts::in(folder);
    } catch (...) {
        // The cleanup uses the form of remove_all that reports through an error code, so a failure
        // here cannot replace the exception being passed on.
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
        throw;
    }
}

void ProfilingService::markRunExported(std::int64_t runID) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    if (!stampRun(db, kMarkRunExportedSQL, clock_->now(), runID)) {
        throw ProfilingServiceError::runNotFound(runID);
    }
}

// Lists the ended runs with no export time, the earliest end first, so a caller working through
// them in order takes the oldest first.
std::vector<ProfilingRunRecord> ProfilingService::unexportedRuns() {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    SQLiteStatement query = prepareOrUnavailable(
        db,
        runQuery(
            "WHERE ended_at IS NOT NULL AND exported_at IS NULL\nORDER BY ended_at ASC, id ASC"));
    std::vector<ProfilingRunRecord> runs;
    while (query.step() == SQLiteStatement::Step::row) {
        runs.push_back(decodeRunRecord(query));
    }
    return runs;
}

// Writes the files of one export into the given folder and returns that folder. The run must have
// an end. Database reads happen on this thread, while the samples file and the summary text are
// produced on two others. Those threads use references to locals, so each future is declared after
// what it reads: locals are destroyed in reverse order, and the future waits in its destructor.
std::filesystem::path ProfilingService::writeExport(
    const ProfilingRunRecord& run, const LearnedModel& model,
    const MachineCapabilityIdentity& machineIdentity,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
    const std::optional<std::vector<FanLimits>>& observedFanInventory,
    const std::filesystem::path& folder) {
    const std::int64_t runID = run.id;
    const ProfilingExportArtifacts artifacts = ProfilingExportArtifacts::in(folder);

    // Every sample the run's prune will delete, those stored just outside its window included.
    const std::vector<PersistedSampleRow> rows = runSampleRows(run);
    // The throttle and control rows are read with the samples; the run summary is made of them.
    const std::vector<ThrottleRow> throttles = throttleRows(runID);
    // The window for untagged control rows is the run's own start and end, both included.
    const std::vector<ControlEventRow> controls = controlRows(runID, run.startedAt, *run.endedAt);
    // samples.csv, the largest file, needs nothing else and is written beside the rest.
    // Leaving early waits for it: the future's destructor does, before the folder is removed.
    std::future<void> samplesWritten = std::async(
        std::launch::async, [&rows, &artifacts] { SamplesCSV::write(rows, artifacts.samplesCSV); });
    // Every other file reads what the rows' fan and probe texts say: each text is
    // parsed here once, and every file takes its values from the one reading.
    const DecodedSampleRows decoded = DecodedSampleRows::of(rows);
    // The machine snapshot carries the export calibration: the caller's with the
    // run's granted-state observations merged in.
    const ExportedMachineSnapshot machine = MachineSnapshotBuilder::build(
        machineIdentity, hardwareCapabilityCalibration, observedFanInventory, rows, decoded);
    // The summary is written last but built beside the other files; what it
    // reads of the database is read here first.
    const std::optional<RunOutcomeExportRow> outcome = runOutcomeRow(runID);
    // Without samples the floor ratio is not looked up, and the summary is built with none.
    const std::optional<double> floorRatio =
        rows.empty() ? std::nullopt : currentStrictGPUClockFloorRatio();
    std::future<std::string> summaryText = std::async(std::launch::async, [&] {
        return RunSummary::build({run, *run.endedAt, rows, controls, throttles, outcome, model,
                                  machine.capabilityCalibration, floorRatio},
                                 decoded);
    });

    // Waits for the samples file and rethrows its error here, so a failed write ends the export
    // before the remaining files are begun.
    samplesWritten.get();
    AtomicFile::write(artifacts.modelJSON,
                      ExportJSON::encode(Json(ExportedProfileModel::from(model, decoded.fans))));
    AtomicFile::write(artifacts.machineJSON, ExportJSON::encode(Json(machine)));
    if (takesProbeCensus(run.modelID)) {
        // The keys are handed over by value, since the summary thread may still be reading the
        // decoded rows.
        writeProbeCensus(run, rows, decoded.probePayloadTopLevelKeys, machine, folder);
    }
    // Waits for the summary text, and an error from building it surfaces here.
    AtomicFile::write(artifacts.summaryMarkdown, summaryText.get());
    return folder;
}

// Adds the two census files to the export folder. They are written one after the other, so a
// failure on the second leaves the first in the folder, where it is exported and listed in the
// placement notice like the rest.
void ProfilingService::writeProbeCensus(const ProfilingRunRecord& run,
                                        const std::vector<PersistedSampleRow>& rows,
                                        std::vector<std::string> payloadKeys,
                                        const ExportedMachineSnapshot& machineSnapshot,
                                        const std::filesystem::path& folder) {
    try {
        const BetaProbeCensusArtifacts census = BetaProbeCensusBuilder::build(
            run, rows, std::move(payloadKeys), machineSnapshot, clock_->now());
        AtomicFile::write(folder / "beta_probe_census.json", census.reportJSON);
        AtomicFile::write(folder / "beta_probe_census.md", census.markdown);
    } catch (const std::exception& error) {
        // The census is a sidecar: its failure never fails the export.
        report(EventLevel::warning, "Probe census sidecar export failed for run " +
                                        std::to_string(run.id) + ": " + error.what());
    }
}

// Builds the bundle from the database and the event ring, then writes it. The event is reported
// only after the write has returned, so the message names a file that was written.
std::filesystem::path ProfilingService::exportAdaptiveBundle(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    const std::filesystem::path file = AdaptiveLearningBundle::write(
        AdaptiveLearningBundle::build(db, machineKey(), *clock_, *eventRing_), folder);
    report(EventLevel::info, "Exported adaptive learning bundle to " + file.string());
    return file;
}

// Deletes the rows of an ended run in one transaction: either all of the deletions take effect or
// none. The result holds the counts per table, and it is returned only after the commit.
ProfilingExportPruneResult ProfilingService::pruneExportedRunData(std::int64_t runID) {
    std::lock_guard lock(mutex_);
    const ProfilingRunRecord run = runRecord(runID);
    if (!run.endedAt) {
        throw ProfilingServiceError::invalidRunState(runID);
    }

    const SQLiteConnection db = openDB();
    // IMMEDIATE takes the write lock at the start and not at the first DELETE. No other connection
    // can then write between the reading of the span and the deletions that use it.
    ProfilingDatabase::executeSQL(db, "BEGIN IMMEDIATE TRANSACTION");
    ProfilingExportPruneResult result;
    try {
        // Computed once, before anything is deleted, so that the span deletions all work with the
        // same bounds.
        const RunRowSpan span = RunRowSpan::of(db, run);
        runDeletion(db, kProbeDeletion, runID, span, result);
        runDeletion(db, kSampleDeletion, runID, span, result);
        runDeletion(db, kControlEventDeletion, runID, span, result);
        runDeletion(db, kThrottleEventDeletion, runID, span, result);
        // A database only the profiling service has opened has no runtime events.
        if (ProfilingDatabase::tableExists(db, CaptureSchema::kRuntimeEventsTable)) {
            runDeletion(db, kRuntimeEventDeletion, runID, span, result);
        }
        for (const auto& deletion : kRunRowDeletions) {
            runDeletion(db, deletion, runID, span, result);
        }
        // The commit is inside the try block, so a commit that fails is rolled back as well.
        ProfilingDatabase::executeSQL(db, "COMMIT");
    } catch (...) {
        // Calls execute directly, whose result is ignored here, so that a failed rollback does not
        // hide the error that caused it.
        db.execute("ROLLBACK");
        throw;
    }
    report(EventLevel::info, "Pruned exported run " + std::to_string(runID) +
                                 " from local SQLite history (" +
                                 std::to_string(result.totalRowsDeleted()) + " rows).");
    return result;
}

// Both bounds are included: from 100 to 200 also returns samples at exactly 100 and 200. The
// samples are chosen by time alone, whichever run they belong to.
std::vector<PersistedSampleRow> ProfilingService::sampleRows(Date from, Date to) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    static const std::string sql = sampleRowsSQL("ts BETWEEN ? AND ?");
    SQLiteStatement query = prepareOrUnavailable(db, sql);
    query.bindDouble(1, unixSeconds(from));
    query.bindDouble(2, unixSeconds(to));
    return decodeSampleRows(query);
}

// Selects by the condition the prune's sample deletion uses, not by the plain window of
// sampleRows. Changing one side alone would let a prune remove samples that the export never
// wrote.
std::vector<PersistedSampleRow> ProfilingService::runSampleRows(const ProfilingRunRecord& run) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    static const std::string sql = sampleRowsSQL(RunRowSpan::kCondition);
    SQLiteStatement query = prepareOrUnavailable(db, sql);
    RunRowSpan::of(db, run).bind(query, 1);
    return decodeSampleRows(query);
}

// Oldest first. A missing type or severity reads as "unknown", so the row still reaches the
// summary.
std::vector<ThrottleRow> ProfilingService::throttleRows(std::int64_t runID) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    SQLiteStatement query = prepareOrUnavailable(db, kThrottleRowsSQL);
    query.bindInt64(1, runID);
    std::vector<ThrottleRow> rows;
    while (query.step() == SQLiteStatement::Step::row) {
        rows.push_back({query.columnDouble(0), query.optionalText(1).value_or("unknown"),
                        query.optionalText(2).value_or("unknown"), query.columnDouble(3),
                        query.columnDouble(4), query.columnDouble(5), query.columnDouble(6)});
    }
    return rows;
}

std::vector<ControlEventRow> ProfilingService::controlRows(std::int64_t runID, Date from, Date to) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    SQLiteStatement query = prepareOrUnavailable(db, kControlRowsSQL);
    query.bindInt64(1, runID);
    query.bindDouble(2, unixSeconds(from));
    query.bindDouble(3, unixSeconds(to));
    std::vector<ControlEventRow> rows;
    while (query.step() == SQLiteStatement::Step::row) {
        rows.push_back(decodeControlRow(query));
    }
    return rows;
}

std::optional<RunOutcomeExportRow> ProfilingService::runOutcomeRow(std::int64_t runID) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    // The column list is owned by LearningStateReader, whose decodeRunOutcome reads the row by it,
    // so only the table and the condition are added here.
    SQLiteStatement query =
        prepareOrUnavailable(db, std::string(LearningStateReader::kRunOutcomeColumns) +
                                     "\nFROM run_outcomes\nWHERE run_id = ?\nLIMIT 1");
    query.bindInt64(1, runID);
    if (query.step() != SQLiteStatement::Step::row) {
        return std::nullopt;
    }
    return LearningStateReader::decodeRunOutcome(query);
}

// Opening also runs the schema check, so each operation starts from complete profiling tables. The
// connection goes to the caller and closes with the caller's variable.
SQLiteConnection ProfilingService::openDB() {
    return ProfilingDatabase::open(dbPath_);
}

// Open runs are ranked by their start, as they have no end, and completed ones by their end. Equal
// times are settled by the higher id.
std::optional<ProfilingRunRecord> ProfilingService::latestRunRecord(RunState state) {
    std::lock_guard lock(mutex_);
    // The two fixed conditions; no SQL text ever comes from a caller.
    const std::string_view tail =
        state == RunState::open
            ? "WHERE ended_at IS NULL\nORDER BY started_at DESC, id DESC\nLIMIT 1"
            : "WHERE ended_at IS NOT NULL\nORDER BY ended_at DESC, id DESC\nLIMIT 1";
    const SQLiteConnection db = openDB();
    SQLiteStatement query = prepareOrUnavailable(db, runQuery(tail));
    if (query.step() != SQLiteStatement::Step::row) {
        return std::nullopt;
    }
    return decodeRunRecord(query);
}

// Takes no lock and uses the caller's connection; closeAbandonedRuns calls it with the mutex held
// and then updates the same runs on that connection.
std::vector<ProfilingRunRecord> ProfilingService::openRunRecords(const SQLiteConnection& db) {
    SQLiteStatement query = prepareOrUnavailable(
        db, runQuery("WHERE ended_at IS NULL\nORDER BY started_at ASC, id ASC"));
    std::vector<ProfilingRunRecord> runs;
    while (query.step() == SQLiteStatement::Step::row) {
        runs.push_back(decodeRunRecord(query));
    }
    return runs;
}

void ProfilingService::report(EventLevel level, std::string message) {
    eventRing_->append(makeRuntimeEvent(*clock_, std::move(message), level));
}

}  // namespace ordax
