#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/TrendLabelTextures.hpp"

namespace ordax {

// Decides whether a paced tick has anything new to show. A frame is the scroll
// shift and the label sprites as they land on device pixels; between snapshots
// the chart moves a few pixels a second while ticks come sixty times a second,
// so most ticks would draw the very picture already on screen. New content, a
// new size or a new appearance always draws.
class TrendFrameGate {
  public:
    // The next frame draws whatever it shows.
    void invalidate() { stale_ = true; }
    // Answers whether a frame with this shift (points), these labels and this
    // scale (pixels a point) differs from the last one let through, and
    // remembers it as the last when it does.
    bool admit(double shiftPoints, const std::vector<FixedViewportTrendLabelSprite>& scrolling,
               const std::optional<FixedViewportTrendLabelSprite>& live, double scale);

  private:
    // One label as drawn: its text, its frame in whole device pixels and its
    // opacity in the 8-bit steps of the colour it is drawn with.
    struct LabelPlacement {
        std::string text;
        long long x = 0;
        long long y = 0;
        long long width = 0;
        long long height = 0;
        int opacity = 0;

        bool operator==(const LabelPlacement&) const = default;
    };

    static void place(const FixedViewportTrendLabelSprite& sprite, double scale,
                      LabelPlacement& into);
    void placeAll(const std::vector<FixedViewportTrendLabelSprite>& scrolling,
                  const std::optional<FixedViewportTrendLabelSprite>& live, double scale);

    bool stale_ = true;
    double scale_ = 0;
    long long shiftDevicePixels_ = 0;
    std::vector<LabelPlacement> labels_;
    // The labels of the frame being judged; swapped with labels_ when it draws,
    // so neither list gives back its storage.
    std::vector<LabelPlacement> candidate_;
};

}  // namespace ordax
