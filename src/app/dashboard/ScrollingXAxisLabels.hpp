#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/TrendLabelTextures.hpp"

// The time labels under the chart that scroll with the data: one state per
// tick date, matched to each snapshot's reference labels, placed for the
// current shift, faded out at the left edge and retired; and the live label
// pinned to the right edge of the visible plot. No two labels are drawn over
// each other, and none repeats the live label's text. Media time in seconds
// drives fades and the layout throttle.

namespace ordax {

// A text's size in points, each side rounded up.
struct TrendTextSize {
    double width = 0;
    double height = 0;
};
using TrendTextMeasure = std::function<TrendTextSize(const std::string&)>;

struct ScrollingXAxisLabelState {
    Date date{};
    std::string text;
    TrendTextSize size;
    double x = 0;
    double rawX = 0;
    bool isDesired = false;
    std::optional<double> leftFadeStartTime;
    // The reference upper bound of the snapshot that x and rawX belong to.
    std::optional<Date> placedFor;
};

// What a layout pass reads of the chart.
struct ScrollingLabelContext {
    const FixedViewportTrendSnapshot* snapshot = nullptr;
    ViewRect plotFrame;
    ViewRect visiblePlotFrame;
    double viewWidth = 0;
};

class ScrollingXAxisLabels {
  public:
    static constexpr std::size_t maximumStates = 96;
    static constexpr double labelOffsetBelowPlot = 14;
    static constexpr double layoutInterval = 1.0 / 30.0;
    static constexpr double layoutShiftThreshold = 0.75;
    static constexpr double fadeDuration = 1.0 / 30.0;

    explicit ScrollingXAxisLabels(TrendTextMeasure measure) : measure_(std::move(measure)) {}

    // Merges the snapshot's reference labels into the states, sorted by date,
    // at most 96 kept.
    void sync(const std::vector<FixedViewportTrendReferenceLabel>& labels);
    // The throttled layout of a tick: skipped within 1/30 s unless the shift
    // moved 0.75 points or more. Answers whether it laid out.
    bool updateIfNeeded(double shiftPixels, Date rawDisplayUpperBound, bool force, double mediaTime,
                        const ScrollingLabelContext& context);
    // Places, fades and retires; fills the sprites and the live sprite.
    void update(double shiftPixels, Date rawDisplayUpperBound, double mediaTime,
                const ScrollingLabelContext& context);
    void recordLayout(double mediaTime, double shiftPixels);
    // Some label is part-way through its fade at this media time: its next
    // steps show without the data moving.
    bool isFading(double mediaTime) const;
    // Forgets every label, the live label and the throttle.
    void reset();
    // A new appearance: every size is measured again.
    void remeasure();

    const std::vector<ScrollingXAxisLabelState>& states() const { return states_; }
    std::vector<ScrollingXAxisLabelState>& mutableStates() { return states_; }
    const std::vector<FixedViewportTrendLabelSprite>& sprites() const { return sprites_; }
    const std::optional<FixedViewportTrendLabelSprite>& liveSprite() const { return live_; }
    std::size_t liveMeasureCount() const { return liveMeasureCount_; }

  private:
    void trimBacklog();
    void keepApart();
    std::optional<FixedViewportTrendLabelSprite> liveLabel(double y, Date displayUpperBound,
                                                           const ScrollingLabelContext& context);
    TrendTextSize measured(const std::string& text) const;

    TrendTextMeasure measure_;
    std::vector<ScrollingXAxisLabelState> states_;
    std::vector<FixedViewportTrendLabelSprite> sprites_;
    // Per sprite: its label is still wanted, and it is kept apart from the others.
    std::vector<char> spriteWanted_;
    std::vector<char> spriteKept_;
    std::vector<Date> retiring_;
    std::optional<FixedViewportTrendLabelSprite> live_;
    std::optional<Date> cachedLiveDate_;
    std::optional<std::string> cachedLiveText_;
    std::optional<double> cachedLiveWindow_;
    TrendTextSize cachedLiveSize_;
    std::size_t liveMeasureCount_ = 0;
    std::optional<double> lastLayoutAt_;
    std::optional<double> lastLayoutShift_;
};

}  // namespace ordax
