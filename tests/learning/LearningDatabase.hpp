#pragma once

#include <gtest/gtest.h>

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
    EventRing events{160, 300, clock};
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

    // Makes every later statement that writes to the table fail with "boom".
    void failWritesTo(const std::string& table, const std::string& operation = "INSERT") {
        db.executeChecked("CREATE TRIGGER fail_" + table + "_" + operation + " BEFORE " +
                          operation + " ON " + table + " BEGIN SELECT RAISE(ABORT, 'boom'); END");
    }
};

}  // namespace ordax::test
