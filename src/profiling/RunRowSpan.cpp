#include "profiling/RunRowSpan.hpp"

#include <algorithm>
#include <optional>

#include "store/ProfilingServiceError.hpp"

namespace ordax {

namespace {

constexpr std::string_view kNextRunStartSQL =
    "SELECT MIN(started_at) FROM profiling_runs WHERE started_at > ?";
constexpr std::string_view kPreviousRunEndSQL =
    "SELECT MAX(COALESCE(ended_at, started_at)) FROM profiling_runs WHERE started_at < ?";
// How far before its start a run's first sample can have been taken: the
// sample is at most a few telemetry intervals old when the tick stores it.
constexpr double kEarliestStragglerBeforeStartSeconds = 5;

// The one value a query of one bound time answers; absent for none or NULL.
std::optional<double> singleValue(const SQLiteConnection& db, std::string_view sql, double bound) {
    SQLiteStatement query = db.prepare(sql);
    if (!query) {
        throw ProfilingServiceError::databaseUnavailable();
    }
    query.bindDouble(1, bound);
    if (query.step() != SQLiteStatement::Step::row) {
        return std::nullopt;
    }
    return query.optionalDouble(0);
}

}  // namespace

RunRowSpan RunRowSpan::of(const SQLiteConnection& db, const ProfilingRunRecord& run) {
    RunRowSpan span;
    span.start = unixSeconds(run.startedAt);
    span.end = run.endedAt ? unixSeconds(*run.endedAt) : span.start;
    // Up to the midpoint of the gap to the neighbouring run on either side.
    if (const auto next = singleValue(db, kNextRunStartSQL, span.start)) {
        span.reachAfter = std::max(span.end, (span.end + *next) / 2);
    }
    span.reachBefore = span.start - kEarliestStragglerBeforeStartSeconds;
    if (const auto previous = singleValue(db, kPreviousRunEndSQL, span.start)) {
        span.reachBefore =
            std::max(span.reachBefore, std::min(span.start, (*previous + span.start) / 2));
    }
    return span;
}

int RunRowSpan::bind(SQLiteStatement& statement, int first) const {
    statement.bindDouble(first, start);
    statement.bindDouble(first + 1, end);
    statement.bindDouble(first + 2, reachBefore);
    statement.bindDouble(first + 3, reachAfter);
    return first + 4;
}

}  // namespace ordax
