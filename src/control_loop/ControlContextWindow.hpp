#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "shared/Date.hpp"
#include "shared/Statistics.hpp"
#include "shared/TelemetrySample.hpp"

// The control loop's rolling five minutes: one compact entry per tick, from
// which every adaptive estimate of the machine is rebuilt, and the statistics
// those estimates share. Nothing here fails: degenerate input gives fixed values.
namespace ordax {

// One tick of the window: only what the estimators read.
struct ControlContextSample {
    Date timestamp{};
    double cpuTempC = 0;
    double gpuTempC = 0;
    double socTempC = 0;
    double cpuUtilPct = 0;
    double gpuUtilPct = 0;
    double totalPowerW = 0;
    double pFreqMHz = 0;
    double gpuFreqMHz = 0;
    double fanActualRPMMax = 0;  // the faster of the first two fans; 0 without fans
    double fanMaxRPMMax = 0;     // the larger maximum of the first two fans

    static ControlContextSample from(const TelemetrySample& sample);

    // The greater of the CPU and GPU temperatures.
    double hotTempC() const { return cpuTempC <= gpuTempC ? gpuTempC : cpuTempC; }
    // The greater of the CPU and GPU utilisations.
    double peakUtilPct() const { return cpuUtilPct <= gpuUtilPct ? gpuUtilPct : cpuUtilPct; }

    bool operator==(const ControlContextSample&) const = default;
};

inline constexpr double controlContextRetentionSeconds = 300;
inline constexpr std::size_t controlContextCapacity = 1216;

// The positive finite members of a changing list, kept in ascending order, so
// a quantile is a look-up instead of a sort. What is not a positive finite
// number is never kept, as the percentile drops it.
class SortedSeries {
  public:
    void insert(double value);
    // Removes one member equal to value; false when none is (and value would
    // have been kept).
    bool erase(double value);
    void clear() { members_.clear(); }

    std::optional<double> value(double p) const;
    std::size_t size() const { return members_.size(); }

  private:
    std::vector<double> members_;
};

// The rolling control-context window, oldest first: at most 300 s and 1216
// entries. Beside the entries it keeps, in order, the columns that the
// estimators take quantiles of on every tick, so that a full window costs a
// handful of look-ups instead of a sort per column.
class ControlContextWindow {
  public:
    using const_iterator = std::deque<ControlContextSample>::const_iterator;

    // Appends the entry, then drops every entry more than 300 s older than it
    // and, beyond 1216 entries, the oldest ones.
    void append(const ControlContextSample& entry);
    void clear();

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const ControlContextSample& operator[](std::size_t index) const { return entries_[index]; }
    const ControlContextSample& front() const { return entries_.front(); }
    const ControlContextSample& back() const { return entries_.back(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Per entry, in entry order: the hot-temperature slope in °C/s from the
    // entry before over their floored interval, 0 for the first entry. Every
    // estimator that walks the window reads it, and a division per entry per
    // reader adds up over a full window.
    const std::deque<double>& tempSlopes() const { return tempSlopes_; }

    // Per entry.
    const SortedSeries& hotTemps() const { return hotTemps_; }
    const SortedSeries& socTemps() const { return socTemps_; }
    const SortedSeries& peakUtils() const { return peakUtils_; }
    const SortedSeries& totalPowers() const { return totalPowers_; }
    // Total power raised to 0.1 W, so an idle reading still counts.
    const SortedSeries& flooredTotalPowers() const { return flooredTotalPowers_; }
    const SortedSeries& fanActualMaxima() const { return fanActualMaxima_; }
    const SortedSeries& fanMaxMaxima() const { return fanMaxMaxima_; }
    // SoC temperature and power of the quiet entries: at most 30 % busy and 35 W.
    const SortedSeries& quiescentSoCTemps() const { return quiescentSoCTemps_; }
    const SortedSeries& quiescentPowers() const { return quiescentPowers_; }
    std::size_t quiescentCount() const { return quiescentCount_; }

    // Per pair of neighbouring entries, per second of their floored interval.
    const SortedSeries& risingTempSlopes() const { return risingTempSlopes_; }
    const SortedSeries& powerRamps() const { return powerRamps_; }
    const SortedSeries& gpuFreqRamps() const { return gpuFreqRamps_; }

  private:
    void addEntry(const ControlContextSample& entry, int direction);
    // Returns the pair's hot-temperature slope, which tempSlopes keeps for the later entry.
    double addPair(const ControlContextSample& earlier, const ControlContextSample& later,
                   int direction);
    void popFront();
    void rebuildColumns();
    void change(SortedSeries& series, double value, int direction);

    std::deque<ControlContextSample> entries_;
    std::deque<double> tempSlopes_;
    SortedSeries hotTemps_;
    SortedSeries socTemps_;
    SortedSeries peakUtils_;
    SortedSeries totalPowers_;
    SortedSeries flooredTotalPowers_;
    SortedSeries fanActualMaxima_;
    SortedSeries fanMaxMaxima_;
    SortedSeries quiescentSoCTemps_;
    SortedSeries quiescentPowers_;
    std::size_t quiescentCount_ = 0;
    SortedSeries risingTempSlopes_;
    SortedSeries powerRamps_;
    SortedSeries gpuFreqRamps_;
    bool columnsOutOfStep_ = false;
};

// The window's own append rule, under the name the tick uses.
void appendControlContextSample(ControlContextWindow& window, const ControlContextSample& entry);

// Whether an entry belongs to the machine at rest: at most 30 % busy and 35 W.
bool isQuiescent(const ControlContextSample& entry);

// Seconds from earlier to later, never below 0.05 s: a repeated or backwards
// timestamp must not divide by zero or flip a rate's sign.
inline double flooredInterval(Date later, Date earlier) {
    const double seconds = (later - earlier).count();
    return seconds >= 0.05 ? seconds : 0.05;
}

// The mean of the floored intervals between neighbouring entries; absent with
// fewer than two entries.
std::optional<double> meanTickInterval(const ControlContextWindow& window);

// The hot-temperature slope in °C/s from entry index - 1 to entry index; 0
// for an index outside 1 ..< count.
double tempSlopeAt(const ControlContextWindow& window, std::size_t index);

}  // namespace ordax
