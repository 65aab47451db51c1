#pragma once

#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/LiveDashboardStore.hpp"
#include "app/dashboard/TrendSection.hpp"
#include "policy/ClockWindowAnalysis.hpp"
#include "shared/TelemetrySample.hpp"

// Builds the chart snapshot: the viewport, the ticks, the throttle bands and
// the polylines of every shown series, already in plot space.

namespace ordax {

struct TrendSnapshotInputs {
    const std::vector<TelemetrySample>& samples;
    const std::vector<PreviewFanTrendPoint>& previewPoints;
    const std::vector<ThrottleWarningTrendPoint>& throttleHistory;
    Date referenceUpperBound{};
    double fanScaleMaxRPM = 1;
    double gpuScaleMaxMHz = 1;
    double cpuScaleMaxMHz = 1;
    double totalPowerScaleMaxW = 1;
    const GPUClockWindowAnalysis& gpuClockAnalysis;
    const CPUClockWindowAnalysis& cpuClockAnalysis;
    TrendSectionSettings settings;
};

namespace TrendSnapshotBuilder {

FixedViewportTrendSnapshot fixedViewportTrendSnapshot(const TrendSnapshotInputs& inputs);

// The dashed fan line the loop would drive while the system has the fans: one
// polyline, or none with fewer than two points or no positive scale.
std::vector<std::vector<TrendPlotPoint>> fixedViewportTrendPreviewSegments(
    const std::vector<PreviewFanTrendPoint>& previewPoints,
    const FixedViewportTrendViewportDomain& viewportDomain, double fanScaleMaxRPM,
    TrendWindowMode mode);

// Bands in plot space, not cut to the visible window (the renderer's scissor
// does that); spans of no width give none.
std::vector<FixedViewportThrottleBandSnapshot> fixedViewportThrottleBands(
    const std::vector<ClockWindowThrottleSpan>& spans,
    const FixedViewportTrendViewportDomain& viewportDomain, TrendColor color);

}  // namespace TrendSnapshotBuilder

}  // namespace ordax
