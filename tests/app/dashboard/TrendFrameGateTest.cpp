/*
 * Exercises the gate that decides whether a chart frame needs drawing, by comparing its shift,
 * labels and scale with a frame let through before, in device pixels instead of points. The tests
 * admit one frame, alter it or invalidate the gate, and ask again. admit() remembers what it lets
 * through, so the order of calls matters and each test starts with a new gate.
 */
#include "app/dashboard/TrendFrameGate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ordax {
namespace {

struct Frame {
    double shift = 0;
    std::vector<FixedViewportTrendLabelSprite> scrolling;
    std::optional<FixedViewportTrendLabelSprite> live;
    double scale = 1;
};

Frame shownFrame() {
    return {-3.2,
            {{"12:00", {100.2, 170, 30, 14}, 1.0F}, {"12:01", {300.2, 170, 30, 14}, 1.0F}},
            FixedViewportTrendLabelSprite{"12:03", {520, 170, 34, 14}, 1.0F},
            2};
}

bool admit(TrendFrameGate& gate, const Frame& frame) {
    return gate.admit(frame.shift, frame.scrolling, frame.live, frame.scale);
}

struct Change {
    const char* name;
    std::function<void(Frame&)> apply;
    bool draws;
};

class TrendFrameGateChanges : public ::testing::TestWithParam<Change> {};

TEST_P(TrendFrameGateChanges, OnlyAChangeOnTheDevicePixelsDraws) {
    TrendFrameGate gate;
    Frame frame = shownFrame();
    ASSERT_TRUE(admit(gate, frame)) << "the first frame always draws";
    ASSERT_FALSE(admit(gate, frame));
    GetParam().apply(frame);
    EXPECT_EQ(admit(gate, frame), GetParam().draws);
    EXPECT_FALSE(admit(gate, frame)) << "a frame that drew is the one on screen";
}

// At 2 pixels a point the label at 100.2 sits at 200.4. Moved to 100.1 it is at 200.2 and still
// rounds to 200; at 100.3 it is at 200.6 and rounds to 201. The names become test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Frames, TrendFrameGateChanges,
    ::testing::Values(
        // -3.2 points at 2 pixels a point is -6.4 pixels: -6 until -6.5.
        Change{"ShiftWithinThePixel", [](Frame& f) { f.shift = -3.24; }, false},
        Change{"ShiftOntoTheNextPixel", [](Frame& f) { f.shift = -3.26; }, true},
        Change{"LabelWithinThePixel", [](Frame& f) { f.scrolling[0].frame.x = 100.1; }, false},
        Change{"LabelOntoTheNextPixel", [](Frame& f) { f.scrolling[0].frame.x = 100.3; }, true},
        Change{"LabelText", [](Frame& f) { f.live->text = "12:04"; }, true},
        Change{"LabelFadesLessThanAColourStep", [](Frame& f) { f.scrolling[1].opacity = 0.999F; },
               false},
        Change{"LabelFades", [](Frame& f) { f.scrolling[1].opacity = 0.5F; }, true},
        Change{"LabelRetired", [](Frame& f) { f.scrolling.erase(f.scrolling.begin()); }, true},
        Change{"LiveLabelGone", [](Frame& f) { f.live.reset(); }, true},
        Change{"Scale", [](Frame& f) { f.scale = 1; }, true}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST(TrendFrameGateTest, InvalidatingDrawsTheSameFrameOnce) {
    TrendFrameGate gate;
    const Frame frame = shownFrame();
    ASSERT_TRUE(admit(gate, frame));
    // Without this call the repeated frame would be refused; with it the frame passes once and is
    // then remembered again.
    gate.invalidate();
    EXPECT_TRUE(admit(gate, frame));
    EXPECT_FALSE(admit(gate, frame));
}

}  // namespace
}  // namespace ordax
