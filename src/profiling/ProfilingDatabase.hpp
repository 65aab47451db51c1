#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "store/SQLiteConnection.hpp"

namespace ordax {

// The profiling service's side of the capture database: a connection per
// operation, opened with the schema brought up to date, and the small
// statement helpers whose failures name the failing step. Every failure is a
// ProfilingServiceError::databaseError ending in SQLite's own message.
namespace ProfilingDatabase {

// The live store waits on the same file; both sides give way for this long.
inline constexpr std::chrono::milliseconds kBusyTimeout{2000};

// Creates the folder of dbPath (the file system's error passes unchanged),
// opens the file read-write, created when missing, sets the busy timeout and
// write-ahead logging and runs ensureTables. The caller owns the connection;
// every failure closes what was opened.
SQLiteConnection open(const std::filesystem::path& dbPath);

// Every capture table but runtime_events, then every later column missing from
// an older file; no indexes. What succeeded before a failure stays.
void ensureTables(const SQLiteConnection& db);

// `table` must be one of the program's own table names.
bool columnExists(const SQLiteConnection& db, std::string_view table, std::string_view column);
// Tables only: a view or an index of that name does not count.
bool tableExists(const SQLiteConnection& db, std::string_view name);

// One statement without parameters or results.
void executeSQL(const SQLiteConnection& db, std::string_view sql);

// Runs one DELETE and answers how many rows it removed. The binder sets the
// statement's parameters; the second form binds one run id to parameter 1.
std::int64_t executeDelete(const SQLiteConnection& db, std::string_view sql,
                           const std::function<void(SQLiteStatement&)>& bind);
std::int64_t executeDelete(const SQLiteConnection& db, std::string_view sql, std::int64_t runID);

}  // namespace ProfilingDatabase

}  // namespace ordax
