#include "shared/Statistics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <ranges>

namespace ordax::statistics {

namespace {

double clampedToUnit(double p) {
    if (!(p >= 0)) {
        return 0;
    }
    return std::min(p, 1.0);
}

double medianOfThree(double a, double b, double c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Puts the member of rank kth in its sorted place within [first, last), no
// larger member before it and no smaller after, as std::nth_element does. The
// partition moves every member without a branch on its value: readings are in
// no order a branch predictor could learn, and the control loop runs this
// several times a tick, about five times faster than the library's select.
void selectRank(double* first, double* kth, double* last) {
    constexpr std::ptrdiff_t smallRange = 16;
    // Past this many rounds the pivots are doing badly; the library's select
    // bounds the worst case.
    int roundsLeft = 2 * static_cast<int>(std::bit_width(static_cast<std::size_t>(last - first)));
    while (last - first > smallRange && roundsLeft-- > 0) {
        // Readings are a time series: a periodic load puts a stretch's ends
        // and middle at much the same phase, and a pivot taken from them
        // splits off a sliver. Nine members spread over the stretch do not.
        const std::ptrdiff_t step = (last - first) / 8;
        const double pivot =
            medianOfThree(medianOfThree(first[0], first[step], first[2 * step]),
                          medianOfThree(first[3 * step], first[4 * step], first[5 * step]),
                          medianOfThree(first[6 * step], first[7 * step], *(last - 1)));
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

std::size_t percentileRank(double p, std::size_t count) {
    return static_cast<std::size_t>(clampedToUnit(p) * static_cast<double>(count - 1));
}

double mean(std::span<const double> values) {
    return mean(values, std::identity{});
}

std::optional<double> meanOfFinite(std::span<const double> values) {
    // A loop rather than a filtered view: clang 14, which builds the fuzz targets, cannot compile
    // the standard library's views.
    double sum = 0;
    std::size_t count = 0;
    for (double value : values) {
        if (std::isfinite(value)) {
            sum += value;
            ++count;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    return sum / static_cast<double>(count);
}

double standardDeviation(std::span<const double> values) {
    if (values.size() < 2) {
        return 0;
    }
    if (std::all_of(values.begin(), values.end(),
                    [&](double value) { return value == values.front(); })) {
        return 0;
    }
    const double average = mean(values);
    double squares = 0;
    for (const double value : values) {
        squares += (value - average) * (value - average);
    }
    return std::sqrt(std::max(squares / static_cast<double>(values.size()), 0.0));
}

std::optional<double> finitePercentile(std::span<const double> values, double p) {
    // A policy evaluation asks this of one value per fan: a few values stay
    // off the heap.
    std::array<double, 8> inlineSpace{};
    std::vector<double> spilled;
    std::span<double> space(inlineSpace);
    if (values.size() > inlineSpace.size()) {
        spilled.resize(values.size());
        space = spilled;
    }
    std::size_t count = 0;
    for (const double value : values) {
        if (std::isfinite(value)) {
            space[count++] = value;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    const std::span<double> finite = space.first(count);
    std::sort(finite.begin(), finite.end());
    return finite[percentileRank(p, count)];
}

std::optional<double> positivePercentile(std::vector<double> values, double p) {
    return PositivePercentileLookup(std::move(values)).value(p);
}

PositivePercentileLookup::PositivePercentileLookup(std::vector<double> values)
    : values_(std::move(values)) {
    std::erase_if(values_, [](double value) { return !isPositiveReading(value); });
}

std::optional<double> PositivePercentileLookup::value(double p) {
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

}  // namespace ordax::statistics
