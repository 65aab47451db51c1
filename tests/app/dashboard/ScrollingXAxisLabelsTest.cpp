#include "app/dashboard/ScrollingXAxisLabels.hpp"

#include <gtest/gtest.h>

namespace ordax {
namespace {

Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

TrendTextSize sevenPerCharacter(const std::string& text) {
    return {7.0 * static_cast<double>(text.size()), 13};
}

FixedViewportTrendReferenceLabel label(double seconds, double x, std::string text = "12:00") {
    return {at(seconds), std::move(text), x, x};
}

class ScrollingXAxisLabelsTest : public ::testing::Test {
  protected:
    ScrollingXAxisLabelsTest() {
        snapshot.viewportDomain = FixedViewportTrendViewportDomain::make(at(10000), 60, 1, 1);
        context = {&snapshot, {38, 6, 600, 157}, {48, 6, 580, 157}, 640};
    }

    FixedViewportTrendSnapshot snapshot;
    ScrollingLabelContext context;
    int measured = 0;
    ScrollingXAxisLabels labels{[this](const std::string& text) {
        ++measured;
        return sevenPerCharacter(text);
    }};
};

TEST_F(ScrollingXAxisLabelsTest, SyncMovesKnownDatesAndMeasuresOnlyNewOrChangedTexts) {
    labels.sync({label(9960, 200), label(9975, 300)});
    EXPECT_EQ(measured, 2);
    labels.mutableStates()[0].leftFadeStartTime = 5.0;
    labels.sync({label(9960, 150), label(9975, 250, "12:01:15")});
    ASSERT_EQ(labels.states().size(), 2U);
    EXPECT_EQ(measured, 3);
    EXPECT_EQ(labels.states()[0].x, 150);
    EXPECT_EQ(labels.states()[0].leftFadeStartTime, 5.0);
    EXPECT_EQ(labels.states()[1].size.width, 56);
    labels.sync({});
    EXPECT_FALSE(labels.states()[0].isDesired);
    EXPECT_FALSE(labels.states()[1].isDesired);
}

TEST_F(ScrollingXAxisLabelsTest, AHundredStatesWithThreeUnwantedTrimToNinetySix) {
    std::vector<FixedViewportTrendReferenceLabel> many;
    for (int i = 0; i < 100; ++i) {
        many.push_back(label(i, 100));
    }
    labels.sync(many);  // trimmed to the newest 96 already
    ASSERT_EQ(labels.states().size(), 96U);
    EXPECT_EQ(labels.states().front().date, at(4));

    // Three dates drop out; four new ones arrive: 100 states, three unwanted.
    std::vector<FixedViewportTrendReferenceLabel> next;
    for (int i = 4; i < 104; ++i) {
        if (i != 10 && i != 20 && i != 30) {
            next.push_back(label(i, 100));
        }
    }
    labels.sync(next);
    ASSERT_EQ(labels.states().size(), 96U);
    for (const auto& state : labels.states()) {
        EXPECT_TRUE(state.isDesired);
    }
    EXPECT_EQ(labels.states().front().date, at(5));  // then the earliest one went
}

TEST_F(ScrollingXAxisLabelsTest, TheLayoutIsThrottledUnlessTheShiftMovesEnough) {
    labels.sync({label(9960, 300)});
    EXPECT_TRUE(labels.updateIfNeeded(0, at(10000), false, 1.000, context));
    EXPECT_FALSE(labels.updateIfNeeded(0.3, at(10000), false, 1.010, context));
    EXPECT_TRUE(labels.updateIfNeeded(0.8, at(10000), false, 1.020, context));
    EXPECT_TRUE(labels.updateIfNeeded(0.8, at(10000), true, 1.021, context));
    EXPECT_TRUE(labels.updateIfNeeded(0.8, at(10000), false, 1.021 + 1.0 / 30, context));
}

TEST_F(ScrollingXAxisLabelsTest, TheLiveLabelIsMeasuredOncePerShownSecondOrMinute) {
    const struct {
        double window;
        std::size_t expectedMeasures;
    } cases[] = {{60, 6}, {300, 1}};
    for (const auto& c : cases) {
        ScrollingXAxisLabels live(sevenPerCharacter);
        snapshot.viewportDomain = FixedViewportTrendViewportDomain::make(at(10000), c.window, 1, 1);
        // Six seconds of frames at 60 a second, inside one minute.
        for (int frame = 0; frame < 360; ++frame) {
            live.update(0, at(10022.0 + frame / 60.0), 1.0 + frame / 60.0, context);
        }
        EXPECT_EQ(live.liveMeasureCount(), c.expectedMeasures) << c.window;
        ASSERT_TRUE(live.liveSprite());
        EXPECT_EQ(live.liveSprite()->frame.x + live.liveSprite()->frame.width, 628);
    }
}

TEST_F(ScrollingXAxisLabelsTest, LabelsOverlappingTheLiveLabelAreHidden) {
    // The live label covers 593 ... 628 (five characters); a 6-point margin.
    labels.sync({label(9900, 300), label(9930, 575)});
    labels.update(0, at(10000), 1.0, context);
    ASSERT_EQ(labels.sprites().size(), 1U);
    EXPECT_EQ(labels.sprites()[0].frame.x, 300 - 17.5);
    // With the data shifted 20 points left the label at 575 clears the margin.
    labels.update(20, at(10000), 1.0, context);
    EXPECT_EQ(labels.sprites().size(), 2U);
}

TEST_F(ScrollingXAxisLabelsTest, ALabelOnItsWayOutYieldsToTheLabelsStillWanted) {
    // The snapshot dropped the older label to keep the newer clear of it (a narrow plot): it
    // still scrolls inside the plot, but not under the one that took its room.
    labels.sync({label(9960, 300), label(9975, 400)});
    labels.update(0, at(10000), 1.0, context);
    ASSERT_EQ(labels.sprites().size(), 2U);
    labels.sync({label(9962, 320), label(9975, 400)});
    labels.update(0, at(10000), 1.1, context);
    ASSERT_EQ(labels.sprites().size(), 2U);
    EXPECT_EQ(labels.sprites()[0].frame.x, 320 - 17.5);
    EXPECT_EQ(labels.states().size(), 3U) << "kept, hidden, until it leaves the plot";
}

TEST_F(ScrollingXAxisLabelsTest, LabelsAtTheLeftEdgeFadeAndUnwantedOnesRetire) {
    labels.sync({label(9945, 40), label(9960, 300)});
    labels.update(0, at(10000), 1.0, context);
    // The first sits left of its limit (38 + 17.5): drawn at its raw place, fading.
    ASSERT_TRUE(labels.states()[0].leftFadeStartTime);
    labels.update(0, at(10000), 1.0 + 1.0 / 30, context);
    EXPECT_EQ(labels.states().size(), 2U);  // still wanted: kept, hidden
    EXPECT_EQ(labels.sprites().size(), 1U);

    labels.sync({label(9960, 300)});
    labels.update(0, at(10000), 1.1, context);
    EXPECT_EQ(labels.states().size(), 1U);
    // An unwanted label more than two windows old goes at once.
    labels.sync({});
    labels.update(0, at(10000 + 125), 1.2, context);
    EXPECT_TRUE(labels.states().empty());
}

}  // namespace
}  // namespace ordax
