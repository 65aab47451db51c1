#include "app/dashboard/ScrollingXAxisLabels.hpp"

#include <algorithm>
#include <cmath>

namespace ordax {

TrendTextSize ScrollingXAxisLabels::measured(const std::string& text) const {
    const TrendTextSize size = measure_(text);
    return {std::ceil(size.width), std::ceil(size.height)};
}

void ScrollingXAxisLabels::sync(const std::vector<FixedViewportTrendReferenceLabel>& labels) {
    for (ScrollingXAxisLabelState& state : states_) {
        state.isDesired = false;
    }
    for (const FixedViewportTrendReferenceLabel& label : labels) {
        const auto found =
            std::find_if(states_.begin(), states_.end(),
                         [&](const ScrollingXAxisLabelState& s) { return s.date == label.date; });
        if (found == states_.end()) {
            states_.push_back(
                {label.date, label.text, measured(label.text), label.x, label.rawX, true, {}});
            continue;
        }
        found->x = label.x;
        found->rawX = label.rawX;
        found->isDesired = true;
        if (found->text != label.text) {
            found->text = label.text;
            found->size = measured(label.text);
        }
    }
    std::stable_sort(states_.begin(), states_.end(),
                     [](const auto& a, const auto& b) { return a.date < b.date; });
    trimBacklog();
}

void ScrollingXAxisLabels::trimBacklog() {
    if (states_.size() <= maximumStates) {
        return;
    }
    std::size_t excess = states_.size() - maximumStates;
    // Labels no snapshot wants any more go first, earliest first.
    for (auto it = states_.begin(); it != states_.end() && excess > 0;) {
        if (!it->isDesired) {
            it = states_.erase(it);
            --excess;
        } else {
            ++it;
        }
    }
    if (states_.size() > maximumStates) {
        states_.erase(states_.begin(), states_.begin() + static_cast<std::ptrdiff_t>(
                                                             states_.size() - maximumStates));
    }
}

bool ScrollingXAxisLabels::updateIfNeeded(double shiftPixels, Date rawDisplayUpperBound, bool force,
                                          double mediaTime, const ScrollingLabelContext& context) {
    if (!force && lastLayoutAt_ && lastLayoutShift_ &&
        mediaTime - *lastLayoutAt_ < layoutInterval &&
        std::fabs(shiftPixels - *lastLayoutShift_) < layoutShiftThreshold) {
        return false;
    }
    update(shiftPixels, rawDisplayUpperBound, mediaTime, context);
    recordLayout(mediaTime, shiftPixels);
    return true;
}

void ScrollingXAxisLabels::recordLayout(double mediaTime, double shiftPixels) {
    lastLayoutAt_ = mediaTime;
    lastLayoutShift_ = shiftPixels;
}

void ScrollingXAxisLabels::update(double shiftPixels, Date rawDisplayUpperBound, double mediaTime,
                                  const ScrollingLabelContext& context) {
    const ViewRect& plot = context.plotFrame;
    const double y = plot.y + plot.height + labelOffsetBelowPlot;
    const FixedViewportTrendSnapshot* snapshot = context.snapshot;
    const double window = snapshot != nullptr ? snapshot->viewportDomain.visibleWindowSeconds : 60;
    const Date visibleEdge =
        snapshot != nullptr
            ? rawDisplayUpperBound - Seconds(snapshot->viewportDomain.trailingHiddenSeconds)
            : rawDisplayUpperBound;
    const Date cutoff = visibleEdge - Seconds(2 * window);
    live_ = liveLabel(y, visibleEdge, context);
    const ViewRect liveFrame = live_ ? live_->frame : ViewRect{};

    sprites_.clear();
    retiring_.clear();
    sprites_.reserve(states_.size());
    retiring_.reserve(states_.size());
    for (ScrollingXAxisLabelState& state : states_) {
        const double w = state.size.width;
        const double h = state.size.height;
        if (!state.isDesired && state.date < cutoff) {
            retiring_.push_back(state.date);
            continue;
        }
        const double leftLimit = plot.minX() + w / 2;
        if (!state.isDesired && state.rawX < leftLimit) {
            retiring_.push_back(state.date);
            continue;
        }
        if (state.isDesired) {
            if (state.rawX >= leftLimit) {
                state.leftFadeStartTime.reset();
            } else if (!state.leftFadeStartTime) {
                state.leftFadeStartTime = mediaTime;
            }
        }
        std::optional<double> fade;
        if (state.leftFadeStartTime) {
            fade = std::min((mediaTime - *state.leftFadeStartTime) / fadeDuration, 1.0);
        }
        const FixedViewportXAxisLabelPlacement placement =
            FixedViewportXAxisLabelLayout::scrollingLabelPlacement(
                state.x, state.rawX, w, shiftPixels, plot, context.viewWidth, liveFrame, window,
                fade);
        if (!placement.isHidden) {
            sprites_.push_back({state.text,
                                {placement.baseX - shiftPixels - w / 2, y - h / 2, w, h},
                                static_cast<float>(placement.opacity)});
        }
        if (!state.isDesired && ((fade && *fade >= 1) || placement.shiftedMaxX < plot.minX())) {
            retiring_.push_back(state.date);
        }
    }
    if (!retiring_.empty()) {
        // Gathered in the order of the states, which are sorted by date.
        std::erase_if(states_, [&](const auto& state) {
            return std::binary_search(retiring_.begin(), retiring_.end(), state.date);
        });
    }
}

std::optional<FixedViewportTrendLabelSprite> ScrollingXAxisLabels::liveLabel(
    double y, Date displayUpperBound, const ScrollingLabelContext& context) {
    if (context.snapshot == nullptr) {
        return std::nullopt;
    }
    const double window = context.snapshot->viewportDomain.visibleWindowSeconds;
    const Date shown =
        FixedViewportTrendAxisLabels::liveTimestampDisplayDate(displayUpperBound, window);
    // Measured again only when the shown second (or minute) or the window changes.
    if (cachedLiveDate_ != shown || cachedLiveWindow_ != window) {
        cachedLiveText_ = FixedViewportTrendAxisLabels::text(shown, window);
        cachedLiveSize_ = measured(*cachedLiveText_);
        cachedLiveDate_ = shown;
        cachedLiveWindow_ = window;
        ++liveMeasureCount_;
    }
    const double width = cachedLiveSize_.width;
    const double height = cachedLiveSize_.height;
    return FixedViewportTrendLabelSprite{
        cachedLiveText_.value_or(""),
        {context.visiblePlotFrame.maxX() - width, y - height / 2, width, height},
        1.0F};
}

bool ScrollingXAxisLabels::isFading(double mediaTime) const {
    return std::any_of(states_.begin(), states_.end(), [mediaTime](const auto& state) {
        return state.leftFadeStartTime && mediaTime - *state.leftFadeStartTime < fadeDuration;
    });
}

void ScrollingXAxisLabels::reset() {
    states_.clear();
    sprites_.clear();
    retiring_.clear();
    live_.reset();
    cachedLiveDate_.reset();
    cachedLiveText_.reset();
    cachedLiveWindow_.reset();
    cachedLiveSize_ = {};
    lastLayoutAt_.reset();
    lastLayoutShift_.reset();
}

void ScrollingXAxisLabels::remeasure() {
    for (ScrollingXAxisLabelState& state : states_) {
        state.size = measured(state.text);
    }
    cachedLiveDate_.reset();
    cachedLiveText_.reset();
    cachedLiveWindow_.reset();
}

}  // namespace ordax
