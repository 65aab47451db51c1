/*
 * Serves recorded profiling runs out of an SQLite file to the model refresh under test. The four
 * reads go through openDB, run one query and copy the result into plain row structs, so nothing
 * returned depends on the connection. Times are stored as Unix seconds and converted to and from
 * Date at this boundary. The clock, the event ring, the machine key and the clock-floor cache come
 * from memory and persist between reads.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "learning/AdaptiveModelRefresh.hpp"
#include "shared/Json.hpp"
#include "store/ProfilingServiceError.hpp"
#include "store/SampleTableSchema.hpp"

namespace ordax::test {

// The profiling service as the refresh sees it, answering from a capture
// database file with a fresh connection for every read, as the service does.
class CaptureFileService final : public AdaptiveRefreshService {
  public:
    CaptureFileService(std::filesystem::path path, std::shared_ptr<ManualClock> clock,
                       EventRing& events)
        : path_(std::move(path)), clock_(std::move(clock)), events_(events) {}

    // Counted before the open is tried, so an open that throws is included too.
    int connectionsOpened = 0;
    // Public and read anew by each machineKey call, so a test can change it between refreshes.
    std::string key = "mac14,6";

    SQLiteConnection openDB() override {
        ++connectionsOpened;
        // A read that meets a lock held by another connection retries for up to two seconds before
        // it fails.
        return SQLiteConnection::openChecked(path_,
                                             {.busyTimeout = std::chrono::milliseconds(2000)});
    }

    RunWindow runWindow(std::int64_t runID) override {
        // Declared before the statement so that it is destroyed after it: a statement has to be
        // finalized before its connection closes. The other reads keep the same order.
        const SQLiteConnection db = openDB();
        SQLiteStatement query =
            db.prepareChecked("SELECT started_at, ended_at FROM profiling_runs WHERE id = ?");
        query.bindInt64(1, runID);
        if (query.step() != SQLiteStatement::Step::row) {
            throw ProfilingServiceError::runNotFound(runID);
        }
        RunWindow window{dateFromUnixSeconds(query.columnDouble(0)), std::nullopt};
        // A run with no recorded end keeps endedAt empty, while an unknown id throws above.
        if (const auto ended = query.optionalDouble(1)) {
            window.endedAt = dateFromUnixSeconds(*ended);
        }
        return window;
    }

    // Selects by time alone, both ends included, so samples of different runs that overlap the
    // window come back together.
    std::vector<PersistedSampleRow> sampleRows(Date from, Date to) override {
        const SQLiteConnection db = openDB();
        SQLiteStatement query =
            db.prepareChecked("SELECT " + SampleTableSchema::selectColumnList() +
                              " FROM samples WHERE ts BETWEEN ? AND ? "
                              "ORDER BY ts ASC");
        query.bindDouble(1, unixSeconds(from));
        query.bindDouble(2, unixSeconds(to));
        std::vector<PersistedSampleRow> rows;
        while (query.step() == SQLiteStatement::Step::row) {
            rows.push_back(SampleTableSchema::decodeRow(query, 0));
        }
        return rows;
    }

    std::vector<ThrottleRow> throttleRows(std::int64_t runID) override {
        const SQLiteConnection db = openDB();
        SQLiteStatement query = db.prepareChecked(
            "SELECT ts, type, severity, cpu_temp, gpu_temp, cpu_freq_drop, gpu_freq_drop "
            "FROM throttle_events WHERE run_id = ? ORDER BY ts ASC");
        query.bindInt64(1, runID);
        std::vector<ThrottleRow> rows;
        while (query.step() == SQLiteStatement::Step::row) {
            // Filled by position: the SELECT order must match the field order of ThrottleRow, and
            // swapping two numeric columns would still compile.
            rows.push_back({query.columnDouble(0), query.columnText(1), query.columnText(2),
                            query.columnDouble(3), query.columnDouble(4), query.columnDouble(5),
                            query.columnDouble(6)});
        }
        return rows;
    }

    // Events tagged with the run are returned whatever their time; untagged ones only if they fall
    // within from and to, ends included. For run 7 and a window of 100 to 200, an event of run 7
    // at 250 is kept, an untagged one at 250 is not, and one of run 8 at 150 is not.
    std::vector<ControlEventRow> controlRows(std::int64_t runID, Date from, Date to) override {
        const SQLiteConnection db = openDB();
        SQLiteStatement query = db.prepareChecked(
            "SELECT ts, mode, risk, applied_rpm0, applied_rpm1, reason, run_id, flags "
            "FROM control_events WHERE (run_id = ?) OR (run_id IS NULL AND ts BETWEEN ? AND ?) "
            "ORDER BY ts ASC");
        query.bindInt64(1, runID);
        query.bindDouble(2, unixSeconds(from));
        query.bindDouble(3, unixSeconds(to));
        std::vector<ControlEventRow> rows;
        while (query.step() == SQLiteStatement::Step::row) {
            ControlEventRow row;
            row.ts = query.columnDouble(0);
            // A mode text that matches no ControlMode is read as quiet instead of failing the
            // read.
            row.mode = fromString<ControlMode>(query.columnText(1)).value_or(ControlMode::quiet);
            row.risk = query.columnDouble(2);
            row.appliedRPM0 = query.columnDouble(3);
            row.appliedRPM1 = query.columnDouble(4);
            row.reason = query.columnText(5);
            row.runID = query.optionalInt64(6);
            for (const auto& flag : parseJSON(query.columnText(7))) {
                row.flags.push_back(flag.get<std::string>());
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::string machineKey() override { return key; }
    // Hands out the member itself, so what one refresh stores is there for the next.
    StrictGPUClockFloor::Cache& strictGPUClockFloorCache() override { return cache; }
    EventRing& eventRing() override { return events_; }
    const Clock& clock() override { return *clock_; }

    StrictGPUClockFloor::Cache cache;

  private:
    std::filesystem::path path_;
    std::shared_ptr<ManualClock> clock_;
    // Not owned: the ring must outlive this service.
    EventRing& events_;
};

}  // namespace ordax::test
