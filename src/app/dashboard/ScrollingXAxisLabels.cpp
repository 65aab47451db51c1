/*
 * Keeps the chart's scrolling time labels alive across snapshots and turns them into sprites. sync
 * merges a snapshot's labels into the date-sorted states; update, called with that same snapshot,
 * then places each state for the current shift, fades or retires it, and drops sprites that would
 * collide. updateIfNeeded wraps update in a throttle on media time and shift. The live label is
 * built first in each pass, because the placement of the others depends on its frame and text.
 */
#include "app/dashboard/ScrollingXAxisLabels.hpp"

#include <algorithm>
#include <cmath>

namespace ordax {

namespace {

bool overlapsHorizontally(const ViewRect& a, const ViewRect& b) {
    // Strict comparisons, so frames that merely touch do not overlap: 0–40 and 40–80 may both
    // stay.
    return a.minX() < b.maxX() && b.minX() < a.maxX();
}

}  // namespace

TrendTextSize ScrollingXAxisLabels::measured(const std::string& text) const {
    const TrendTextSize size = measure_(text);
    return {std::ceil(size.width), std::ceil(size.height)};
}

// Every state starts as unwanted and is claimed again by its date, so a label missing from the new
// snapshot stays to be moved and retired by update. A state that is found keeps its fade start and
// placedFor; update brings both up to date.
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
                {label.date, label.text, measured(label.text), label.x, label.rawX, true, {}, {}});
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
    // The date order is relied on later: trimBacklog drops from the front as the oldest, update
    // searches the retiring dates by bisection, and keepApart walks backwards for newest first.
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
    // Still too many means only wanted labels are left, and the oldest of them go. With 100 states
    // of which 3 are unwanted, those 3 are erased above and 1 wanted one here.
    if (states_.size() > maximumStates) {
        states_.erase(states_.begin(), states_.begin() + static_cast<std::ptrdiff_t>(
                                                             states_.size() - maximumStates));
    }
}

bool ScrollingXAxisLabels::updateIfNeeded(double shiftPixels, Date rawDisplayUpperBound, bool force,
                                          double mediaTime, const ScrollingLabelContext& context) {
    // Both limits must hold for a skip. After a layout at 10.00 s with shift 5.0, a call at 10.02
    // s is skipped at shift 5.5 but laid out at 5.8. With nothing recorded yet the pass always
    // runs.
    if (!force && lastLayoutAt_ && lastLayoutShift_ &&
        mediaTime - *lastLayoutAt_ < layoutInterval &&
        std::fabs(shiftPixels - *lastLayoutShift_) < layoutShiftThreshold) {
        return false;
    }
    update(shiftPixels, rawDisplayUpperBound, mediaTime, context);
    recordLayout(mediaTime, shiftPixels);
    return true;
}

// update does not record itself, so a caller that uses it directly restarts the throttle through
// this.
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
    // Unwanted labels older than two windows before the visible edge are dropped unplaced: 120 s
    // for a 60 s window.
    const Date cutoff = visibleEdge - Seconds(2 * window);
    live_ = liveLabel(y, visibleEdge, context);
    const ViewRect liveFrame = live_ ? live_->frame : ViewRect{};
    const std::optional<Date> reference =
        snapshot != nullptr ? std::optional(snapshot->viewportDomain.referenceUpperBound)
                            : std::nullopt;
    const double pointsPerSecond = window > 0 ? plot.width / window : 0;

    sprites_.clear();
    spriteWanted_.clear();
    retiring_.clear();
    sprites_.reserve(states_.size());
    spriteWanted_.reserve(states_.size());
    retiring_.reserve(states_.size());
    for (ScrollingXAxisLabelState& state : states_) {
        const double w = state.size.width;
        const double h = state.size.height;
        if (reference) {
            // A label no snapshot wants keeps the place it had in the last one
            // that did, and the shift counts from the newest snapshot: after a
            // gap in the samples it would stand where an older time was.
            if (!state.isDesired && state.placedFor && pointsPerSecond > 0) {
                // With a plot 600 points wide over 60 s, a reference 5 s newer moves the label 50
                // points left. Stamping placedFor below makes this happen once per snapshot;
                // further passes on the same one move it by 0.
                const double moved = (*reference - *state.placedFor).count() * pointsPerSecond;
                state.x -= moved;
                state.rawX -= moved;
            }
            state.placedFor = reference;
        }
        if (!state.isDesired && state.date < cutoff) {
            retiring_.push_back(state.date);
            continue;
        }
        // The leftmost centre at which the whole label still lies inside the plot. An unwanted
        // label whose tick is past it goes at once, without a fade.
        const double leftLimit = plot.minX() + w / 2;
        if (!state.isDesired && state.rawX < leftLimit) {
            retiring_.push_back(state.date);
            continue;
        }
        // The fade starts in the first pass that finds the tick beyond the limit and keeps that
        // start time; a tick back inside cancels it.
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
        // In the longer window the live label names the current minute, which
        // is the text of the newest tick for most of it.
        const bool repeatsLive = live_ && live_->text == state.text;
        if (!placement.isHidden && !repeatsLive) {
            // Centred on the shifted position. spriteWanted_ grows in step with sprites_, since
            // keepApart pairs them by index.
            sprites_.push_back({state.text,
                                {placement.baseX - shiftPixels - w / 2, y - h / 2, w, h},
                                static_cast<float>(placement.opacity)});
            spriteWanted_.push_back(state.isDesired ? 1 : 0);
        }
        // Only noted here, as erasing would disturb the loop over the states; the sprite just
        // added is still drawn in this pass.
        if (!state.isDesired && ((fade && *fade >= 1) || placement.shiftedMaxX < plot.minX())) {
            retiring_.push_back(state.date);
        }
    }
    keepApart();
    if (!retiring_.empty()) {
        // Gathered in the order of the states, which are sorted by date.
        std::erase_if(states_, [&](const auto& state) {
            return std::binary_search(retiring_.begin(), retiring_.end(), state.date);
        });
    }
}

