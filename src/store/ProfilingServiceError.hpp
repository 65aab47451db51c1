#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/Error.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// The failures of the profiling service and of the learning steps it runs on
// the capture database. The texts are fixed; a database error carries the
// failing step and SQLite's own message after its prefix.
class ProfilingServiceError : public Error {
  public:
    enum class Kind {
        databaseError,
        runNotFound,
        invalidRunState,
        databaseUnavailable,
        invalidModelID
    };

    static ProfilingServiceError databaseError(const std::string& message);
    // "<step><SQLite's message for the connection>", where the step is a fixed
    // lower-case text ending in ": "; "unknown sqlite error" when SQLite has none.
    static ProfilingServiceError databaseError(std::string_view step, const SQLiteConnection& db);
    static ProfilingServiceError runNotFound(std::int64_t runID);
    static ProfilingServiceError invalidRunState(std::int64_t runID);
    static ProfilingServiceError databaseUnavailable();
    static ProfilingServiceError invalidModelID();

    Kind kind() const { return kind_; }
    // The run named by runNotFound and invalidRunState.
    std::optional<std::int64_t> runID() const { return runID_; }

  private:
    ProfilingServiceError(Kind kind, const std::string& text, std::optional<std::int64_t> runID)
        : Error(text), kind_(kind), runID_(runID) {}

    Kind kind_;
    std::optional<std::int64_t> runID_;
};

}  // namespace ordax
