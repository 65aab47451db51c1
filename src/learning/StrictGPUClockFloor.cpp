/*
 * Flags stored samples whose GPU clock was held down, and learns from throttle-free runs the ratio
 * that the flagging takes as its floor. The flagging is one pass over the rows in time order, with
 * a sliding peak for each mode feeding the reference clock. The learning is a single query whose
 * clocks are divided by their own run's peak and pooled into one percentile. The cache joins the
 * two: it learns on first use and repeats the same answer until it is invalidated.
 */
#include "learning/StrictGPUClockFloor.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "learning/LearningStatistics.hpp"
#include "policy/ClockThrottleSignals.hpp"
#include "policy/HardwareCapabilityQualification.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Defaults.hpp"
#include "shared/Statistics.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax::StrictGPUClockFloor {

namespace {

// The recent GPU clocks of one mode, as a sliding-window maximum: each entry
// is newer and lower than the one before it, so the front is the window's peak
// and the whole pass over a run stays linear.
class PeakWindow {
  public:
    // Entries leave from the front only, which relies on rows arriving in ascending ts. An entry
    // stamped exactly at the cutoff stays.
    void dropOlderThan(double cutoff) {
        while (!entries_.empty() && entries_.front().first < cutoff) {
            entries_.pop_front();
        }
    }
    // An older clock that is no higher than the new one can never be the peak again, so it goes.
    // Adding 1800, 1700 and 1750 leaves 1800 and 1750, and 1750 takes over once 1800 expires.
    void add(double ts, double clock) {
        while (!entries_.empty() && entries_.back().second <= clock) {
            entries_.pop_back();
        }
        entries_.emplace_back(ts, clock);
    }
    std::optional<double> peak() const {
        if (entries_.empty()) {
            return std::nullopt;
        }
        return entries_.front().second;
    }

  private:
    std::deque<std::pair<double, double>> entries_;  // (ts, gpuFreq)
};

// The flags, with sampleAt(i) the rebuilt sample of rows[i]: asked for only for the rows judged.
template <class SampleAt>
std::vector<bool> throttleFlags(
    const std::vector<PersistedSampleRow>& rows, SampleAt sampleAt,
    const LearnedModel& baselineModel,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
    std::optional<double> floorRatio) {
    // Rows that are skipped below keep this false, so a false flag means either not throttled or
    // not judged.
    std::vector<bool> flags(rows.size(), false);
    const double referenceClock =
        hardwareCapabilityCalibration && hardwareCapabilityCalibration->gpu.learnedHighQualifiedMHz
            ? *hardwareCapabilityCalibration->gpu.learnedHighQualifiedMHz
            : baselineModel.baselineGPUFreqMHz;
    // One window per mode keeps a peak reached in one mode from becoming the window peak of rows
    // recorded in another.
    std::map<std::string, PeakWindow, std::less<>> windows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PersistedSampleRow& row = rows[i];
        PeakWindow& window = windows[row.mode];
        window.dropOlderThan(row.ts - Defaults::strictThrottleReferenceWindowSeconds);
        // The rebuilt sample carries these two columns as they are stored.
        if (!(std::isfinite(row.gpuFreq) && row.gpuFreq > 0) ||
            row.gpuUtil < Defaults::gpuThrottleUtilThresholdPct) {
            continue;
        }
        // The clock enters the window before the demand test, so a busy row without credible
        // demand still raises the peak for later rows. It also means the window is not empty when
        // its peak is read, and that the peak is at least this row's own clock.
        window.add(row.ts, row.gpuFreq);
        if (!HardwareCapabilityQualification::gpuHasCredibleThrottleDemand(sampleAt(i))) {
            continue;
        }
        // fmax turns a stored maximum clock that is negative or not a number into 0.
        const double reference = GPUClockThrottleSignal::referenceMax(
            window.peak().value_or(row.gpuFreq), std::fmax(row.gpuMaxFreq, 0.0), referenceClock);
        flags[i] = GPUClockThrottleSignal::isThrottled(row.gpuFreq, reference, floorRatio);
    }
    return flags;
}

}  // namespace

std::vector<bool> gpuClockThrottleFlags(
    const std::vector<PersistedSampleRow>& rows, const LearnedModel& baselineModel,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
    std::optional<double> floorRatio) {
    return throttleFlags(
        rows, [&rows](std::size_t i) { return rows[i].telemetrySample(); }, baselineModel,
        hardwareCapabilityCalibration, floorRatio);
}

std::vector<bool> gpuClockThrottleFlags(
    const std::vector<PersistedSampleRow>& rows, const std::vector<TelemetrySample>& samples,
    const LearnedModel& baselineModel,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
    std::optional<double> floorRatio) {
    // The samples are read by row index without a bounds check, so the list must be at least as
    // long as the rows. Returning a reference avoids copying each sample.
    return throttleFlags(
        rows, [&samples](std::size_t i) -> const TelemetrySample& { return samples[i]; },
        baselineModel, hardwareCapabilityCalibration, floorRatio);
}

