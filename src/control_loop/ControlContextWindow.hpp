#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "shared/Date.hpp"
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
};

// Oldest first. Entries leave from the front as they age out.
using ControlContextWindow = std::deque<ControlContextSample>;

inline constexpr double controlContextRetentionSeconds = 300;
inline constexpr std::size_t controlContextCapacity = 1216;

// Appends the entry, then drops every entry more than 300 s older than it and,
// beyond 1216 entries, the oldest ones.
void appendControlContextSample(ControlContextWindow& window, const ControlContextSample& entry);

// Seconds from earlier to later, never below 0.05 s: a repeated or backwards
// timestamp must not divide by zero or flip a rate's sign.
double flooredInterval(Date later, Date earlier);

// The hot-temperature slope in °C/s from entry index - 1 to entry index; 0
// for an index outside 1 ..< count.
double tempSlopeAt(const ControlContextWindow& window, std::size_t index);

// The p-quantile (p clamped to 0..1) of the positive finite members of values:
// the member at the truncated rank p x (n - 1), no interpolation. Absent when
// no member is positive.
std::optional<double> percentile(const std::vector<double>& values, double p);

// The same quantile rule for many look-ups of one list: it filters and sorts
// once, so an estimator that reads ten quantiles of a series pays one sort.
class PercentileLookup {
  public:
    explicit PercentileLookup(std::vector<double> values);

    std::optional<double> value(double p) const;
    // The positive finite members, ascending.
    const std::vector<double>& values() const { return values_; }

  private:
    std::vector<double> values_;
};

}  // namespace ordax
