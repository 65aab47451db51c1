/*
 * Turns chart data into vertices whose positions are fractions of the plot frame, with y running
 * from 0 at the top to 1 at the bottom. Line widths and dashes are given in pixels, so series
 * points are scaled up to the pixel plane, worked on there and scaled back. A series passes
 * through optional dashing, removal of duplicates, and stroking into triangles. Grid, ticks and
 * throttle bands are written directly. The viewport functions at the end work out which part of
 * the plot and which device pixels a draw may cover.
 */
#include "app/dashboard/TrendGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace ordax {

namespace {

constexpr float kDuplicateTolerance = 1e-6F;
constexpr float kZeroLength = 0.0001F;
constexpr float kMitreLimitHalfWidths = 10.0F;

using Point = TrendPlotPoint;

Point operator+(Point a, Point b) {
    return {a.x + b.x, a.y + b.y};
}
Point operator-(Point a, Point b) {
    return {a.x - b.x, a.y - b.y};
}
Point operator*(Point a, float s) {
    return {a.x * s, a.y * s};
}
Point operator/(Point a, float s) {
    return {a.x / s, a.y / s};
}
float length(Point a) {
    return std::sqrt(a.x * a.x + a.y * a.y);
}
float dot(Point a, Point b) {
    return a.x * b.x + a.y * b.y;
}

// The third position component is 1 for geometry that takes part in the scroll shift and 0 for
// geometry that stays put.
TrendVertex vertex(float x, float y, float shift, TrendColor color) {
    return {{x, y, shift, 0}, {color.red, color.green, color.blue, color.alpha}};
}

// The lower bound of 1 keeps later divisions by the scale away from zero.
float planeScale(double extent) {
    return static_cast<float>(std::max(extent, 1.0));
}

}  // namespace

