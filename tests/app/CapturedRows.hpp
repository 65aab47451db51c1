#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "store/SQLiteConnection.hpp"
#include "store/SQLiteStatement.hpp"

// What a program test reads of a capture database the Ordax program is writing: it is opened
// read-only for each look, and what cannot be read counts as not there yet.

namespace ordax::test {

struct CapturedRow {
    double ts = 0;
    std::string authority;
};

// The capture database's rows as the program has stored them so far; none while it cannot be read.
inline std::vector<CapturedRow> capturedRows(const std::filesystem::path& database) {
    std::vector<CapturedRow> rows;
    try {
        const SQLiteConnection connection = SQLiteConnection::openChecked(
            database, {.busyTimeout = std::chrono::milliseconds(2000), .readOnly = true});
        SQLiteStatement select =
            connection.prepareChecked("SELECT ts, control_authority FROM samples ORDER BY ts");
        while (select.step() == SQLiteStatement::Step::row) {
            rows.push_back({select.columnDouble(0), select.columnText(1)});
        }
    } catch (const std::exception&) {
        return {};
    }
    return rows;
}

// Whether a capture runs: a run not ended.
inline bool captureRunning(const std::filesystem::path& database) {
    try {
        const SQLiteConnection connection = SQLiteConnection::openChecked(
            database, {.busyTimeout = std::chrono::milliseconds(2000), .readOnly = true});
        SQLiteStatement open =
            connection.prepareChecked("SELECT COUNT(*) FROM profiling_runs WHERE ended_at IS NULL");
        return open.step() == SQLiteStatement::Step::row && open.columnInt64(0) > 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The time of this computer's clock as the rows are stamped: seconds since 1970.
inline double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace ordax::test
