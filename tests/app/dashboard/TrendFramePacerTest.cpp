#include "app/dashboard/TrendFramePacer.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ordax {
namespace {

Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

FixedViewportTrendSnapshot snapshotAt(double reference, double window = 60, double reveal = 1.0) {
    FixedViewportTrendSnapshot snapshot;
    snapshot.viewportDomain = FixedViewportTrendViewportDomain::make(at(reference), window, 1, 1);
    snapshot.liveRevealDurationSeconds = reveal;
    return snapshot;
}

TEST(TrendFramePacer, TheShiftStaysWithinOneLagOfTheReference) {
    // 60 s on 600 points: 10 points a second, and a 1 s reveal.
    TrendFramePacer pacer;
    EXPECT_TRUE(pacer.update(snapshotAt(1000), at(1000), 600, at(5000)));
    const struct {
        double now;
        double expectedShift;
    } steps[] = {{5000, 0}, {5000.5, 5}, {5003, 10}, {5010, 10}};
    for (const auto& step : steps) {
        const Date display = pacer.currentDisplayUpperBound(at(step.now), true);
        const double shift = pacer.currentShiftPixels(display, at(step.now));
        EXPECT_NEAR(shift, step.expectedShift, 1e-6) << step.now;
        EXPECT_LE(std::fabs(shift), 10 + 1e-9);
    }
    EXPECT_FALSE(pacer.liveEdgeIsMoving(at(5010)));
    // A newer snapshot: the edge is 1 s behind its reference and may move again.
    EXPECT_FALSE(pacer.update(snapshotAt(1002), at(1002), 600, at(5010)));
    EXPECT_NEAR(pacer.currentShiftPixels(std::nullopt, at(5010)), -10, 1e-6);
    EXPECT_TRUE(pacer.liveEdgeIsMoving(at(5010)));
}

TEST(TrendFramePacer, ARevealShorterThanAQuarterSecondCountsAsAQuarter) {
    TrendFramePacer pacer;
    pacer.update(snapshotAt(1000, 60, 0.1), std::nullopt, 600, at(0));
    EXPECT_EQ(pacer.lagSeconds(), 0.25);
    EXPECT_EQ(pacer.liveAnimationUpperBound(), at(1000.25));
}

TEST(TrendFramePacer, OnlyTimeBetweenAdvancingCallsMovesTheClock) {
    TrendFramePacer pacer;
    pacer.update(snapshotAt(1000), std::nullopt, 600, at(0));
    pacer.currentDisplayUpperBound(at(0.2), false);  // a layout: no advance
    const Date ticked = pacer.currentDisplayUpperBound(at(0.21), true);
    EXPECT_NEAR((ticked - at(1000)).count(), 0.01, 1e-9);
}

TEST(TrendFramePacer, AWindowSwitchOrAReferenceGoingBackRestartsTheClock) {
    TrendFramePacer pacer;
    pacer.update(snapshotAt(1000), std::nullopt, 600, at(0));
    pacer.currentDisplayUpperBound(at(0.8), true);
    EXPECT_TRUE(pacer.update(snapshotAt(1000, 300), std::nullopt, 600, at(0.8)));
    EXPECT_EQ(pacer.continuousDisplayUpperBound(), at(1000));

    pacer.currentDisplayUpperBound(at(1.5), true);
    EXPECT_FALSE(pacer.update(snapshotAt(900, 300), std::nullopt, 600, at(1.5)));
    EXPECT_EQ(pacer.continuousDisplayUpperBound(), at(900));
}

TEST(TrendFramePacer, OneTickPendingAndAtMostOneEverySixtiethOfASecond) {
    TrendFramePacer pacer;
    EXPECT_FALSE(pacer.requestTick(1.0, false, false));  // no window, no ticks
    EXPECT_TRUE(pacer.requestTick(1.0, false, true));
    EXPECT_FALSE(pacer.requestTick(1.001, true, true));  // one already pending
    pacer.tickStarted();
    EXPECT_FALSE(pacer.requestTick(1.010, false, true));  // within 1/60 s
    EXPECT_TRUE(pacer.requestTick(1.011, true, true));    // forced passes
    pacer.tickStarted();
    EXPECT_TRUE(pacer.requestTick(1.011 + 1.0 / 60 + 1e-6, false, true));
}

// The display link sleeps this long between frames; waking late would let the
// chart stand still on screen, waking early costs a tick that draws nothing.
TEST(TrendFramePacer, TheNextChangeIsTheNearestOfPixelLiveLabelAndRest) {
    const struct {
        const char* name;
        double window;
        double plotWidth;
        double reveal;
        double display;  // seconds past the reference of 1000
        double scale;
        double expected;
    } cases[] = {
        // 10 points a second: half a pixel away.
        {"next pixel", 60, 600, 1, 0, 1, 0.05},
        {"part-way to the next pixel", 60, 600, 1, 0.03, 1, 0.02},
        {"twice the pixels", 60, 600, 1, 0, 2, 0.025},
        // 2 points a second; the minute label is 21 s away, the rest 1 s.
        {"five minutes", 300, 600, 1, 0, 1, 0.25},
        // 1 point a second: the next pixel is 0.6 s away, the live label's
        // next second (the visible edge lies 1 s behind) 0.1 s.
        {"live label first", 60, 60, 3, 0.9, 1, 0.1},
        // The pixel and the label are further than the edge's rest.
        {"rest first", 300, 60, 0.25, 0.1, 1, 0.15},
        {"at rest", 60, 600, 1, 1, 1, 0},
        // The edge behind its reference: the shift rounds away from zero.
        {"behind the reference", 60, 600, 1, -0.51, 1, 0.06},
    };
    for (const auto& c : cases) {
        TrendFramePacer pacer;
        pacer.update(snapshotAt(1000, c.window, c.reveal), at(1000), c.plotWidth, at(0));
        EXPECT_NEAR(pacer.secondsUntilVisibleChange(at(1000 + c.display), c.scale), c.expected,
                    1e-6)
            << c.name;
    }
    EXPECT_EQ(TrendFramePacer().secondsUntilVisibleChange(at(1000), 1), 0) << "no snapshot";
}

}  // namespace
}  // namespace ordax
