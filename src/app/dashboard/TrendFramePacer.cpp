/*
 * Runs the live edge from one snapshot to the next and decides when another frame is worth
 * queuing. update() supplies the domain and the lag, advancing calls to currentDisplayUpperBound()
 * move the edge, and the shift and the wait are computed from the resulting date. Before the first
 * snapshot the queries fall back to neutral values.
 */
#include "app/dashboard/TrendFramePacer.hpp"

#include <algorithm>
#include <cmath>

namespace ordax {

bool TrendFramePacer::update(const FixedViewportTrendSnapshot& snapshot,
                             std::optional<Date> latestSampleTimestamp, double plotWidth,
                             Date now) {
    const Date reference = snapshot.viewportDomain.referenceUpperBound;
    const bool fresh =
        !domain_ || domain_->visibleWindowSeconds != snapshot.viewportDomain.visibleWindowSeconds;
    // This compares against the previous domain, so it has to run before domain_ is replaced.
    if (fresh || reference < domain_->referenceUpperBound) {
        // A new window length, or a history that went back in time, starts
        // the live edge again at the new reference.
        continuousDisplayUpperBound_ = reference;
        lastDisplayUpperBoundUpdateAt_ = now;
    }
    domain_ = snapshot.viewportDomain;
    latestSampleTimestamp_ = latestSampleTimestamp;
    plotWidth_ = plotWidth;
    lagSeconds_ = std::max(snapshot.liveRevealDurationSeconds, minimumLagSeconds);
    return fresh;
}

Date TrendFramePacer::liveAnimationUpperBound() const {
    if (!domain_) {
        return {};
    }
    Date newest = domain_->referenceUpperBound;
    if (latestSampleTimestamp_ && *latestSampleTimestamp_ > newest) {
        newest = *latestSampleTimestamp_;
    }
    return newest + Seconds(lagSeconds_);
}

Date TrendFramePacer::currentDisplayUpperBound(Date now, bool advance) {
    if (!domain_) {
        return now;
    }
    const Date floor = domain_->referenceUpperBound - Seconds(lagSeconds_);
    const Date target = liveAnimationUpperBound();
    if (!continuousDisplayUpperBound_) {
        continuousDisplayUpperBound_ = domain_->referenceUpperBound;
    }
    if (advance && lastDisplayUpperBoundUpdateAt_) {
        // A wall clock set backwards counts as no time passed, so it cannot pull the edge back.
        const Seconds elapsed = std::max(now - *lastDisplayUpperBoundUpdateAt_, Seconds(0));
        if (elapsed > Seconds(0)) {
            *continuousDisplayUpperBound_ += elapsed;
        }
    }
    // The stamp moves on calls that do not advance as well, so the time before such a call is not
    // added later.
    lastDisplayUpperBoundUpdateAt_ = now;
    // With the reference at 100 s, a lag of 0.25 s and no newer sample, the edge stays between
    // 99.75 and 100.25. The clamped value is stored, so no surplus time builds up beyond the
    // limits.
    const Date result = std::min(target, std::max(floor, *continuousDisplayUpperBound_));
    continuousDisplayUpperBound_ = result;
    return result;
}

double TrendFramePacer::currentShiftPixels(std::optional<Date> displayUpperBound, Date now) {
    if (!domain_ || !(domain_->visibleWindowSeconds > 0)) {
        return 0;
    }
    const Date display =
        displayUpperBound ? *displayUpperBound : currentDisplayUpperBound(now, false);
    // An edge 0.25 s behind in a 60 s window 600 points wide gives -2.5 points.
    return (display - domain_->referenceUpperBound).count() / domain_->visibleWindowSeconds *
           plotWidth_;
}

bool TrendFramePacer::liveEdgeIsMoving(Date now) {
    return domain_ && currentDisplayUpperBound(now, false) < liveAnimationUpperBound();
}

void TrendFramePacer::restartClock(Date now) {
    if (domain_) {
        continuousDisplayUpperBound_ = domain_->referenceUpperBound;
        lastDisplayUpperBoundUpdateAt_ = now;
    } else {
        continuousDisplayUpperBound_.reset();
        lastDisplayUpperBoundUpdateAt_.reset();
    }
}

double TrendFramePacer::secondsUntilVisibleChange(Date display, double scale) const {
    if (!domain_) {
        return 0;
    }
    const double untilRest = (liveAnimationUpperBound() - display).count();
    if (!(untilRest > 0)) {
        return 0;
    }
    double wait = untilRest;
    const double window = domain_->visibleWindowSeconds;
    const double pixelsPerSecond = window > 0 ? plotWidth_ / window * scale : 0;
    if (pixelsPerSecond > 0 && std::isfinite(pixelsPerSecond)) {
        // The shift is drawn rounded to whole device pixels: it changes when
        // it passes the next half pixel.
        const double pixels = (display - domain_->referenceUpperBound).count() * pixelsPerSecond;
        // At 20 pixels a second and a shift of -2 pixels the next half is -1.5, so the wait is
        // 0.025 s. Exactly on a half, the next one is a whole pixel away.
        const double nextHalf = std::floor(pixels + 0.5) + 0.5;
        wait = std::min(wait, (nextHalf - pixels) / pixelsPerSecond);
    }
    if (window > 0) {
        const double step = FixedViewportTrendAxisLabels::liveTimestampRefreshInterval(window);
        const double edge = referenceSeconds(display) - domain_->trailingHiddenSeconds;
        // The label shows the time at the visible edge, and this is the distance to its next
        // multiple of step: 0.8 s for an edge at 125.2 and a step of 1.
        wait = std::min(wait, (std::floor(edge / step) + 1) * step - edge);
    }
    return std::max(wait, 0.0);
}

bool TrendFramePacer::requestTick(double mediaTime, bool force, bool hasWindow) {
    if (!hasWindow || tickQueued_) {
        return false;
    }
    // A stamp of 0 means that no tick has been let through yet. Even a forced request is refused
    // while a tick is queued, so tickStarted() must run before the next one.
    if (!force && lastTickEnqueueAt_ > 0 &&
        mediaTime - lastTickEnqueueAt_ < minimumTickIntervalSeconds) {
        return false;
    }
    lastTickEnqueueAt_ = mediaTime;
    tickQueued_ = true;
    return true;
}

}  // namespace ordax