namespace TrendGeometry {

std::vector<TrendVertex> buildSeriesVertices(
    const std::vector<std::vector<TrendPlotPoint>>& segments, TrendColor color,
    const ViewRect& plotFrame, float lineWidthPixels,
    std::optional<std::pair<float, float>> dashPatternPixels,
    const FixedViewportTrendViewportDomain* currentDomain) {
    std::vector<TrendVertex> vertices;
    // The negated comparisons also turn away NaN sizes.
    if (!(plotFrame.width > 0) || !(plotFrame.height > 0) || !(lineWidthPixels > 0)) {
        return vertices;
    }
    const float widthScale = planeScale(plotFrame.width);
    const float heightScale = planeScale(plotFrame.height);
    std::size_t reserved = 0;
    for (const auto& segment : segments) {
        // Each step between two points becomes two triangles, so a solid segment of 5 points needs
        // up to 24 vertices. Dashing can need more, in which case the vector grows.
        reserved += segment.size() < 2 ? 0 : 6 * (segment.size() - 1);
    }
    vertices.reserve(reserved);
    const float halfWidth = lineWidthPixels * 0.5F;
    const auto stroke = [&](const std::vector<Point>& piece) {
        if (piece.size() < 2) {
            return;
        }
        const std::vector<TrendVertex> stroked =
            strokedSegmentVertices(piece, color, widthScale, heightScale, halfWidth);
        vertices.insert(vertices.end(), stroked.begin(), stroked.end());
    };
    for (const auto& segment : segments) {
        if (segment.size() < 2) {
            continue;
        }
        if (!dashPatternPixels) {
            stroke(segment);
            continue;
        }
        for (const auto& dash : dashedSegments(
                 segment, widthScale, heightScale, std::max(dashPatternPixels->first, 1.0F),
                 std::max(dashPatternPixels->second, 0.0F), currentDomain)) {
            stroke(dash);
        }
    }
    return vertices;
}

std::vector<TrendPlotPoint> deduplicatedPolyline(const std::vector<TrendPlotPoint>& points) {
    std::vector<Point> kept;
    kept.reserve(points.size());
    for (const Point& point : points) {
        // The comparison is with the last point kept, not the last one read. A run of tiny steps
        // therefore still yields a point once it has moved beyond the tolerance in x or y.
        if (!kept.empty() && std::fabs(point.x - kept.back().x) <= kDuplicateTolerance &&
            std::fabs(point.y - kept.back().y) <= kDuplicateTolerance) {
            continue;
        }
        kept.push_back(point);
    }
    return kept;
}

std::vector<TrendVertex> strokedSegmentVertices(const std::vector<TrendPlotPoint>& segment,
                                                TrendColor color, float widthScale,
                                                float heightScale, float halfWidth) {
    const std::vector<Point> p = deduplicatedPolyline(segment);
    const std::size_t n = p.size();
    if (n < 2) {
        return {};
    }
    const Point scale{widthScale, heightScale};
    std::vector<Point> normals;
    normals.reserve(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Directions are taken in pixels because the two axes scale differently; a normal computed
        // from fractions would not be perpendicular on screen.
        const Point d{(p[i + 1].x - p[i].x) * scale.x, (p[i + 1].y - p[i].y) * scale.y};
        const float len = length(d);
        if (len > kZeroLength) {
            normals.push_back(Point{-d.y, d.x} / len);
        }
    }
    // A step too short to have a direction would leave a hole in the outline:
    // the whole piece is dropped instead.
    if (normals.size() != n - 1) {
        return {};
    }
    std::vector<Point> left(n);
    std::vector<Point> right(n);
    for (std::size_t i = 0; i < n; ++i) {
        Point offset;
        if (i == 0) {
            offset = normals.front() * halfWidth;
        } else if (i == n - 1) {
            offset = normals.back() * halfWidth;
        } else {
            // Inner points get one offset shared by both neighbouring steps, so their quads meet
            // without a gap.
            offset = joinedOffsetPixels(normals[i - 1], normals[i], halfWidth);
        }
        // Back to fractions: in a plane 200 pixels high, an offset of 1 pixel across a horizontal
        // line becomes 0.005.
        const Point fraction{offset.x / scale.x, offset.y / scale.y};
        left[i] = p[i] + fraction;
        right[i] = p[i] - fraction;
    }
    std::vector<TrendVertex> vertices;
    vertices.reserve(6 * (n - 1));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Two triangles per step, both starting at right[i] and sharing the diagonal to left[i +
        // 1].
        for (const Point& q :
             {right[i], left[i], left[i + 1], right[i], left[i + 1], right[i + 1]}) {
            vertices.push_back(vertex(q.x, q.y, 1, color));
        }
    }
    return vertices;
}

TrendPlotPoint joinedOffsetPixels(TrendPlotPoint previousNormal, TrendPlotPoint nextNormal,
                                  float halfWidth) {
    const Point fallback = nextNormal * halfWidth;
    const Point sum = previousNormal + nextNormal;
    const float sumLength = length(sum);
    // The line turns back on itself: no mitre direction exists.
    if (sumLength <= kZeroLength) {
        return fallback;
    }
    const Point mitre = sum / sumLength;
    // This is the cosine of half the turning angle, since both vectors have unit length.
    const float c = std::fabs(dot(mitre, nextNormal));
    if (c <= kZeroLength) {
        return fallback;
    }
    // Dividing by the cosine keeps the stroke's width constant through the bend: a right angle
    // with a half width of 1 gives about 1.41. Sharp turns would make the offset grow without
    // bound, so it stops at 10 half widths.
    return mitre * std::min(kMitreLimitHalfWidths * halfWidth, halfWidth / c);
}

std::vector<std::vector<TrendPlotPoint>> dashedSegments(
    const std::vector<TrendPlotPoint>& points, float widthScale, float heightScale,
    float dashLengthPixels, float dashGapPixels,
    const FixedViewportTrendViewportDomain* currentDomain) {
    std::vector<std::vector<Point>> dashes;
    const std::vector<Point> p = deduplicatedPolyline(points);
    if (p.size() < 2) {
        return dashes;
    }
    const float dashLength = std::max(dashLengthPixels, 1.0F);
    const float gap = std::max(dashGapPixels, 0.0F);
    float anchor = p[0].x * widthScale;
    if (currentDomain != nullptr && dashLength + gap > 0) {
        // With a domain the phase anchor comes from the domain as well as the first point;
        // otherwise the point's own pixel x decides it.
        anchor = FixedViewportTrendDashPhase::anchorPixels(p[0].x, *currentDomain, widthScale,
                                                           dashLength + gap);
    }
    // The state lives outside the loop over the points, so a dash or gap carries on around a bend
    // instead of starting again at each point.
    DashState state = anchoredDashState(anchor, dashLength, gap);
    const Point scale{widthScale, heightScale};
    const auto toFraction = [&](Point q) { return Point{q.x / scale.x, q.y / scale.y}; };
    std::vector<Point> current;
    for (std::size_t i = 1; i < p.size(); ++i) {
        const Point a{p[i - 1].x * scale.x, p[i - 1].y * scale.y};
        const Point b{p[i].x * scale.x, p[i].y * scale.y};
        const float len = length(b - a);
        if (!(len > 0)) {
            continue;
        }
        const Point direction = (b - a) / len;
        float travelled = 0;
        Point cursor = a;
        while (true) {
            // Each pass runs to the end of the step or of the current dash or gap, whichever comes
            // first. With a dash of 4, a gap of 6 and an anchor of 0, a 12 pixel line gives dashes
            // at 0 to 4 and 10 to 12.
            const float step = std::min(len - travelled, state.remaining);
            const Point next = cursor + direction * step;
            if (state.drawing) {
                // Only a new dash needs its starting point. A dash continuing across a bend
                // already ends at the cursor, and so keeps the corner as one of its points.
                if (current.empty()) {
                    current.push_back(toFraction(cursor));
                }
                current.push_back(toFraction(next));
            }
            travelled += step;
            if (std::fabs(step - state.remaining) <= kZeroLength) {
                if (state.drawing) {
                    if (current.size() >= 2) {
                        dashes.push_back(std::move(current));
                    }
                    // The vector may just have been moved from; clearing it gives the next dash a
                    // known empty start.
                    current.clear();
                }
                if (state.drawing && gap > 0) {
                    state = {false, gap};
                } else if (state.drawing) {
                    // A gapless pattern cuts the line into pieces of one dash length.
                    state.remaining = dashLength;
                } else {
                    state = {true, dashLength};
                }
            } else {
                state.remaining -= step;
            }
            cursor = next;
            if (travelled >= len) {
                break;
            }
        }
    }
    // The line can end in the middle of a dash, which has not been stored by the loop.
    if (state.drawing && current.size() >= 2) {
        dashes.push_back(std::move(current));
    }
    return dashes;
}

DashState anchoredDashState(float anchorXPixels, float dashLength, float dashGap) {
    float period = dashLength + dashGap;
    if (period <= kZeroLength) {
        period = kZeroLength;
    }
    float phase = std::fmod(anchorXPixels, period);
    // fmod keeps the sign of the anchor. With a dash of 4 and a gap of 6, an anchor of -3 becomes
    // phase 7, which is in the gap with 3 left; an anchor of 2 is in the dash with 2 left.
    if (phase < 0) {
        phase += period;
    }
    if (dashGap > 0 && phase >= dashLength) {
        return {false, std::max(period - phase, kZeroLength)};
    }
    // The remainder is kept above zero so that the walk does not begin with an empty dash or gap.
    return {true, std::max(dashLength - phase, kZeroLength)};
}

std::vector<TrendVertex> buildPlotGridVertices(
    const std::vector<FixedViewportTrendTickSnapshot>& ticks, const ViewRect& plotFrame,
    TrendColor horizontalColor, TrendColor verticalColor) {
    std::vector<TrendVertex> vertices;
    for (const double value : TrendChartConstants::axisGridValues) {
        // Flips the value axis: 0 lands at the bottom as 1, and yDomainMax at the top as 0.
        const auto y = static_cast<float>(value / -TrendChartConstants::yDomainMax + 1);
        vertices.push_back(vertex(0, y, 0, horizontalColor));
        vertices.push_back(vertex(1, y, 0, horizontalColor));
    }
    if (ticks.empty()) {
        return vertices;
    }
    const double height = std::max(plotFrame.height, 1.0);
    // Dashes of 4 points and gaps of 6 as fractions of the height. At a height of 200 a dash
    // covers 0.02 and a new one begins every 0.05, the last being cut off at the bottom edge.
    const auto dash = static_cast<float>(4 / height);
    const auto gap = static_cast<float>(6 / height);
    const float step = dash + gap;
    for (const FixedViewportTrendTickSnapshot& tick : ticks) {
        const auto x = static_cast<float>(tick.xFraction);
        float y0 = 0;
        do {
            const float y1 = std::min(y0 + dash, 1.0F);
            vertices.push_back(vertex(x, y0, 1, verticalColor));
            vertices.push_back(vertex(x, y1, 1, verticalColor));
            y0 = step + y0;
        } while (y0 < 1);
    }
    return vertices;
}

std::vector<TrendVertex> buildAxisTickVertices(
    const std::vector<FixedViewportTrendTickSnapshot>& ticks, const ViewRect& plotFrame,
    TrendColor color) {
    std::vector<TrendVertex> vertices;
    if (ticks.empty()) {
        return vertices;
    }
    const auto tickLength = static_cast<float>(4 / std::max(plotFrame.height, 1.0));
    vertices.reserve(2 * ticks.size());
    for (const FixedViewportTrendTickSnapshot& tick : ticks) {
        const auto x = static_cast<float>(tick.xFraction);
        vertices.push_back(vertex(x, 1, 1, color));
        // The tick hangs below the plot, outside the range 0 to 1: at a height of 200 it runs from
        // 1 to 1.02.
        vertices.push_back(vertex(x, 1 + tickLength, 1, color));
    }
    return vertices;
}

std::vector<TrendVertex> buildThrottleBandVertices(
    const std::vector<FixedViewportThrottleBandSnapshot>& bands, bool shifted) {
    std::vector<TrendVertex> vertices;
    vertices.reserve(6 * bands.size());
    const float z = shifted ? 1.0F : 0.0F;
    for (const FixedViewportThrottleBandSnapshot& band : bands) {
        // Empty and reversed bands are skipped, as are those with a NaN bound, so the reservation
        // above is an upper limit.
        if (!(band.startXFraction < band.endXFraction)) {
            continue;
        }
        const float s = band.startXFraction;
        const float e = band.endXFraction;
        for (const Point& q :
             {Point{s, 0}, Point{e, 0}, Point{e, 1}, Point{s, 0}, Point{e, 1}, Point{s, 1}}) {
            vertices.push_back(vertex(q.x, q.y, z, band.color));
        }
    }
    return vertices;
}

}  // namespace TrendGeometry

}  // namespace ordax

