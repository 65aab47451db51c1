#include "control_loop/ControlContextWindow.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "policy/PolicyMath.hpp"

namespace ordax {

namespace {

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

// Puts the member of rank kth in its sorted place within [first, last), no
// larger member before it and no smaller after, as std::nth_element does. The
// partition moves every member without a branch on its value: a window's
// readings are in no order a branch predictor could learn, and this runs
// several times a tick, about five times faster than the library's select.
void selectRank(double* first, double* kth, double* last) {
    constexpr std::ptrdiff_t smallRange = 16;
    // Past this many rounds the pivots are doing badly; the library's select
    // bounds the worst case.
    int roundsLeft = 2 * static_cast<int>(std::bit_width(static_cast<std::size_t>(last - first)));
    while (last - first > smallRange && roundsLeft-- > 0) {
        const double a = *first;
        const double b = first[(last - first) / 2];
        const double c = *(last - 1);
        const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        double* split = first;
        for (double* it = first; it != last; ++it) {
            const double value = *it;
            const bool below = value < pivot;
            *it = *split;
            *split = value;
            split += below;
        }
        if (split == first) {
            // The pivot is the smallest member: gather its equals at the front.
            for (double* it = first; it != last; ++it) {
                const double value = *it;
                const bool equal = !(pivot < value);
                *it = *split;
                *split = value;
                split += equal;
            }
            if (kth < split) {
                return;
            }
            first = split;
        } else if (kth < split) {
            last = split;
        } else {
            first = split;
        }
    }
    std::nth_element(first, kth, last);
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

std::size_t percentileRank(double p, std::size_t count) {
    return static_cast<std::size_t>(clamp01(p) * static_cast<double>(count - 1));
}

void SortedSeries::insert(double value) {
    if (isPositiveReading(value)) {
        members_.insert(std::upper_bound(members_.begin(), members_.end(), value), value);
    }
}

bool SortedSeries::erase(double value) {
    if (!isPositiveReading(value)) {
        return true;
    }
    const auto found = std::lower_bound(members_.begin(), members_.end(), value);
    if (found == members_.end() || *found != value) {
        return false;
    }
    members_.erase(found);
    return true;
}

std::optional<double> SortedSeries::value(double p) const {
    if (members_.empty()) {
        return std::nullopt;
    }
    return members_[percentileRank(p, members_.size())];
}

bool isQuiescent(const ControlContextSample& entry) {
    return entry.peakUtilPct() <= 30 && entry.totalPowerW <= 35;
}

void ControlContextWindow::change(SortedSeries& series, double value, int direction) {
    if (direction > 0) {
        series.insert(value);
    } else if (!series.erase(value)) {
        columnsOutOfStep_ = true;
    }
}

// Every column value is computed here and only here, for adding and for
// removing alike, so a removal finds exactly the number that was added.
void ControlContextWindow::addEntry(const ControlContextSample& entry, int direction) {
    change(hotTemps_, entry.hotTempC(), direction);
    change(socTemps_, entry.socTempC, direction);
    change(peakUtils_, entry.peakUtilPct(), direction);
    change(totalPowers_, entry.totalPowerW, direction);
    change(flooredTotalPowers_, std::max(entry.totalPowerW, 0.1), direction);
    change(fanActualMaxima_, entry.fanActualRPMMax, direction);
    change(fanMaxMaxima_, entry.fanMaxRPMMax, direction);
    if (isQuiescent(entry)) {
        change(quiescentSoCTemps_, entry.socTempC, direction);
        change(quiescentPowers_, entry.totalPowerW, direction);
        quiescentCount_ = direction > 0 ? quiescentCount_ + 1 : quiescentCount_ - 1;
    }
}

void ControlContextWindow::addPair(const ControlContextSample& earlier,
                                   const ControlContextSample& later, int direction) {
    const double dt = flooredInterval(later.timestamp, earlier.timestamp);
    change(risingTempSlopes_, (later.hotTempC() - earlier.hotTempC()) / dt, direction);
    change(powerRamps_, std::abs(later.totalPowerW - earlier.totalPowerW) / dt, direction);
    change(gpuFreqRamps_, std::abs(later.gpuFreqMHz - earlier.gpuFreqMHz) / dt, direction);
}

void ControlContextWindow::popFront() {
    if (entries_.size() > 1) {
        addPair(entries_[0], entries_[1], -1);
    }
    addEntry(entries_.front(), -1);
    entries_.pop_front();
}

void ControlContextWindow::rebuildColumns() {
    for (SortedSeries* series :
         {&hotTemps_, &socTemps_, &peakUtils_, &totalPowers_, &flooredTotalPowers_,
          &fanActualMaxima_, &fanMaxMaxima_, &quiescentSoCTemps_, &quiescentPowers_,
          &risingTempSlopes_, &powerRamps_, &gpuFreqRamps_}) {
        series->clear();
    }
    quiescentCount_ = 0;
    columnsOutOfStep_ = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        addEntry(entries_[i], +1);
        if (i > 0) {
            addPair(entries_[i - 1], entries_[i], +1);
        }
    }
}

void ControlContextWindow::append(const ControlContextSample& entry) {
    entries_.push_back(entry);
    addEntry(entry, +1);
    if (entries_.size() > 1) {
        addPair(entries_[entries_.size() - 2], entry, +1);
    }

    const Date cutoff = entry.timestamp - Seconds(controlContextRetentionSeconds);
    const auto stale = [cutoff](const ControlContextSample& sample) {
        return sample.timestamp < cutoff;
    };
    // Ticks arrive in time order, so stale entries are nearly always at the
    // front; a clock that stepped back can leave one further in.
    while (!entries_.empty() && stale(entries_.front())) {
        popFront();
    }
    if (std::any_of(entries_.begin(), entries_.end(), stale)) {
        std::erase_if(entries_, stale);
        columnsOutOfStep_ = true;
    }
    while (entries_.size() > controlContextCapacity) {
        popFront();
    }
    if (columnsOutOfStep_) {
        rebuildColumns();
    }
}

void ControlContextWindow::clear() {
    entries_.clear();
    rebuildColumns();
}

void appendControlContextSample(ControlContextWindow& window, const ControlContextSample& entry) {
    window.append(entry);
}

std::optional<double> meanTickInterval(const ControlContextWindow& window) {
    if (window.size() < 2) {
        return std::nullopt;
    }
    double sum = 0;
    for (auto later = std::next(window.begin()); later != window.end(); ++later) {
        sum += flooredInterval(later->timestamp, std::prev(later)->timestamp);
    }
    return sum / static_cast<double>(window.size() - 1);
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

std::optional<double> percentile(std::vector<double> values, double p) {
    return PercentileLookup(std::move(values)).value(p);
}

PercentileLookup::PercentileLookup(std::vector<double> values) : values_(std::move(values)) {
    std::erase_if(values_, [](double value) { return !isPositiveReading(value); });
}

std::optional<double> PercentileLookup::value(double p) {
    if (values_.empty()) {
        return std::nullopt;
    }
    const std::size_t rank = percentileRank(p, values_.size());
    const auto next = std::lower_bound(placed_.begin(), placed_.end(), rank);
    if (next != placed_.end() && *next == rank) {
        return values_[rank];
    }
    // Only the stretch between the neighbouring placed ranks can hold this one.
    const std::size_t from = next == placed_.begin() ? 0 : *std::prev(next) + 1;
    const std::size_t to = next == placed_.end() ? values_.size() : *next;
    selectRank(values_.data() + from, values_.data() + rank, values_.data() + to);
    placed_.insert(next, rank);
    return values_[rank];
}

}  // namespace ordax
