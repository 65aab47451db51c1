/*
 * Writes telemetry samples, control decisions and runtime events to the capture database and reads
 * samples back. The constructor opens the connection and brings the schema up to date before any
 * row is written. The noexcept entry points take the mutex and keep exceptions from the caller,
 * while the insert and select helpers do the SQL on the one shared connection and rely on that
 * lock being held. A failed sample write travels back as text and reaches the observer when
 * writing starts or stops failing; a failed event write is dropped silently.
 */
#include "store/SQLiteStore.hpp"

#include "store/CaptureSchema.hpp"
#include "store/SampleTableSchema.hpp"

namespace ordax {

namespace {

// A row that collides on a unique key is replaced instead of failing the insert.
constexpr std::string_view kInsertProbesSQL =
    "INSERT OR REPLACE INTO sample_experimental_probes(sample_id, probes_json)\nVALUES (?, ?)";

constexpr std::string_view kInsertControlEventSQL =
    "INSERT INTO control_events(ts, mode, authority_state, risk, requested_rpm0, requested_rpm1, "
    "applied_rpm0, applied_rpm1, reason, run_id, flags, attribution_json)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kInsertRuntimeEventSQL =
    "INSERT INTO runtime_events(ts, level, message, event_type) VALUES (?, ?, ?, ?)";

// The left join keeps samples that have no probe row, with probes_json as NULL. The column order
// here is what selectSamples counts on, so change both together. The text is built once, on first
// use.
const std::string& selectSamplesSQL() {
    static const std::string sql = "SELECT samples.id, " + SampleTableSchema::selectColumnList() +
                                   ", sample_experimental_probes.probes_json\n"
                                   "FROM samples\n"
                                   "LEFT JOIN sample_experimental_probes\n"
                                   "    ON sample_experimental_probes.sample_id = samples.id\n"
                                   "WHERE samples.ts >= ?\n"
                                   "ORDER BY samples.ts ASC";
    return sql;
}

// A list shorter than the table's two RPM columns is filled with 0: from {2000}, index 0 gives
// 2000 and index 1 gives 0.
double valueAt(const std::vector<double>& values, std::size_t index) {
    return index < values.size() ? values[index] : 0.0;
}

std::string flagsJSON(const std::vector<ControlEventFlag>& flags) {
    Json array = Json::array();
    for (ControlEventFlag flag : flags) {
        array.push_back(std::string(toString(flag)));
    }
    return encodeJSON(array);
}

// Attribution that is absent or cannot be encoded both become NULL, so the control event itself is
// still written.
std::optional<std::string> attributionJSON(const std::optional<DecisionAttribution>& attribution) {
    if (!attribution) {
        return std::nullopt;
    }
    try {
        return encodeJSONText(*attribution);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SQLiteConnection openLiveConnection(const std::filesystem::path& path,
                                    std::chrono::milliseconds busyTimeout) {
    try {
        // A capture database in a folder not made yet would otherwise lose
        // every row of every capture without a trace.
        SQLiteConnection::createFolderFor(path);
    } catch (const std::filesystem::filesystem_error&) {
        // The open below fails too, and the store writes nothing.
    }
    SQLiteConnection connection(path, {.busyTimeout = busyTimeout});
    // Switching the journal mode needs the file to itself. Done here, before
    // the store writes four rows a second, no other connection has to win
    // that race later. A failure leaves the switch to the next connection.
    connection.useWriteAheadLogging();
    return connection;
}

}  // namespace

// A null clock falls back to the system clock. No lock is needed here, as no other thread can use
// the store before it is constructed.
SQLiteStore::SQLiteStore(const std::filesystem::path& path, std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      connection_(openLiveConnection(path, kBusyTimeout)) {
    CaptureSchema::createAndUpgradeForLiveStore(connection_);
}

void SQLiteStore::storeSample(const TelemetrySample& sample, ControlMode mode,
                              ControlAuthorityState authority) noexcept {
    std::lock_guard lock(mutex_);
    std::optional<std::string> failure;
    try {
        failure = insertSample(sample, mode, authority);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    // Best effort towards the loop: a lost row never disturbs fan control, but
    // whoever watches the store hears that rows are being lost.
    if (failure.has_value() != sampleWritesFailing_) {
        // Reached only when the state flips. Starting from working writes, the results ok, fail,
        // fail, ok call the observer twice: with the first failure's text, then with nothing for
        // the recovery. A different message within one failing stretch is not passed on.
        noteSampleWrite(std::move(failure));
    }
}

// Runs under storeSample's lock, so other store calls wait until the observer returns.
void SQLiteStore::noteSampleWrite(std::optional<std::string> failure) {
    // Set before the observer is looked at, so the state stays right even while nobody is
    // watching.
    sampleWritesFailing_ = failure.has_value();
    if (!sampleWriteObserver_) {
        return;
    }
    try {
        sampleWriteObserver_(failure);
    } catch (...) {
        // The observer's trouble is not the writer's.
    }
}

void SQLiteStore::observeSampleWrites(SampleWriteObserver observer) noexcept {
    std::lock_guard lock(mutex_);
    // A new observer is not told the current state. Set while writes are failing, it first hears
    // of the recovery.
    sampleWriteObserver_ = std::move(observer);
}

// Failed statements end quietly in insertControlEvent and standard exceptions are dropped here, so
// the caller gets no sign that an event was lost.
void SQLiteStore::storeControlEvent(const ControlDecision& decision,
                                    std::optional<std::int64_t> runID,
                                    const std::vector<ControlEventFlag>& flags,
                                    const std::optional<DecisionAttribution>& attribution,
                                    ControlAuthorityState authority) noexcept {
    try {
        std::lock_guard lock(mutex_);
        insertControlEvent(decision, runID, flags, attribution, authority);
    } catch (const std::exception&) {
    }
}

void SQLiteStore::storeRuntimeEvent(const RuntimeEvent& event) noexcept {
    try {
        std::lock_guard lock(mutex_);
        insertRuntimeEvent(event);
    } catch (const std::exception&) {
    }
}

// An empty result means either no samples since that time or a failed read. An exception midway
// also discards the rows already decoded.
std::vector<TelemetrySample> SQLiteStore::recentTelemetrySamples(Date since) noexcept {
    try {
        std::lock_guard lock(mutex_);
        return selectSamples(since);
    } catch (const std::exception&) {
        return {};
    }
}

// Returns nothing on success and SQLite's message on failure. Exceptions pass through to
// storeSample, which turns them into the same kind of text.
std::optional<std::string> SQLiteStore::insertSample(const TelemetrySample& sample,
                                                     ControlMode mode,
                                                     ControlAuthorityState authority) {
    if (!connection_.isOpen()) {
        return connection_.errorMessage();
    }
    SQLiteStatement insert = connection_.prepare(SampleTableSchema::insertSQL());
    if (!insert) {
        return connection_.errorMessage();
    }
    SampleTableSchema::bind(sample, mode, authority, insert);
    if (insert.step() != SQLiteStatement::Step::done) {
        return connection_.errorMessage();
    }
    if (!sample.experimentalProbes) {
        return std::nullopt;
    }
    // This ID ties the probe row to its sample. It must be read before the connection inserts
    // anything else, which the held mutex ensures within this store.
    const std::int64_t sampleID = connection_.lastInsertRowID();
    std::string probes;
    try {
        probes = encodeJSONText(*sample.experimentalProbes);
    } catch (const std::exception&) {
        return std::nullopt;  // a probe that JSON cannot carry loses only the side row
    }
    SQLiteStatement insertProbes = connection_.prepare(kInsertProbesSQL);
    // A failed prepare needs no check of its own: the binds do nothing on the empty handle, the
    // step fails, and the connection still holds the prepare's error.
    insertProbes.bindInt64(1, sampleID);
    insertProbes.bindText(2, probes);
    if (insertProbes.step() != SQLiteStatement::Step::done) {
        // The samples row is already inserted by now, so this failure can mean that only the
        // probes were lost.
        return connection_.errorMessage();
    }
    return std::nullopt;
}

void SQLiteStore::insertControlEvent(const ControlDecision& decision,
                                     std::optional<std::int64_t> runID,
                                     const std::vector<ControlEventFlag>& flags,
                                     const std::optional<DecisionAttribution>& attribution,
                                     ControlAuthorityState authority) {
    if (!connection_.isOpen()) {
        return;
    }
    SQLiteStatement insert = connection_.prepare(kInsertControlEventSQL);
    if (!insert) {
        return;
    }
    // The row is stamped with the store's clock at writing time, unlike a runtime event, which
    // brings its own timestamp.
    insert.bindDouble(1, unixSeconds(clock_->now()));
    insert.bindText(2, toString(decision.mode));
    insert.bindText(3, toString(authority));
    insert.bindDouble(4, decision.risk);
    insert.bindDouble(5, valueAt(decision.requestedRPM, 0));
    insert.bindDouble(6, valueAt(decision.requestedRPM, 1));
    // The applied_rpm columns take the decision's clamped values, and the two requested_rpm
    // columns before them the values asked for.
    insert.bindDouble(7, valueAt(decision.clampedRPM, 0));
    insert.bindDouble(8, valueAt(decision.clampedRPM, 1));
    insert.bindText(9, decision.reason);
    insert.bindOptionalInt64(10, runID);
    // An event without flags stores an empty JSON array, not NULL.
    insert.bindText(11, flagsJSON(flags));
    insert.bindOptionalText(12, attributionJSON(attribution));
    // The result is ignored, so a row that a lock or constraint turns away is simply missing.
    insert.step();
}

void SQLiteStore::insertRuntimeEvent(const RuntimeEvent& event) {
    if (!connection_.isOpen()) {
        return;
    }
    SQLiteStatement insert = connection_.prepare(kInsertRuntimeEventSQL);
    insert.bindDouble(1, unixSeconds(event.timestamp));
    insert.bindText(2, toString(event.level));
    insert.bindText(3, event.message);
    insert.bindText(4, toString(event.type));
    insert.step();
}

std::vector<TelemetrySample> SQLiteStore::selectSamples(Date since) {
    std::vector<TelemetrySample> samples;
    SQLiteStatement select = connection_.prepare(selectSamplesSQL());
    // This also covers a closed connection, whose prepare gives an empty statement.
    if (!select) {
        return samples;
    }
    select.bindDouble(1, unixSeconds(since));
    // Result column 0 is samples.id; the 30 columns follow, then probes_json.
    constexpr int kFirstSampleColumn = 1;
    // With 30 sample columns starting at 1, they fill 1 to 30 and probes_json is column 31. Taking
    // the count from the schema keeps this right when a column is added.
    constexpr int kProbesColumn =
        kFirstSampleColumn + static_cast<int>(SampleTableSchema::kColumnCount);
    // A failed step ends the loop just as the end of the rows does, so the samples read up to then
    // are returned, oldest first.
    while (select.step() == SQLiteStatement::Step::row) {
        samples.push_back(SampleTableSchema::decodeRow(select, kFirstSampleColumn, kProbesColumn)
                              .telemetrySample());
    }
    return samples;
}

}  // namespace ordax
