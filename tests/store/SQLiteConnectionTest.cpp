/*
 * Runs the connection and statement wrappers against real database files in a temporary folder. A
 * test opens a connection, prepares statements from it, binds parameters counted from 1, steps,
 * and reads columns counted from 0. Plain calls report failure through their return values, while
 * the checked ones throw SQLiteError, and both routes are tried. The tests also cover connections
 * that never opened, handles that were moved from, and several connections meeting one write lock.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "store/SQLiteConnection.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using Step = SQLiteStatement::Step;
using ColumnType = SQLiteStatement::ColumnType;

class SQLiteConnectionTest : public ::testing::Test {
  protected:
    test::TemporaryDirectory folder;
    // Built from folder, so it has to stay declared after it: members are initialised in
    // declaration order.
    std::filesystem::path path = folder / "capture.sqlite";
};

TEST_F(SQLiteConnectionTest, BoundValuesRoundTripWithTheirTypes) {
    SQLiteConnection db(path);
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(db.openResultCode(), 0);
    ASSERT_TRUE(db.execute("CREATE TABLE t(i INTEGER, r REAL, s TEXT, n TEXT)"));

    SQLiteStatement insert = db.prepare("INSERT INTO t(i, r, s, n) VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(insert.valid());
    // Text that would break SQL built by concatenation is only ever data here.
    const std::string hostile = "x'); DROP TABLE t; --\n\xC3\xA9";
    // The smallest 64-bit integer would come back changed if any step narrowed it to 32 bits.
    EXPECT_TRUE(insert.bindInt64(1, std::numeric_limits<std::int64_t>::min()));
    EXPECT_TRUE(insert.bindDouble(2, 0.1));
    EXPECT_TRUE(insert.bindText(3, hostile));
    EXPECT_TRUE(insert.bindOptionalText(4, std::nullopt));
    EXPECT_FALSE(insert.bindInt64(5, 1)) << "there is no fifth parameter";
    EXPECT_EQ(insert.step(), Step::done);
    EXPECT_EQ(db.lastInsertRowID(), 1);

    SQLiteStatement select = db.prepare("SELECT i, r, s, n FROM t");
    ASSERT_EQ(select.step(), Step::row);
    EXPECT_EQ(select.columnCount(), 4);
    EXPECT_EQ(select.columnType(0), ColumnType::integer);
    EXPECT_EQ(select.columnType(1), ColumnType::real);
    EXPECT_EQ(select.columnType(2), ColumnType::text);
    EXPECT_EQ(select.columnType(3), ColumnType::null);
    EXPECT_EQ(select.columnInt64(0), std::numeric_limits<std::int64_t>::min());
    // Exact comparison is right here, since SQLite keeps a REAL as an 8-byte double and 0.1
    // returns bit for bit.
    EXPECT_EQ(select.columnDouble(1), 0.1);
    EXPECT_EQ(select.columnText(2), hostile);
    EXPECT_FALSE(select.optionalText(3).has_value());
    // The plain getters turn NULL into an empty string or 0.0, so only columnType, optionalText or
    // isNull can tell it from a stored empty value.
    EXPECT_EQ(select.columnText(3), "");
    EXPECT_EQ(select.columnDouble(3), 0.0);
    EXPECT_EQ(select.columnType(9), ColumnType::null) << "out of range reads as NULL";
    EXPECT_EQ(select.step(), Step::done);
}

TEST_F(SQLiteConnectionTest, EmptyTextIsNotNull) {
    SQLiteConnection db(path);
    SQLiteStatement select = db.prepare("SELECT ?, ?");
    // A default string_view has a null data pointer, and sqlite3_bind_text turns a null pointer
    // into SQL NULL, so this case needs its own handling to stay empty text. The literal bound
    // next has a real pointer.
    ASSERT_TRUE(select.bindText(1, std::string_view{}));
    ASSERT_TRUE(select.bindText(2, ""));
    ASSERT_EQ(select.step(), Step::row);
    EXPECT_EQ(select.columnType(0), ColumnType::text);
    EXPECT_EQ(select.optionalText(0), "");
    EXPECT_EQ(select.columnType(1), ColumnType::text);
}

TEST_F(SQLiteConnectionTest, FailuresAreQuietUnlessChecked) {
    SQLiteConnection db(path);
    // A statement that did not compile is still an object that can be called: binding returns
    // false and stepping returns failed.
    SQLiteStatement bad = db.prepare("SELEC nonsense");
    EXPECT_FALSE(bad.valid());
    EXPECT_FALSE(bad.bindInt64(1, 1));
    EXPECT_EQ(bad.step(), Step::failed);
    EXPECT_FALSE(db.execute("INSERT INTO missing VALUES (1)"));
    EXPECT_THROW((void)db.prepareChecked("SELEC nonsense"), SQLiteError);
    try {
        db.executeChecked("INSERT INTO missing VALUES (1)");
        FAIL() << "expected a failure";
    } catch (const SQLiteError& error) {
        EXPECT_NE(std::string(error.what()).find("no such table"), std::string::npos)
            << error.what();
    }
}

TEST_F(SQLiteConnectionTest, AFileThatCannotBeOpenedGivesADeadConnection) {
    // SQLite creates a database file that does not exist but not the folder above it, so this open
    // must fail.
    const auto unreachable = folder / "no-such-folder" / "capture.sqlite";
    SQLiteConnection db(unreachable);
    EXPECT_FALSE(db.isOpen());
    EXPECT_NE(db.openResultCode(), 0);
    EXPECT_FALSE(db.prepare("SELECT 1").valid());
    EXPECT_FALSE(db.execute("CREATE TABLE t(i INTEGER)"));
    EXPECT_FALSE(db.hasColumn("t", "i"));
    EXPECT_EQ(db.lastInsertRowID(), 0);
    EXPECT_FALSE(std::filesystem::exists(unreachable));
    EXPECT_THROW((void)SQLiteConnection::openChecked(unreachable, {}), SQLiteError);
}

TEST_F(SQLiteConnectionTest, HasColumnMatchesNamesExactly) {
    SQLiteConnection db(path);
    ASSERT_TRUE(db.execute("CREATE TABLE t(ts REAL, run_id INTEGER)"));
    EXPECT_TRUE(db.hasColumn("t", "run_id"));
    // SQLite compares column names without regard to case, so the exact match is a rule of
    // hasColumn itself. A prefix does not count either, and an absent table gives false.
    EXPECT_FALSE(db.hasColumn("t", "RUN_ID"));
    EXPECT_FALSE(db.hasColumn("t", "run"));
    EXPECT_FALSE(db.hasColumn("absent", "ts"));
}

TEST_F(SQLiteConnectionTest, MovedHandlesCloseOnce) {
    SQLiteConnection first(path);
    SQLiteConnection second = std::move(first);
    // Moved-from handles are read on purpose: each must be empty, or two destructors would release
    // the same handle.
    EXPECT_FALSE(first.isOpen());
    ASSERT_TRUE(second.isOpen());
    SQLiteStatement statement = second.prepare("SELECT 1");
    SQLiteStatement moved = std::move(statement);
    EXPECT_FALSE(statement.valid());
    EXPECT_EQ(moved.step(), Step::row);
    // The statement in moved came from this connection and is still on a row; being declared
    // later, it is destroyed before the connection closes.
    first = std::move(second);
    EXPECT_TRUE(first.isOpen());
}

// A second connection holds the write lock for a while; a connection with a
// busy timeout waits for it, one without fails at once.
TEST_F(SQLiteConnectionTest, BusyTimeoutWaitsForAnotherWriter) {
    SQLiteConnection setup(path);
    ASSERT_TRUE(setup.execute("CREATE TABLE t(i INTEGER)"));

    SQLiteConnection holder(path);
    // IMMEDIATE takes the write lock at BEGIN instead of at the first write.
    ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(holder.execute("INSERT INTO t VALUES (1)"));

    SQLiteConnection impatient(path);
    EXPECT_FALSE(impatient.execute("INSERT INTO t VALUES (2)"));

    // Far longer than the hold, so that however late the holder's thread runs, the patient
    // connection still waits it out.
    SQLiteConnection patient(path, {.busyTimeout = std::chrono::seconds(60)});
    std::promise<void> writerStarting;
    auto released = std::async(std::launch::async, [&] {
        // The hold is timed from the moment the main thread is about to insert, not from when this
        // thread happens to start.
        writerStarting.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return holder.execute("COMMIT");
    });
    writerStarting.set_value();
    EXPECT_TRUE(patient.execute("INSERT INTO t VALUES (3)"));
    EXPECT_TRUE(released.get());

    SQLiteStatement count = setup.prepare("SELECT COUNT(*) FROM t");
    ASSERT_EQ(count.step(), Step::row);
    // Rows 1 and 3 are there; row 2 was refused while the lock was held.
    EXPECT_EQ(count.columnInt64(0), 2);
}

}  // namespace
}  // namespace ordax