void ScrollingXAxisLabels::keepApart() {
    // The wanted labels were spaced apart in their snapshot, the newest first;
    // a label on its way out yields to every one of them, and to newer ones
    // on their way out.
    spriteKept_.assign(sprites_.size(), 0);
    // Wanted labels claim their room in the first pass, the others fill gaps in the second, each
    // from the newest back. With wanted frames at 100–140 and 200–240, an unwanted one at 130–170
    // is dropped and one at 150–190 stays.
    for (const bool wantedPass : {true, false}) {
        for (std::size_t i = sprites_.size(); i-- > 0;) {
            if ((spriteWanted_[i] != 0) != wantedPass) {
                continue;
            }
            bool clear = true;
            // The sprite also meets itself here, harmlessly: its own kept flag is still 0.
            for (std::size_t j = 0; j < sprites_.size() && clear; ++j) {
                clear = spriteKept_[j] == 0 ||
                        !overlapsHorizontally(sprites_[i].frame, sprites_[j].frame);
            }
            spriteKept_[i] = clear ? 1 : 0;
        }
    }
    // Closes the gaps in place and keeps the order; the check avoids moving a sprite onto itself.
    // Afterwards the two flag vectors no longer match sprites_ by index.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sprites_.size(); ++i) {
        if (spriteKept_[i] == 0) {
            continue;
        }
        if (kept != i) {
            sprites_[kept] = std::move(sprites_[i]);
        }
        ++kept;
    }
    sprites_.resize(kept);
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
    // The frame is computed anew each time, its right edge flush with the visible plot; only text
    // and size are cached.
    return FixedViewportTrendLabelSprite{
        cachedLiveText_.value_or(""),
        {context.visiblePlotFrame.maxX() - width, y - height / 2, width, height},
        1.0F};
}

bool ScrollingXAxisLabels::isFading(double mediaTime) const {
    return std::any_of(states_.begin(), states_.end(), [mediaTime](const auto& state) {
        // The same limit at which update's fade fraction reaches 1, so a finished fade no longer
        // asks for more frames.
        return state.leftFadeStartTime && mediaTime - *state.leftFadeStartTime < fadeDuration;
    });
}

// The measuring function and the count of live measurements survive. With the throttle cleared,
// the next updateIfNeeded lays out even unforced.
void ScrollingXAxisLabels::reset() {
    states_.clear();
    sprites_.clear();
    spriteWanted_.clear();
    spriteKept_.clear();
    retiring_.clear();
    live_.reset();
    cachedLiveDate_.reset();
    cachedLiveText_.reset();
    cachedLiveWindow_.reset();
    cachedLiveSize_ = {};
    lastLayoutAt_.reset();
    lastLayoutShift_.reset();
}

// Sprites already built keep their old frames until the next update, and the throttle is left
// running, so an unforced updateIfNeeded may still skip. Emptying the live cache makes the next
// pass measure that label again.
void ScrollingXAxisLabels::remeasure() {
    for (ScrollingXAxisLabelState& state : states_) {
        state.size = measured(state.text);
    }
    cachedLiveDate_.reset();
    cachedLiveText_.reset();
    cachedLiveWindow_.reset();
}

}  // namespace ordax
