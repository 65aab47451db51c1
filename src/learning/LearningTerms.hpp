#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "shared/NumberText.hpp"
#include "shared/Statistics.hpp"

#include "store/PersistedSampleRow.hpp"

// The terms every learning step uses for a stored sample, and the two ways it
// raises a number to a bound.
namespace ordax::LearningTerms {

// The larger of the two; on a tie or a value that is not a number, the first.
inline double larger(double a, double b) {
    return a < b ? b : a;
}

// The larger of the CPU and GPU temperatures.
inline double hotTemperature(const PersistedSampleRow& row) {
    return larger(row.cpuTemp, row.gpuTemp);
}

// The larger of the CPU and GPU utilisation.
inline double load(const PersistedSampleRow& row) {
    return larger(row.cpuUtil, row.gpuUtil);
}

// Light load at low power: the machine at rest.
inline bool isQuiescent(const PersistedSampleRow& row) {
    return load(row) <= 30 && row.totalPower <= 35;
}

// The value when it is at least the bound; otherwise, also when it is not a
// number, the bound.
inline double atLeast(double value, double bound) {
    return value >= bound ? value : bound;
}

// Negative values and values that are not numbers count as 0.
inline double nonNegative(double value) {
    return value >= 0 ? value : 0;
}

// The drop of a clock below its baseline as a fraction of the baseline; a
// baseline below 1 MHz cannot divide, so the plain difference is kept. Never
// negative; a value that is not a number gives 0.
inline double clockDrop(double baseline, double clock) {
    double drop = baseline - clock;
    if (baseline >= 1) {
        drop /= baseline;
    }
    return nonNegative(drop);
}

// The arithmetic mean; callers never pass an empty list.
using statistics::mean;

// The value rounded to a whole number, halves away from zero, written without
// a fraction ("1235", "-3", never "-0"). printf's "%.0f" would round halves to
// even and show 2.5 as 2.
inline std::string wholeNumberText(double value) {
    return fixedText(std::round(value) + 0.0, 0);
}

}  // namespace ordax::LearningTerms
