#include "control_loop/ControlContextWindow.hpp"

#include <algorithm>
#include <cmath>

#include "policy/FanTargetSmoothing.hpp"
#include "policy/PolicyMath.hpp"

namespace ordax {

namespace {

constexpr double minimumIntervalSeconds = 0.05;

// The larger of the first two entries, a missing one counting as 0.
double firstTwoMax(const std::vector<double>& values) {
    const double first = !values.empty() ? values[0] : 0;
    const double second = values.size() > 1 ? values[1] : 0;
    return first <= second ? second : first;
}

bool isPositiveReading(double value) {
    // An infinite reading is a broken sensor, not a large value.
    return value > 0 && std::isfinite(value);
}

}  // namespace

ControlContextSample ControlContextSample::from(const TelemetrySample& sample) {
    return ControlContextSample{
        .timestamp = sample.timestamp,
        .cpuTempC = sample.cpuTempC,
        .gpuTempC = sample.gpuTempC,
        .socTempC = sample.socTempC,
        .cpuUtilPct = sample.cpuUtilPct,
        .gpuUtilPct = sample.gpuUtilPct,
        .totalPowerW = sample.totalPowerW,
        .pFreqMHz = sample.pFreqMHz,
        .gpuFreqMHz = sample.gpuFreqMHz,
        .fanActualRPMMax = firstTwoMax(sample.fanActualRPM),
        .fanMaxRPMMax = firstTwoMax(sample.fanMaxRPM),
    };
}

void appendControlContextSample(ControlContextWindow& window, const ControlContextSample& entry) {
    window.push_back(entry);
    const Date cutoff = entry.timestamp - Seconds(controlContextRetentionSeconds);
    const auto stale = [cutoff](const ControlContextSample& sample) {
        return sample.timestamp < cutoff;
    };
    // Ticks arrive in time order, so stale entries are nearly always at the
    // front; a clock that stepped back can leave one further in.
    while (!window.empty() && stale(window.front())) {
        window.pop_front();
    }
    if (std::any_of(window.begin(), window.end(), stale)) {
        std::erase_if(window, stale);
    }
    while (window.size() > controlContextCapacity) {
        window.pop_front();
    }
}

double flooredInterval(Date later, Date earlier) {
    const double seconds = (later - earlier).count();
    return seconds >= minimumIntervalSeconds ? seconds : minimumIntervalSeconds;
}

double tempSlopeAt(const ControlContextWindow& window, std::size_t index) {
    if (index < 1 || index >= window.size()) {
        return 0;
    }
    const ControlContextSample& previous = window[index - 1];
    const ControlContextSample& current = window[index];
    return (current.hotTempC() - previous.hotTempC()) /
           flooredInterval(current.timestamp, previous.timestamp);
}

std::optional<double> percentile(const std::vector<double>& values, double p) {
    std::vector<double> positive;
    positive.reserve(values.size());
    std::copy_if(values.begin(), values.end(), std::back_inserter(positive), isPositiveReading);
    return ControlPolicy::percentile(positive, p);
}

PercentileLookup::PercentileLookup(std::vector<double> values) : values_(std::move(values)) {
    std::erase_if(values_, [](double value) { return !isPositiveReading(value); });
    std::sort(values_.begin(), values_.end());
}

std::optional<double> PercentileLookup::value(double p) const {
    if (values_.empty()) {
        return std::nullopt;
    }
    // The rank rule of ControlPolicy::percentile, on a list already sorted.
    const auto index =
        static_cast<std::size_t>(clamp01(p) * static_cast<double>(values_.size() - 1));
    return values_[index];
}

}  // namespace ordax
