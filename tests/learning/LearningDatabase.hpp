#pragma once

#include <gtest/gtest.h>

#include <memory>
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

    // Makes every later statement that writes to the table fail with "boom".
    void failWritesTo(const std::string& table, const std::string& operation = "INSERT") {
        db.executeChecked("CREATE TRIGGER fail_" + table + "_" + operation + " BEFORE " +
                          operation + " ON " + table + " BEGIN SELECT RAISE(ABORT, 'boom'); END");
    }
};

}  // namespace ordax::test
