#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/EventRing.hpp"
#include "store/CaptureSchema.hpp"
#include "store/SQLiteConnection.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// A capture database file in a fresh folder with the profiling schema, a clock
// that moves only when told and the ring the learning steps report to.
class LearningDatabase : public ::testing::Test {
  protected:
    TemporaryDirectory folder;
    std::filesystem::path path = folder / "capture.sqlite";
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(dateFromUnixSeconds(1'750'000'000.0));
    // Shared, as the profiling service holds its ring.
    std::shared_ptr<EventRing> ring = std::make_shared<EventRing>(160, 300, clock);
    EventRing& events = *ring;
    SQLiteConnection db = openWithSchema(path);

    static SQLiteConnection openWithSchema(const std::filesystem::path& file) {
        SQLiteConnection connection = SQLiteConnection::openChecked(file, {});
        CaptureSchema::createAndUpgradeForProfiling(connection);
        return connection;
    }

    std::int64_t count(const std::string& table) {
        SQLiteStatement query = db.prepare("SELECT COUNT(*) FROM " + table);
        query.step();
        return query.columnInt64(0);
    }

    std::vector<std::string> eventMessages() {
        std::vector<std::string> messages;
        for (const auto& event : events.snapshot()) {
            messages.push_back(event.message);
        }
        return messages;
    }

    // An outcome row of a run as the refresh records it; absent values stay NULL.
    void runOutcome(std::int64_t runID, std::optional<std::int64_t> modelID,
                    std::optional<std::int64_t> confirmed, std::optional<double> fanCost) {
        SQLiteStatement insert = db.prepare(
            "INSERT INTO run_outcomes(run_id, model_id_used, throttle_count_confirmed, fan_cost) "
            "VALUES(?, ?, ?, ?)");
        insert.bindInt64(1, runID);
        insert.bindOptionalInt64(2, modelID);
        insert.bindOptionalInt64(3, confirmed);
        insert.bindOptionalDouble(4, fanCost);
        ASSERT_EQ(insert.step(), SQLiteStatement::Step::done);
    }

    // Two ended runs whose outcomes recorded no throttle, each with twelve busy
    // samples at the GPU clocks clockAt(0) … clockAt(11): the corpus the strict
    // GPU clock floor ratio is learnt from.
    void throttleFreeRuns(const std::function<double(int)>& clockAt) {
        for (const double start : {0.0, 1000.0}) {
            SQLiteStatement runInsert = db.prepare(
                "INSERT INTO profiling_runs(started_at, ended_at, mode) VALUES(?, ?, "
                "'systemAuto')");
            runInsert.bindDouble(1, start);
            runInsert.bindDouble(2, start + 100);
            ASSERT_EQ(runInsert.step(), SQLiteStatement::Step::done);
            SQLiteStatement outcome = db.prepare(
                "INSERT INTO run_outcomes(run_id, throttle_count_confirmed, throttle_count_likely) "
                "VALUES(?, 0, 0)");
            outcome.bindInt64(1, db.lastInsertRowID());
            ASSERT_EQ(outcome.step(), SQLiteStatement::Step::done);
            for (int i = 0; i < 12; ++i) {
                SQLiteStatement sample =
                    db.prepare("INSERT INTO samples(ts, gpu_util, gpu_freq) VALUES(?, 99, ?)");
                sample.bindDouble(1, start + 1 + i);
                sample.bindDouble(2, clockAt(i));
                ASSERT_EQ(sample.step(), SQLiteStatement::Step::done);
            }
        }
    }

    // Makes every later statement that writes to the table fail with "boom".
    void failWritesTo(const std::string& table, const std::string& operation = "INSERT") {
        db.executeChecked("CREATE TRIGGER fail_" + table + "_" + operation + " BEFORE " +
                          operation + " ON " + table + " BEGIN SELECT RAISE(ABORT, 'boom'); END");
    }
};

}  // namespace ordax::test
