#pragma once

#include <string_view>

#include "store/SQLiteConnection.hpp"

// How the learning steps run their statements on the caller's connection: a
// statement that cannot be prepared, or a write that does not complete, fails
// with ProfilingServiceError::databaseError naming the step. Reads treat every
// step result other than a row as no row.
namespace ordax::LearningStatements {

// `sql` is the program's own text; values go in through the bind calls.
SQLiteStatement prepare(const SQLiteConnection& db, std::string_view sql,
                        std::string_view failingStep);

// Steps a write once; anything but completion fails with the step's text.
void complete(SQLiteStatement& statement, const SQLiteConnection& db, std::string_view failingStep);

}  // namespace ordax::LearningStatements
