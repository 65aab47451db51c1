#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/LearnedModel.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/SQLiteConnection.hpp"

// Whether the graphics clock of each stored sample was strictly throttled, and
// the floor ratio below which a fully loaded GPU's clock counts as throttled,
// learnt from the high-load samples of runs that never throttled.
namespace ordax::StrictGPUClockFloor {

// One flag per row, in row order. A row is judged only when its GPU clock is
// usable, its GPU is at least 95 % busy and it shows credible throttle demand;
// it is judged against the largest of its mode's peak over the last 60 s, its
// own maximum clock and the reference clock (the calibration's learnt high
// clock, else the baseline's GPU clock). Never fails.
std::vector<bool> gpuClockThrottleFlags(
    const std::vector<PersistedSampleRow>& rows, const LearnedModel& baselineModel,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
    std::optional<double> floorRatio);
// The same with each row's sample rebuilt already (samples[i] is rows[i].telemetrySample()).
std::vector<bool> gpuClockThrottleFlags(
    const std::vector<PersistedSampleRow>& rows, const std::vector<TelemetrySample>& samples,
    const LearnedModel& baselineModel,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
    std::optional<double> floorRatio);

// The 25th percentile of clock-to-peak ratios of the busy samples (GPU at least
// 90 % busy) of ended runs whose outcome recorded no throttle; absent with fewer
// than 2 such runs or 24 ratios, or when the result is not strictly between 0
// and 1. Throws ProfilingServiceError when the query cannot be prepared.
std::optional<double> learnedStrictGPUClockFloorRatio(bool systemAutoOnly,
                                                      const SQLiteConnection& db);

// The learnt ratio of system-automatic runs, else of all runs. Throws as above.
std::optional<double> learnedRatioPreferringSystemAuto(const SQLiteConnection& db);

// The profiling service's cache of the learnt ratio. Empty until first asked or
// filled, then valid (with or without a ratio) until a refresh empties it. Used
// only from the service's one-at-a-time execution, so it needs no lock.
class Cache {
  public:
    using DatabaseOpener = std::function<SQLiteConnection()>;

    // The cached answer; when empty, learns it on a connection from openDB and
    // keeps it. Never fails: an unopenable database or a failed query is
    // cached as no ratio.
    std::optional<double> current(const DatabaseOpener& openDB);
    void store(std::optional<double> ratio);
    void invalidate();

    bool isValid() const { return valid_; }
    std::optional<double> cached() const { return ratio_; }

  private:
    std::optional<double> ratio_;
    bool valid_ = false;
};

// The flags with the cached ratio; the cache is not consulted for no rows.
std::vector<bool> gpuClockThrottleFlags(
    const std::vector<PersistedSampleRow>& rows, const LearnedModel& baselineModel,
    const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration, Cache& cache,
    const Cache::DatabaseOpener& openDB);

}  // namespace ordax::StrictGPUClockFloor
