/*
 * Gives tests a raw SQL way into the capture file the service works on, to arrange rows, count
 * them and compare whole contents. The row helpers share one connection, opened by the first call
 * that needs it, and report a failed insert as a GoogleTest failure.
 */
#include "ProfilingTestDatabase.hpp"

#include <gtest/gtest.h>

#include "profiling/ProfilingDatabase.hpp"
#include "store/SampleTableSchema.hpp"

namespace ordax::test {

// Opening late lets a test prepare the path first. The connection then lives as long as the
// fixture; db_ is the last member, so it is destroyed before the folder.
const SQLiteConnection& ProfilingTestDatabase::db() {
    if (!db_) {
        db_ = std::make_unique<SQLiteConnection>(ProfilingDatabase::open(path));
    }
    return *db_;
}

void ProfilingTestDatabase::execute(const std::string& sql) {
    // ASSERT only leaves this helper; the calling test goes on.
    ASSERT_TRUE(db().execute(sql)) << sql << ": " << db().errorMessage();
}

std::int64_t ProfilingTestDatabase::count(const std::string& table) {
    // The text is pasted in after FROM, so callers may add a WHERE clause to the table name.
    SQLiteStatement query = db().prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_EQ(query.step(), SQLiteStatement::Step::row) << table;
    return query.columnInt64(0);
}

std::vector<std::string> ProfilingTestDatabase::eventMessages() {
    std::vector<std::string> messages;
    for (const auto& event : ring->snapshot()) {
        messages.push_back(event.message);
    }
    return messages;
}

std::int64_t ProfilingTestDatabase::insertSample(const TelemetrySample& sample, ControlMode mode) {
    SQLiteStatement insert = db().prepare(SampleTableSchema::insertSQL());
    EXPECT_TRUE(SampleTableSchema::bind(sample, mode, defaultAuthority(mode), insert));
    EXPECT_EQ(insert.step(), SQLiteStatement::Step::done) << db().errorMessage();
    // Read before the probe insert, which would replace the last row ID.
    const std::int64_t id = db().lastInsertRowID();
    if (sample.experimentalProbes) {
        SQLiteStatement probes = db().prepare(
            "INSERT INTO sample_experimental_probes(sample_id, probes_json) VALUES (?, ?)");
        probes.bindInt64(1, id);
        probes.bindText(2, encodeJSONText(*sample.experimentalProbes));
        EXPECT_EQ(probes.step(), SQLiteStatement::Step::done) << db().errorMessage();
    }
    return id;
}

std::int64_t ProfilingTestDatabase::insertSample(double ts) {
    TelemetrySample sample;
    sample.timestamp = dateFromUnixSeconds(ts);
    return insertSample(sample);
}

// Renders each row as text, such as "runtime_events:1|90.0|NULL|NULL|NULL|". Table names are
// collected first and pasted in, because SQL cannot bind a name as a parameter.
std::vector<std::string> ProfilingTestDatabase::contentDump() {
    std::vector<std::string> tables;
    {
        SQLiteStatement names =
            db().prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        while (names.step() == SQLiteStatement::Step::row) {
            tables.push_back(names.columnText(0));
        }
    }
    std::vector<std::string> dump;
    for (const auto& table : tables) {
        SQLiteStatement rows = db().prepare("SELECT * FROM " + table);
        while (rows.step() == SQLiteStatement::Step::row) {
            std::string line = table + ":";
            for (int column = 0; column < rows.columnCount(); ++column) {
                line += rows.isNull(column) ? "NULL" : rows.columnText(column);
                line += '|';
            }
            dump.push_back(line);
        }
    }
    return dump;
}

std::int64_t ProfilingTestDatabase::insertRun(double startedAt, std::optional<double> endedAt,
                                              const std::string& modelID,
                                              std::optional<std::int64_t> id) {
    SQLiteStatement insert = db().prepare(
        "INSERT INTO profiling_runs(id, started_at, ended_at, scenario, mode, model_id, "
        "model_source, notes) VALUES (?, ?, ?, 'GPU Stress', 'performance', ?, 'test', '')");
    // An absent ID is bound as NULL, which lets SQLite assign the next one.
    insert.bindOptionalInt64(1, id);
    insert.bindDouble(2, startedAt);
    insert.bindOptionalDouble(3, endedAt);
    insert.bindText(4, modelID);
    EXPECT_EQ(insert.step(), SQLiteStatement::Step::done) << db().errorMessage();
    return db().lastInsertRowID();
}

}  // namespace ordax::test
