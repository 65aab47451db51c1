#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace ordax {

// One prepared statement, finalized when the handle goes. An empty handle
// (a failed prepare) accepts every call and does nothing: binds and steps
// report failure, column reads answer NULL. Values only ever enter SQL
// through the bind calls; parameter indexes start at 1, column indexes at 0.
class SQLiteStatement {
  public:
    enum class Step { row, done, failed };
    enum class ColumnType { integer, real, text, blob, null };

    SQLiteStatement() = default;
    explicit SQLiteStatement(sqlite3_stmt* statement) : statement_(statement) {}
    ~SQLiteStatement();
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    bool valid() const { return statement_ != nullptr; }
    explicit operator bool() const { return valid(); }

    bool bindNull(int index);
    bool bindInt64(int index, std::int64_t value);
    bool bindDouble(int index, double value);
    // The text is copied, so it need not outlive the call.
    bool bindText(int index, std::string_view value);
    bool bindOptionalInt64(int index, const std::optional<std::int64_t>& value);
    bool bindOptionalDouble(int index, const std::optional<double>& value);
    bool bindOptionalText(int index, const std::optional<std::string>& value);

    Step step();
    // Makes the statement ready to step again; bindings stay.
    void reset();
    // The result code of the last step (SQLite's numeric code; 0 before any step).
    int lastResultCode() const { return lastResult_; }

    int columnCount() const;
    ColumnType columnType(int column) const;
    bool isNull(int column) const { return columnType(column) == ColumnType::null; }
    // NULL reads as 0, 0.0 and "".
    std::int64_t columnInt64(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    // NULL reads as nothing.
    std::optional<std::int64_t> optionalInt64(int column) const;
    std::optional<double> optionalDouble(int column) const;
    std::optional<std::string> optionalText(int column) const;

    sqlite3_stmt* handle() const { return statement_; }

  private:
    bool hasColumn(int column) const;
    // The text of a column known to exist and not to be NULL.
    std::string textAt(int column) const;

    sqlite3_stmt* statement_ = nullptr;
    int lastResult_ = 0;
};

}  // namespace ordax
