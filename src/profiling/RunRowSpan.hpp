#pragma once

#include <limits>
#include <string_view>

#include "profiling/ProfilingRecords.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// The rows of the samples (with their probes) and of the runtime events that
// belong to an ended run, by their time stamps. The loop stores rows only
// while a run is active, yet a row may lie just outside the run's window: a
// tick under way when the run ends stores its sample after the end, and the
// first tick of a run stores the sample it took before the run began, stamped
// before the start. So the span reaches past both ends, never as far as a
// neighbouring run's rows: between two runs nothing else is stored, and a row
// in the gap belongs to the run whose edge is nearer (the earlier run on a
// tie). The export reads the run's samples through the same span its prune
// deletes them by, so that no row is deleted without having been exported.
struct RunRowSpan {
    // The run's window, both ends included.
    double start = 0;
    double end = 0;
    // The rows before the start, after this time (not included).
    double reachBefore = 0;
    // The rows after the end, up to this time (included).
    double reachAfter = std::numeric_limits<double>::infinity();

    // The span of an ended run, with its neighbours as the database holds
    // them. Fails with ProfilingServiceError::databaseUnavailable when a
    // neighbour cannot be looked up.
    static RunRowSpan of(const SQLiteConnection& db, const ProfilingRunRecord& run);

    // The condition on a `ts` column that selects the span's rows, with four
    // parameters that bind() sets.
    static constexpr std::string_view kCondition = "ts BETWEEN ? AND ? OR (ts > ? AND ts <= ?)";
    // Binds the condition's parameters from `first` on; answers the index after them.
    int bind(SQLiteStatement& statement, int first) const;
};

}  // namespace ordax
