/*
 * Reduces each frame to whole device pixels and 8-bit opacities, then compares it with the last
 * frame let through. Frames that differ only below that resolution are rejected.
 */
#include "app/dashboard/TrendFrameGate.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ordax {

namespace {

// At scale 2, shifts of 10.2 and 10.24 points both land on pixel 20, while 10.25 reaches 21.
long long devicePixels(double points, double scale) {
    return std::llround(points * scale);
}

}  // namespace

void TrendFrameGate::place(const FixedViewportTrendLabelSprite& sprite, double scale,
                           LabelPlacement& into) {
    into.text = sprite.text;
    into.x = devicePixels(sprite.frame.x, scale);
    into.y = devicePixels(sprite.frame.y, scale);
    into.width = devicePixels(sprite.frame.width, scale);
    into.height = devicePixels(sprite.frame.height, scale);
    into.opacity = static_cast<int>(std::lround(std::clamp(sprite.opacity, 0.0F, 1.0F) * 255));
}

void TrendFrameGate::placeAll(const std::vector<FixedViewportTrendLabelSprite>& scrolling,
                              const std::optional<FixedViewportTrendLabelSprite>& live,
                              double scale) {
    // The swap leaves an older frame's labels here, so place() must overwrite every field.
    candidate_.resize(scrolling.size() + (live ? 1 : 0));
    for (std::size_t i = 0; i < scrolling.size(); ++i) {
        place(scrolling[i], scale, candidate_[i]);
    }
    if (live) {
        place(*live, scale, candidate_.back());
    }
}

bool TrendFrameGate::admit(double shiftPoints,
                           const std::vector<FixedViewportTrendLabelSprite>& scrolling,
                           const std::optional<FixedViewportTrendLabelSprite>& live, double scale) {
    const long long shift = devicePixels(shiftPoints, scale);
    placeAll(scrolling, live, scale);
    // A rejected frame leaves the remembered state alone, so slow movement adds up against the
    // last admitted frame until it crosses a pixel.
    if (!stale_ && scale == scale_ && shift == shiftDevicePixels_ && candidate_ == labels_) {
        return false;
    }
    stale_ = false;
    scale_ = scale;
    shiftDevicePixels_ = shift;
    std::swap(labels_, candidate_);
    return true;
}

}  // namespace ordax
