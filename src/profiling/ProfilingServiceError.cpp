/*
 * Turns each way a profiling operation can fail into one error value made of a kind, a readable
 * message and, when a particular run is at fault, that run's id.
 */
#include "profiling/ProfilingServiceError.hpp"

namespace ordax {

// The detail is appended unchanged, so "disk full" reads "Profiling database error: disk full".
ProfilingServiceError ProfilingServiceError::databaseError(const std::string& message) {
    return {Kind::databaseError, "Profiling database error: " + message, std::nullopt};
}

ProfilingServiceError ProfilingServiceError::runNotFound(std::int64_t runID) {
    return {Kind::runNotFound, "Profiling run " + std::to_string(runID) + " not found", runID};
}

ProfilingServiceError ProfilingServiceError::invalidRunState(std::int64_t runID) {
    return {Kind::invalidRunState, "Profiling run " + std::to_string(runID) + " is still active",
            runID};
}

// Takes no detail and carries no run id.
ProfilingServiceError ProfilingServiceError::databaseUnavailable() {
    return {Kind::databaseUnavailable, "Profiling database unavailable", std::nullopt};
}

ProfilingServiceError ProfilingServiceError::invalidModelID() {
    return {Kind::invalidModelID, "Profiling model ID is required", std::nullopt};
}

}  // namespace ordax
