#pragma once

#include <vector>

#include "shared/AdaptiveLeadModel.hpp"

// The small statistics every learning step shares. None of them fails, keeps
// state or changes the caller's lists; sorting works on a copy.
namespace ordax::LearningStatistics {

// The small statistics of shared/Statistics.hpp serve learning as they are: the
// percentile of the positive values (statistics::positivePercentile) and the
// population standard deviation (statistics::standardDeviation).

// The percentile of the positive values (statistics::positivePercentile), or the fallback when
// there is none, raised to at least the floor (the floor also replaces a value that is not a
// number): how every learnt scale is taken.
double flooredPercentile(const std::vector<double>& values, double p, double fallback,
                         double floor);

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