namespace ordax::TrendViewport {

// Trims the hidden seconds off both sides of the plot. In a 60 s window 600 points wide, 6 s
// leading and 3 s trailing move the left edge by 60 and leave a width of 510. If no more than one
// point would remain, the whole frame is returned.
ViewRect visibleContentPlotFrame(const FixedViewportTrendViewportDomain* domain,
                                 const ViewRect& plotFrame) {
    if (domain == nullptr || !(domain->visibleWindowSeconds > 0)) {
        return plotFrame;
    }
    const double leading =
        std::clamp(domain->leadingHiddenSeconds / domain->visibleWindowSeconds, 0.0, 1.0);
    const double trailing =
        std::clamp(domain->trailingHiddenSeconds / domain->visibleWindowSeconds, 0.0, 1.0);
    if (leading == 0 && trailing == 0) {
        return plotFrame;
    }
    const double remaining = plotFrame.width * (1 - leading - trailing);
    if (!(remaining > 1)) {
        return plotFrame;
    }
    return {plotFrame.x + leading * plotFrame.width, plotFrame.y, remaining, plotFrame.height};
}

// Converts points to device pixels and keeps the result inside the drawable. The origin goes first
// because the size is limited by the room left after it: in a drawable 800 wide, an origin of 790
// leaves at most 10.
PixelRect scissorRect(const ViewRect& rect, double scale, int drawableWidth, int drawableHeight) {
    const auto origin = [scale](double points, int extent) {
        if (extent <= 0) {
            return 0;
        }
        const double pixels = std::floor(scale * points);
        // Clamping happens before the cast, since converting a non-finite or out-of-range double
        // to int is undefined. Stopping at extent - 1 leaves room for at least one pixel.
        return static_cast<int>(
            std::clamp(std::isfinite(pixels) ? pixels : 0.0, 0.0, static_cast<double>(extent - 1)));
    };
    const auto size = [scale](int from, int extent, double points) {
        const double wanted = std::ceil(scale * points);
        const double limited = std::max(std::isfinite(wanted) ? wanted : 1.0, 1.0);
        return static_cast<int>(std::min(static_cast<double>(std::max(extent - from, 1)), limited));
    };
    PixelRect result;
    result.x = origin(rect.x, drawableWidth);
    result.y = origin(rect.y, drawableHeight);
    result.width = size(result.x, drawableWidth, rect.width);
    result.height = size(result.y, drawableHeight, rect.height);
    return result;
}

// Even an empty drawable yields a rectangle of one pixel by one.
PixelRect fullViewScissorRect(int drawableWidth, int drawableHeight) {
    return {0, 0, std::max(drawableWidth, 1), std::max(drawableHeight, 1)};
}

}  // namespace ordax::TrendViewport
