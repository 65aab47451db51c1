#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

// The statistics the controller, its policy and its learning share: one copy
// of each rule, named by the rule. Nothing here fails or keeps the caller's
// list: what sorts works on its own copy.
namespace ordax::statistics {

// The truncated rank p x (count - 1), p clamped to 0..1 (not a number reads
// as 0); count must be at least 1. The one rank rule of every percentile here.
std::size_t percentileRank(double p, std::size_t count);

// The arithmetic mean, summed in order; 0 for no values.
double mean(std::span<const double> values);

// The mean of what projection gives for each member of members (the
// intervals between neighbouring entries, say, over their indices), summed in
// order as mean sums; 0 for no members.
template <std::ranges::input_range Members, typename Projection>
double mean(Members&& members, Projection projection) {
    double sum = 0;
    std::size_t count = 0;
    for (auto&& member : members) {
        sum += std::invoke(projection, member);
        ++count;
    }
    return count == 0 ? 0 : sum / static_cast<double>(count);
}

// The mean of step(earlier, later) over each pair of neighbouring members of
// [first, last) (the intervals between readings, say), summed in order as mean
// sums; 0 for fewer than two members. Iterators rather than a view of pairs:
// clang 14, which builds the fuzz targets, cannot compile the standard views.
template <std::forward_iterator Iterator, typename Step>
double meanOfSteps(Iterator first, Iterator last, Step step) {
    double sum = 0;
    std::size_t count = 0;
    if (first != last) {
        for (Iterator later = std::next(first); later != last; ++first, ++later) {
            sum += std::invoke(step, *first, *later);
            ++count;
        }
    }
    return count == 0 ? 0 : sum / static_cast<double>(count);
}

// The mean of the finite values, summed in order; absent when none is finite.
std::optional<double> meanOfFinite(std::span<const double> values);

// Population standard deviation (divisor n); 0 for fewer than two values and
// exactly 0 when all values are equal (their mean can miss them by a rounding
// step, which would leave a tiny spread where callers test for none).
double standardDeviation(std::span<const double> values);

// The percentile of the finite values, at percentileRank: the policy's rule,
// which keeps zero and negative values. Absent when no value is finite.
std::optional<double> finitePercentile(std::span<const double> values, double p);

// The percentile of the positive finite values, at percentileRank: the rule of
// the control loop's and the learning's scales, for which a zero, negative or
// infinite reading is a missing one. Absent when no value is positive.
std::optional<double> positivePercentile(std::vector<double> values, double p);

// Whether positivePercentile keeps the value. Inline, as it is asked of every
// member of every list the loop takes quantiles of.
inline bool isPositiveReading(double value) {
    // An infinite reading is a broken sensor, not a large value.
    return value > 0 && value < std::numeric_limits<double>::infinity();
}

// positivePercentile for many look-ups of one list. It filters once and
// orders the list only as far as the look-ups need: each one partitions the
// stretch between the ranks already placed, so a handful of quantiles of a
// long list costs a fraction of one sort.
class PositivePercentileLookup {
  public:
    explicit PositivePercentileLookup(std::vector<double> values);

    std::optional<double> value(double p);

  private:
    std::vector<double> values_;
    // Ranks whose member already stands in its sorted place, ascending; every
    // member before such a rank is no larger, every member after no smaller.
    std::vector<std::size_t> placed_;
};

}  // namespace ordax::statistics
