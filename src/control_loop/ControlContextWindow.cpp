/*
 * Holds the recent control-loop samples and, beside them, sorted lists of figures taken from each
 * entry and each neighbouring pair, so that a quantile is read by rank. A new sample goes through
 * append, which adds its figures, evicts stale and then surplus entries together with theirs, and
 * rebuilds the lists from the entries when the two may have come apart. Adding and removing share
 * the same code, steered by a direction of +1 or -1. Entries, slopes and sorted lists must
 * therefore change together.
 */
#include "control_loop/ControlContextWindow.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "shared/Statistics.hpp"

namespace ordax {

namespace {

// The larger of the first two entries, a missing one counting as 0.
double firstTwoMax(const std::vector<double>& values) {
    const double first = !values.empty() ? values[0] : 0;
    const double second = values.size() > 1 ? values[1] : 0;
    return first <= second ? second : first;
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

void SortedSeries::insert(double value) {
    // Letting a NaN in would also break the ascending order that the binary searches in insert and
    // erase depend on.
    if (statistics::isPositiveReading(value)) {
        members_.insert(std::upper_bound(members_.begin(), members_.end(), value), value);
    }
}

bool SortedSeries::erase(double value) {
    // A value that insert refuses was never stored, so its absence is no mismatch and must not set
    // off a rebuild.
    if (!statistics::isPositiveReading(value)) {
        return true;
    }
    // Exact comparison of doubles works because the caller recomputes the figure from the same
    // entry. Among duplicates just one goes, and which one makes no difference.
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
    return members_[statistics::percentileRank(p, members_.size())];
}

bool isQuiescent(const ControlContextSample& entry) {
    return entry.peakUtilPct() <= 30 && entry.totalPowerW <= 35;
}

void ControlContextWindow::change(SortedSeries& series, double value, int direction) {
    if (direction > 0) {
        series.insert(value);
    } else if (!series.erase(value)) {
        // Only marked here: append does the rebuild once, after its evictions, instead of once per
        // failed removal.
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
    // A reading of 0 W enters this list as 0.1 but is left out of totalPowers_ altogether.
    change(flooredTotalPowers_, std::max(entry.totalPowerW, 0.1), direction);
    change(fanActualMaxima_, entry.fanActualRPMMax, direction);
    change(fanMaxMaxima_, entry.fanMaxRPMMax, direction);
    if (isQuiescent(entry)) {
        change(quiescentSoCTemps_, entry.socTempC, direction);
        change(quiescentPowers_, entry.totalPowerW, direction);
        // Counts the quiet entry even if its temperature or power is not positive, so the count
        // can exceed the size of either quiet list.
        quiescentCount_ = direction > 0 ? quiescentCount_ + 1 : quiescentCount_ - 1;
    }
}

double ControlContextWindow::addPair(const ControlContextSample& earlier,
                                     const ControlContextSample& later, int direction) {
    const double dt = flooredInterval(later.timestamp, earlier.timestamp);
    // From 60 to 61 °C over 0.25 s this is 4 °C/s; with a repeated timestamp the 0.05 s floor
    // makes it 20. A falling slope is negative, so the sorted list drops it while the return value
    // still carries it.
    const double tempSlope = (later.hotTempC() - earlier.hotTempC()) / dt;
    change(risingTempSlopes_, tempSlope, direction);
    change(powerRamps_, std::abs(later.totalPowerW - earlier.totalPowerW) / dt, direction);
    change(gpuFreqRamps_, std::abs(later.gpuFreqMHz - earlier.gpuFreqMHz) / dt, direction);
    return tempSlope;
}

// Needs a window that is not empty. The pair's figures come out first, while both of its entries
// are still there to recompute them from.
void ControlContextWindow::popFront() {
    if (entries_.size() > 1) {
        addPair(entries_[0], entries_[1], -1);
    }
    addEntry(entries_.front(), -1);
    entries_.pop_front();
    tempSlopes_.pop_front();
    if (!tempSlopes_.empty()) {
        // The new first entry has lost its predecessor, so its slope becomes 0, just as a rebuild
        // would set it.
        tempSlopes_.front() = 0;
    }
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
    tempSlopes_.clear();
    // Replays the entries in order, so each pair is formed from the neighbours as they stand now.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        addEntry(entries_[i], +1);
        tempSlopes_.push_back(i > 0 ? addPair(entries_[i - 1], entries_[i], +1) : 0);
    }
}

void ControlContextWindow::append(const ControlContextSample& entry) {
    entries_.push_back(entry);
    addEntry(entry, +1);
    // The entry is already at the back, so its predecessor sits at size() - 2.
    tempSlopes_.push_back(entries_.size() > 1 ? addPair(entries_[entries_.size() - 2], entry, +1)
                                              : 0);

    // Age is measured against the new entry, not a clock. The comparison is strict: an entry
    // exactly 300 s older stays, and the new one is never stale itself.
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
        // Taking an entry out of the middle makes neighbours of two entries whose pair was never
        // added, so the lists are rebuilt rather than adjusted.
        columnsOutOfStep_ = true;
    }
    // Samples 250 ms apart fill 300 s with 1201 entries, so this limit bites only when they come
    // closer together.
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
    // Walked by iterator: indexing the window costs a block look-up per entry.
    return statistics::meanOfSteps(
        window.begin(), window.end(),
        [](const ControlContextSample& earlier, const ControlContextSample& later) {
            // The floor applies to each step before averaging: steps of 0.25 s and 0 s give a mean
            // of 0.15 s, not 0.125 s.
            return flooredInterval(later.timestamp, earlier.timestamp);
        });
}

double tempSlopeAt(const ControlContextWindow& window, std::size_t index) {
    return index < window.size() ? window.tempSlopes()[index] : 0;
}

}  // namespace ordax