std::optional<double> learnedStrictGPUClockFloorRatio(bool systemAutoOnly,
                                                      const SQLiteConnection& db) {
    // A sample inside the windows of several qualifying runs counts for each.
    SQLiteStatement query = db.prepare(
        "SELECT r.id, s.gpu_freq FROM profiling_runs r "
        "JOIN run_outcomes o ON o.run_id = r.id "
        "JOIN samples s ON s.ts >= r.started_at AND s.ts <= r.ended_at "
        "WHERE r.ended_at IS NOT NULL "
        "AND o.throttle_count_confirmed = 0 AND o.throttle_count_likely = 0 "
        "AND s.gpu_util >= ? AND s.gpu_freq > 0 "
        "AND (? = 0 OR r.mode = ?) "
        "ORDER BY r.id ASC, s.ts ASC");
    if (!query) {
        throw ProfilingServiceError::databaseError("failed to query learned GPU floor corpus: ",
                                                   db);
    }
    query.bindDouble(1, Defaults::adaptiveStrictGPUFloorLearningUtilThresholdPct);
    // Bound as 0, this makes the mode condition true for every run, and the mode bound next then
    // has no effect.
    query.bindInt64(2, systemAutoOnly ? 1 : 0);
    query.bindText(3, toString(ControlMode::systemAuto));

    std::map<std::int64_t, std::vector<double>> clocksByRun;
    while (query.step() == SQLiteStatement::Step::row) {
        const double clock = query.columnDouble(1);
        if (std::isfinite(clock) && clock > 0) {
            clocksByRun[query.columnInt64(0)].push_back(clock);
        }
    }
    // Counts the runs that gave at least one usable busy clock, not all runs without a throttle.
    if (static_cast<std::int64_t>(clocksByRun.size()) < Defaults::adaptiveStrictGPUFloorMinRuns) {
        return std::nullopt;
    }
    std::vector<double> ratios;
    for (const auto& [run, clocks] : clocksByRun) {
        // Dividing by the run's own peak lets runs at different clock levels be pooled: 1500, 1800
        // and 2000 become 0.75, 0.9 and 1.0. A run enters the map only together with a clock, so
        // the list is not empty here.
        const double peak = *std::max_element(clocks.begin(), clocks.end());
        if (!(std::isfinite(peak) && peak > 0)) {
            continue;
        }
        for (const double clock : clocks) {
            const double ratio = clock / peak;
            if (std::isfinite(ratio) && ratio > 0 && ratio <= 1.0) {
                ratios.push_back(ratio);
            }
        }
    }
    // Ratios are counted over all runs together, so a long run weighs more than a short one.
    if (static_cast<std::int64_t>(ratios.size()) < Defaults::adaptiveStrictGPUFloorMinSamples) {
        return std::nullopt;
    }
    const auto ratio =
        statistics::positivePercentile(ratios, Defaults::adaptiveStrictGPUFloorPercentile);
    // A result of exactly 1, as from clocks that never leave their peak, is refused as a floor.
    if (ratio && std::isfinite(*ratio) && *ratio > 0 && *ratio < 1) {
        return ratio;
    }
    return std::nullopt;
}

std::optional<double> learnedRatioPreferringSystemAuto(const SQLiteConnection& db) {
    // The minimum runs and ratios apply to each query separately, so too few system-automatic runs
    // lead to the wider query, which includes them again.
    if (auto ratio = learnedStrictGPUClockFloorRatio(true, db)) {
        return ratio;
    }
    return learnedStrictGPUClockFloorRatio(false, db);
}

std::optional<double> Cache::current(const DatabaseOpener& openDB) {
    if (valid_) {
        return ratio_;
    }
    std::optional<double> answer;
    try {
        const SQLiteConnection db = openDB();
        answer = learnedRatioPreferringSystemAuto(db);
    } catch (const std::exception&) {
        // Learning without a readable database has nothing to go on; the
        // flags then use the plain 12 MHz floor until the next refresh.
        answer = std::nullopt;
    }
    // A failure is stored like an answer, so the database is not opened again for each call until
    // the cache is invalidated.
    store(answer);
    return answer;
}

// The separate flag tells a learnt absence of a ratio from a cache that was not filled yet.
void Cache::store(std::optional<double> ratio) {
    ratio_ = ratio;
    valid_ = true;
}

void Cache::invalidate() {
    ratio_ = std::nullopt;
    valid_ = false;
}

std::vector<bool> gpuClockThrottleFlags(
    const std::vector<PersistedSampleRow>& rows, const LearnedModel& baselineModel,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration, Cache& cache,
    const Cache::DatabaseOpener& openDB) {
    // Returning here avoids opening the database and running the learning query when there is
    // nothing to flag.
    if (rows.empty()) {
        return {};
    }
    return gpuClockThrottleFlags(rows, baselineModel, hardwareCapabilityCalibration,
                                 cache.current(openDB));
}

}  // namespace ordax::StrictGPUClockFloor
