/*
 * Builds the profiling service's failures, pairing a kind with its text and, for the two failures
 * about a run, the run's ID, so that callers need not parse the message for it. The form taking a
 * step and a connection composes its text and hands it to the plain form, which adds the prefix.
 */
#include "store/ProfilingServiceError.hpp"

#include <sqlite3.h>

namespace ordax {

ProfilingServiceError ProfilingServiceError::databaseError(const std::string& message) {
    return {Kind::databaseError, "Profiling database error: " + message, std::nullopt};
}

ProfilingServiceError ProfilingServiceError::databaseError(std::string_view step,
                                                           const SQLiteConnection& db) {
    // A connection that was never opened has no message of its own to give.
    const bool hasMessage = db.isOpen() || db.openResultCode() != SQLITE_OK;
    // The connection reports its latest error, so build this before another call on it. A step
    // "load: " with SQLite's "disk I/O error" ends as "Profiling database error: load: disk I/O
    // error".
    return databaseError(std::string(step) +
                         (hasMessage ? db.errorMessage() : "unknown sqlite error"));
}

ProfilingServiceError ProfilingServiceError::runNotFound(std::int64_t runID) {
    return {Kind::runNotFound, "Profiling run " + std::to_string(runID) + " not found", runID};
}

ProfilingServiceError ProfilingServiceError::invalidRunState(std::int64_t runID) {
    return {Kind::invalidRunState, "Profiling run " + std::to_string(runID) + " is still active",
            runID};
}

ProfilingServiceError ProfilingServiceError::databaseUnavailable() {
    return {Kind::databaseUnavailable, "Profiling database unavailable", std::nullopt};
}

ProfilingServiceError ProfilingServiceError::invalidModelID() {
    return {Kind::invalidModelID, "Profiling model ID is required", std::nullopt};
}

}  // namespace ordax
