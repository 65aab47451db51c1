#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/SQLiteError.hpp"
#include "store/SQLiteStatement.hpp"

struct sqlite3;

namespace ordax {

// One connection to a database file, closed when the handle goes. The open is
// checked: a file that cannot be opened leaves a closed connection on which
// every call does nothing and reports failure, so best-effort writers need no
// special case. Callers that must stop at the first failure use the *Checked
// forms, which throw SQLiteError. Statements may outlive their connection
// safely (the close waits for them), but there is no reason to let them.
class SQLiteConnection {
  public:
    struct Options {
        // How long a statement waits for another connection's lock before failing.
        std::chrono::milliseconds busyTimeout{0};
        bool readOnly = false;  // otherwise read-write, created when missing
    };

    SQLiteConnection() = default;
    explicit SQLiteConnection(const std::filesystem::path& path)
        : SQLiteConnection(path, Options{}) {}
    SQLiteConnection(const std::filesystem::path& path, Options options);
    ~SQLiteConnection();
    SQLiteConnection(SQLiteConnection&& other) noexcept;
    SQLiteConnection& operator=(SQLiteConnection&& other) noexcept;
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    // Throws SQLiteError when the file cannot be opened.
    static SQLiteConnection openChecked(const std::filesystem::path& path, Options options);

    // Creates the folder a database file goes in, with every missing parent,
    // since opening a file never creates folders. The file system's error
    // passes unchanged.
    static void createFolderFor(const std::filesystem::path& path);

    bool isOpen() const { return database_ != nullptr; }
    explicit operator bool() const { return isOpen(); }
    // The open call's result code (0 when it succeeded).
    int openResultCode() const { return openResult_; }

    // The SQL text must come from the program, never from data: values go
    // through the statement's bind calls. An empty statement on failure.
    SQLiteStatement prepare(std::string_view sql) const;
    SQLiteStatement prepareChecked(std::string_view sql) const;

    // Runs one statement without parameters or results to its end.
    bool execute(std::string_view sql) const;
    void executeChecked(std::string_view sql) const;

    // Switches the file to write-ahead logging, which the file keeps for every
    // later connection. Only the statement's success counts, not the journal
    // mode it reports.
    bool useWriteAheadLogging() const;

    // Whether `PRAGMA table_info(<table>)` lists a column of exactly this name.
    // The table name must be one of the program's own.
    bool hasColumn(std::string_view table, std::string_view column) const;

    std::int64_t lastInsertRowID() const;
    int errorCode() const;
    std::string errorMessage() const;

    sqlite3* handle() const { return database_; }

  private:
    [[noreturn]] void throwLastError(std::string_view context) const;

    sqlite3* database_ = nullptr;
    int openResult_ = 0;
};

}  // namespace ordax
