#pragma once

#include <optional>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"

// The clock of the chart's live edge and the pacing of its frames, apart from
// any display link or widget: wall-clock dates for the data, the monotonic
// media time (seconds) for pacing. Callers hand both in, so tests drive them.

namespace ordax {

class TrendFramePacer {
  public:
    static constexpr double minimumLagSeconds = 0.25;
    static constexpr double minimumTickIntervalSeconds = 1.0 / 60.0;

    // Takes a new snapshot. Answers true when the window length changed or
    // there was none before: the caller starts its labels afresh.
    bool update(const FixedViewportTrendSnapshot& snapshot,
                std::optional<Date> latestSampleTimestamp, double plotWidth, Date now);

    // The time shown at the live edge: it runs at wall-clock speed, never more
    // than the lag behind the reference nor past the newest data plus the lag.
    // Only the time between advancing calls moves it.
    Date currentDisplayUpperBound(Date now, bool advance);
    Date liveAnimationUpperBound() const;
    // Points to move the data left by; negative while the edge is behind.
    double currentShiftPixels(std::optional<Date> displayUpperBound, Date now);
    // The edge still has somewhere to go.
    bool liveEdgeIsMoving(Date now);
    // The window came back to the screen: the clock starts at the reference.
    void restartClock(Date now);
    // Wall-clock seconds from a frame showing `display` until the live edge
    // next changes the picture at `scale` pixels a point: the data reaching
    // the next device pixel, the live label reaching its next second or
    // minute, or the edge coming to rest, whichever is first. Between
    // snapshots nothing else moves, so the display link may sleep that long.
    // 0 once the edge is at rest.
    double secondsUntilVisibleChange(Date display, double scale) const;

    // One pending tick at most, and unforced requests within 1/60 s of the
    // last one let through are dropped. Answers whether a tick was queued.
    bool requestTick(double mediaTime, bool force, bool hasWindow);
    void tickStarted() { tickQueued_ = false; }
    bool tickQueued() const { return tickQueued_; }

    bool hasSnapshot() const { return domain_.has_value(); }
    double lagSeconds() const { return lagSeconds_; }
    const std::optional<Date>& continuousDisplayUpperBound() const {
        return continuousDisplayUpperBound_;
    }

  private:
    std::optional<FixedViewportTrendViewportDomain> domain_;
    std::optional<Date> latestSampleTimestamp_;
    double plotWidth_ = 0;
    double lagSeconds_ = minimumLagSeconds;
    std::optional<Date> continuousDisplayUpperBound_;
    std::optional<Date> lastDisplayUpperBoundUpdateAt_;
    bool tickQueued_ = false;
    double lastTickEnqueueAt_ = 0;
};

}  // namespace ordax
