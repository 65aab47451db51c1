#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"

// Turns parts of a trend snapshot into vertices in plot-fraction space, ready
// for a vertex buffer: thick polylines with mitred joins, dashes pinned to
// absolute time, the grid, the axis ticks and the throttle bands. Pure; all
// position arithmetic in 32-bit floats.

namespace ordax {

// One plot vertex, 32 bytes: x and y as plot fractions (from the left and the
// top), z the shift factor (1 scrolls with the data, 0 stays), w always 0;
// then the colour, alpha not multiplied in.
struct TrendVertex {
    float positionAndShift[4]{};
    float color[4]{};

    bool operator==(const TrendVertex&) const = default;
};
static_assert(sizeof(TrendVertex) == 32);

namespace TrendGeometry {

// Dash state at a phase anchor: whether a dash is being drawn and how much of
// it (or of the gap) is left, in points.
struct DashState {
    bool drawing = true;
    float remaining = 0;
};

// `currentDomain` is the viewport of the snapshot being drawn; it pins the
// dash phase to absolute time. Without one the phase starts at the polyline.
std::vector<TrendVertex> buildSeriesVertices(
    const std::vector<std::vector<TrendPlotPoint>>& segments, TrendColor color,
    const ViewRect& plotFrame, float lineWidthPixels,
    std::optional<std::pair<float, float>> dashPatternPixels,
    const FixedViewportTrendViewportDomain* currentDomain);

std::vector<TrendPlotPoint> deduplicatedPolyline(const std::vector<TrendPlotPoint>& points);

std::vector<TrendVertex> strokedSegmentVertices(const std::vector<TrendPlotPoint>& segment,
                                                TrendColor color, float widthScale,
                                                float heightScale, float halfWidth);

// The outline's offset at a join, in points: a mitre at most ten half-widths long.
TrendPlotPoint joinedOffsetPixels(TrendPlotPoint previousNormal, TrendPlotPoint nextNormal,
                                  float halfWidth);

std::vector<std::vector<TrendPlotPoint>> dashedSegments(
    const std::vector<TrendPlotPoint>& points, float widthScale, float heightScale,
    float dashLengthPixels, float dashGapPixels,
    const FixedViewportTrendViewportDomain* currentDomain);

DashState anchoredDashState(float anchorXPixels, float dashLength, float dashGap);

std::vector<TrendVertex> buildPlotGridVertices(
    const std::vector<FixedViewportTrendTickSnapshot>& ticks, const ViewRect& plotFrame,
    TrendColor horizontalColor, TrendColor verticalColor);

std::vector<TrendVertex> buildAxisTickVertices(
    const std::vector<FixedViewportTrendTickSnapshot>& ticks, const ViewRect& plotFrame,
    TrendColor color);

std::vector<TrendVertex> buildThrottleBandVertices(
    const std::vector<FixedViewportThrottleBandSnapshot>& bands, bool shifted);

}  // namespace TrendGeometry

}  // namespace ordax

namespace ordax::TrendBuffers {

inline constexpr std::size_t minimumBufferBytes = 4096;

// The byte length of the buffer to write `neededBytes` into: the current one
// while it is large enough, else double it, at least the need and 4,096.
// Buffers never shrink; nothing to write lets the buffer go (0).
constexpr std::size_t reusableBufferCapacity(std::size_t currentCapacity, std::size_t neededBytes) {
    if (neededBytes == 0) {
        return 0;
    }
    if (currentCapacity >= neededBytes) {
        return currentCapacity;
    }
    const std::size_t grown = 2 * currentCapacity > neededBytes ? 2 * currentCapacity : neededBytes;
    return grown > minimumBufferBytes ? grown : minimumBufferBytes;
}

}  // namespace ordax::TrendBuffers

namespace ordax::TrendViewport {

// The plot without the hidden lead-in and lead-out: what the scissor lets
// through. The whole plot frame when nothing is hidden or too little is left.
ViewRect visibleContentPlotFrame(const FixedViewportTrendViewportDomain* domain,
                                 const ViewRect& plotFrame);

// A rectangle of drawable pixels, origin at the top left.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;

    bool operator==(const PixelRect&) const = default;
};

// The rectangle in points as drawable pixels, kept inside the drawable and at
// least one pixel each way.
PixelRect scissorRect(const ViewRect& rect, double scale, int drawableWidth, int drawableHeight);
PixelRect fullViewScissorRect(int drawableWidth, int drawableHeight);

}  // namespace ordax::TrendViewport
