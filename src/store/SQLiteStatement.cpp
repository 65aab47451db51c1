/*
 * Wraps one prepared SQLite statement: bind values, step, read the columns of the current row, and
 * reset before binding or stepping for another run. Each call checks for the empty handle itself,
 * so a caller may run a failed prepare through to its step and test only that result. Column
 * readers come in two kinds, plain ones that fold NULL into a zero value and optional ones that
 * keep it apart.
 */
#include "store/SQLiteStatement.hpp"

#include <sqlite3.h>

#include <utility>

namespace ordax {

SQLiteStatement::~SQLiteStatement() {
    sqlite3_finalize(statement_);
}

// The source becomes an empty handle, so exactly one of the two finalizes the statement.
SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      lastResult_(std::exchange(other.lastResult_, 0)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized first, as the next line overwrites the only
        // pointer to it.
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        lastResult_ = std::exchange(other.lastResult_, 0);
    }
    return *this;
}

// SQLite refuses a bind with an index out of range or on a statement stepped but not yet reset.
// This and the other binds then return false, and the parameter keeps its earlier value.
bool SQLiteStatement::bindNull(int index) {
    return statement_ != nullptr && sqlite3_bind_null(statement_, index) == SQLITE_OK;
}

bool SQLiteStatement::bindInt64(int index, std::int64_t value) {
    return statement_ != nullptr && sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
}

bool SQLiteStatement::bindDouble(int index, double value) {
    return statement_ != nullptr && sqlite3_bind_double(statement_, index, value) == SQLITE_OK;
}

bool SQLiteStatement::bindText(int index, std::string_view value) {
    // SQLite reads a null pointer as NULL; an empty view is still the empty text.
    const char* data = value.data() != nullptr ? value.data() : "";
    return statement_ != nullptr && sqlite3_bind_text64(statement_, index, data, value.size(),
                                                        SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

bool SQLiteStatement::bindOptionalInt64(int index, const std::optional<std::int64_t>& value) {
    return value ? bindInt64(index, *value) : bindNull(index);
}

bool SQLiteStatement::bindOptionalDouble(int index, const std::optional<double>& value) {
    return value ? bindDouble(index, *value) : bindNull(index);
}

bool SQLiteStatement::bindOptionalText(int index, const std::optional<std::string>& value) {
    return value ? bindText(index, *value) : bindNull(index);
}

SQLiteStatement::Step SQLiteStatement::step() {
    if (statement_ == nullptr) {
        // Recorded so that lastResultCode does not stay at 0, which would look like a statement
        // never stepped.
        lastResult_ = SQLITE_MISUSE;
        return Step::failed;
    }
    lastResult_ = sqlite3_step(statement_);
    switch (lastResult_) {
        case SQLITE_ROW:
            return Step::row;
        case SQLITE_DONE:
            return Step::done;
        // Everything but a row or the end counts as failed, a busy lock or a broken constraint
        // included. The exact code stays in lastResult_.
        default:
            return Step::failed;
    }
}

void SQLiteStatement::reset() {
    if (statement_ != nullptr) {
        // The return value is dropped because it only repeats the failure of the last step, which
        // lastResult_ still holds.
        sqlite3_reset(statement_);
    }
}

int SQLiteStatement::columnCount() const {
    return statement_ == nullptr ? 0 : sqlite3_column_count(statement_);
}

// SQLite leaves reads outside the column range undefined, so the readers go through this check
// first. With 3 columns, 0 to 2 pass.
bool SQLiteStatement::hasColumn(int column) const {
    return statement_ != nullptr && column >= 0 && column < sqlite3_column_count(statement_);
}

SQLiteStatement::ColumnType SQLiteStatement::columnType(int column) const {
    if (!hasColumn(column)) {
        return ColumnType::null;
    }
    switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            return ColumnType::integer;
        case SQLITE_FLOAT:
            return ColumnType::real;
        case SQLITE_TEXT:
            return ColumnType::text;
        case SQLITE_BLOB:
            return ColumnType::blob;
        // SQLITE_NULL lands here, giving the same answer as a column that does not exist.
        default:
            return ColumnType::null;
    }
}

// SQLite itself reads NULL as 0, 0.0 and no text, so the plain readers ask for the value alone:
// every call into SQLite takes the connection's lock, and long runs read millions of columns.
std::int64_t SQLiteStatement::columnInt64(int column) const {
    return hasColumn(column) ? sqlite3_column_int64(statement_, column) : 0;
}

double SQLiteStatement::columnDouble(int column) const {
    return hasColumn(column) ? sqlite3_column_double(statement_, column) : 0.0;
}

std::string SQLiteStatement::columnText(int column) const {
    return hasColumn(column) ? textAt(column) : std::string();
}

std::string SQLiteStatement::textAt(int column) const {
    // SQLite converts other types to text here, so an integer 42 reads as "42". Its buffer lasts
    // only until the next step, reset or conversion, which is why the text is copied out.
    const auto* text = sqlite3_column_text(statement_, column);
    if (text == nullptr) {
        return {};
    }
    // The size is asked after the text so that it describes the UTF-8 form.
    const int size = sqlite3_column_bytes(statement_, column);
    // Building from the size rather than up to the first null character keeps text with embedded
    // nulls whole.
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// The type is asked before the value because SQLite's type answer is undefined once a read has
// converted the column. A stored 0 comes back as 0 and NULL as nothing, where columnInt64 gives 0
// for both.
std::optional<std::int64_t> SQLiteStatement::optionalInt64(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    return sqlite3_column_int64(statement_, column);
}

std::optional<double> SQLiteStatement::optionalDouble(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    return sqlite3_column_double(statement_, column);
}

std::optional<std::string> SQLiteStatement::optionalText(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    // isNull has already ruled out a missing column, which textAt does not check.
    return textAt(column);
}

}  // namespace ordax
