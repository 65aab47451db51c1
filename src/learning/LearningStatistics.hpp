#pragma once

#include <optional>
#include <vector>

#include "shared/AdaptiveLeadModel.hpp"

// The small statistics every learning step shares. None of them fails, keeps
// state or changes the caller's lists; sorting works on a copy.
namespace ordax::LearningStatistics {

// Nearest-rank-below percentile of the positive finite values (the loop's rule,
// statistics::positivePercentile): zero, negative, infinite and
// not-a-number values are dropped, p is clamped to 0..1 and the sorted value at
// the truncated index p × (n − 1) is taken, with no interpolation. Absent when
// no value is positive.
std::optional<double> percentile(const std::vector<double>& values, double p);

// The percentile of the positive values, or the fallback when there is none,
// raised to at least the floor (the floor also replaces a value that is not a
// number): how every learnt scale is taken.
double flooredPercentile(const std::vector<double>& values, double p, double fallback,
                         double floor);

// Population standard deviation (divisor n) of every value; 0 for fewer than
// two values and exactly 0 when all values are equal.
double standardDeviation(const std::vector<double>& values);

// The knots in ascending risk, stably (knots of equal risk keep their order);
// a knot whose risk is not a number sorts after every other.
std::vector<FanCurveKnot> sortedByRisk(std::vector<FanCurveKnot> knots);

// The fan target fraction for a risk on a piecewise-linear curve, clamped to
// 0..1. The knots are sorted by risk (stably; a knot whose risk is not a number
// sorts last). With no knots the result is the risk itself, clamped; a risk
// that is not a number gives 0.
double fanTargetFraction(double risk, const std::vector<FanCurveKnot>& knots);

// The same lookup on the model's curve, except that an empty curve never asks
// for less than a fifth of the fan range.
double fanTargetFraction(double risk, const AdaptiveLeadModel& model);

}  // namespace ordax::LearningStatistics
