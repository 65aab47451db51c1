#pragma once

#include <optional>
#include <vector>

#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"

namespace ordax {

// How far a run's fan commands collapsed onto a few fixed levels. All three in 0..1.
struct BandingMetrics {
    double bandingIndex = 0;     // 0.65 × dominantBandPct + 0.35 × sameStepRatio
    double dominantBandPct = 0;  // the fullest band's share of the commands, a fraction
    double sameStepRatio = 0;    // the share of steps no larger than the typical step

    bool operator==(const BandingMetrics&) const = default;
};

// The larger of the event's two applied fan speeds, in RPM.
double appliedRPM(const ControlEventRow& event);

// The applied command as a fraction of its ceiling, 0..1 (not a number gives
// 0): the largest fan value recorded in the sample nearest the event, times
// quietCapRatio in the quiet modes, at least 1 RPM. Absent when that sample
// records no fan value.
std::optional<double> appliedFanFraction(const ControlEventRow& event,
                                         const PersistedSampleRow& nearest, double quietCapRatio);

// Each applied command as a fraction of its ceiling (the fan maximum of the
// nearest sample, times quietCapRatio in the quiet modes), binned into bands of
// Scott's-rule width within 0.01..0.25; and the steps between consecutive
// commands in RPM. Commands whose nearest sample records no fan maximum are
// left out. Fewer than three usable commands give zeros. Never fails.
BandingMetrics bandingMetrics(const std::vector<ControlEventRow>& controlRows,
                              const std::vector<PersistedSampleRow>& samples, double quietCapRatio);

}  // namespace ordax
