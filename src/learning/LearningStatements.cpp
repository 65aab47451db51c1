/*
 * Turns the connection's two quiet failures, an empty statement from prepare and a step that ends
 * in anything but done, into exceptions built from the step's text and the connection, so callers
 * need no checks.
 */
#include "learning/LearningStatements.hpp"

#include "store/ProfilingServiceError.hpp"

namespace ordax::LearningStatements {

SQLiteStatement prepare(const SQLiteConnection& db, std::string_view sql,
                        std::string_view failingStep) {
    SQLiteStatement statement = db.prepare(sql);
    if (!statement) {
        throw ProfilingServiceError::databaseError(failingStep, db);
    }
    return statement;
}

void complete(SQLiteStatement& statement, const SQLiteConnection& db,
              std::string_view failingStep) {
    if (statement.step() != SQLiteStatement::Step::done) {
        throw ProfilingServiceError::databaseError(failingStep, db);
    }
}

}  // namespace ordax::LearningStatements
