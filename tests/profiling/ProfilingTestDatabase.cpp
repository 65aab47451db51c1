#include "ProfilingTestDatabase.hpp"

#include <gtest/gtest.h>

#include "profiling/ProfilingDatabase.hpp"

namespace ordax::test {

const SQLiteConnection& ProfilingTestDatabase::db() {
    if (!db_) {
        db_ = std::make_unique<SQLiteConnection>(ProfilingDatabase::open(path));
    }
    return *db_;
}

void ProfilingTestDatabase::execute(const std::string& sql) {
    ASSERT_TRUE(db().execute(sql)) << sql << ": " << db().errorMessage();
}

std::int64_t ProfilingTestDatabase::count(const std::string& table) {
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

std::int64_t ProfilingTestDatabase::insertRun(double startedAt, std::optional<double> endedAt,
                                              const std::string& modelID,
                                              std::optional<std::int64_t> id) {
    SQLiteStatement insert = db().prepare(
        "INSERT INTO profiling_runs(id, started_at, ended_at, scenario, mode, model_id, "
        "model_source, notes) VALUES (?, ?, ?, 'GPU Stress', 'performance', ?, 'test', '')");
    insert.bindOptionalInt64(1, id);
    insert.bindDouble(2, startedAt);
    insert.bindOptionalDouble(3, endedAt);
    insert.bindText(4, modelID);
    EXPECT_EQ(insert.step(), SQLiteStatement::Step::done) << db().errorMessage();
    return db().lastInsertRowID();
}

}  // namespace ordax::test
