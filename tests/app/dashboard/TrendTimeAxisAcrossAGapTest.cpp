#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/dashboard/ScrollingXAxisLabels.hpp"
#include "app/dashboard/TrendAxes.hpp"
#include "app/dashboard/TrendFramePacer.hpp"
#include "app/dashboard/TrendGeometry.hpp"
#include "app/dashboard/TrendSnapshotBuilder.hpp"

namespace ordax {
namespace {

Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

// Noon of a day, in reference seconds: a whole minute.
constexpr double kNoon = 86400.0 * 9000 + 43200.0;
constexpr double kFrame = 1.0 / 60.0;
constexpr double kSampleInterval = 0.25;

TrendTextSize sevenPerCharacter(const std::string& text) {
    return {7.0 * static_cast<double>(text.size()), 13};
}

// The time axis as the chart view runs it, without its window: a snapshot built for each
// sample, its reference labels merged into the scrolling labels, and a layout every frame at
// the pacer's shift. Samples come four a second except in the gap, when none comes, as when
// the helper or the machine is away.
class TimeAxis {
  public:
    explicit TimeAxis(TrendWindowMode mode) : mode_(mode) {}

    // Runs from `start` to `end` (reference seconds) at 60 frames a second, and calls `check`
    // after each frame's layout.
    template <class Check>
    void run(double start, double end, double gapStart, double gapEnd, Check check) {
        double nextSample = start;
        for (double t = start; t < end; t += kFrame) {
            if (t >= nextSample) {
                if (t < gapStart || t >= gapEnd) {
                    takeSample(t);
                }
                nextSample += kSampleInterval;
            }
            const Date display = pacer_.currentDisplayUpperBound(at(t), true);
            shift_ = pacer_.currentShiftPixels(display, at(t));
            labels_.updateIfNeeded(shift_, display, false, t, context());
            check(*this);
        }
    }

    const ScrollingXAxisLabels& labels() const { return labels_; }
    const FixedViewportTrendSnapshot& snapshot() const { return snapshot_; }
    const ViewRect& plot() const { return plot_; }
    double shift() const { return shift_; }

  private:
    void takeSample(double t) {
        snapshot_ = TrendSnapshotBuilder::fixedViewportTrendSnapshot({
            .samples = samples_,
            .previewPoints = preview_,
            .throttleHistory = throttle_,
            .referenceUpperBound = at(t),
            .gpuClockAnalysis = gpu_,
            .cpuClockAnalysis = cpu_,
            .settings = {mode_, {}, ControlMode::systemAuto},
        });
        if (pacer_.update(snapshot_, at(t), plot_.width, at(t))) {
            labels_.reset();
        }
        labels_.sync(fixedViewportTrendReferenceXAxisLabels(
            snapshot_.xAxisTicks, plot_,
            [](const std::string& text) { return sevenPerCharacter(text).width; }));
        const Date display = pacer_.currentDisplayUpperBound(at(t), true);
        labels_.update(pacer_.currentShiftPixels(display, at(t)), display, t, context());
        labels_.recordLayout(t, pacer_.currentShiftPixels(display, at(t)));
    }

    ScrollingLabelContext context() const {
        return {&snapshot_, plot_,
                TrendViewport::visibleContentPlotFrame(&snapshot_.viewportDomain, plot_), 640};
    }

    TrendWindowMode mode_;
    const ViewRect plot_{38, 6, 600, 157};
    std::vector<TelemetrySample> samples_;
    std::vector<PreviewFanTrendPoint> preview_;
    std::vector<ThrottleWarningTrendPoint> throttle_;
    GPUClockWindowAnalysis gpu_;
    CPUClockWindowAnalysis cpu_;
    FixedViewportTrendSnapshot snapshot_;
    TrendFramePacer pacer_;
    ScrollingXAxisLabels labels_{sevenPerCharacter};
    double shift_ = 0;
};

bool overlap(const ViewRect& a, const ViewRect& b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX();
}

// What a frame of the axis must never show: a label whose time is not in the window, a label
// away from its time, two labels over each other, or a label with the live label's text.
// Empty when the frame shows none of them.
std::string whatIsWrong(const TimeAxis& axis) {
    const std::vector<FixedViewportTrendTickSnapshot>& ticks = axis.snapshot().xAxisTicks;
    const std::vector<FixedViewportTrendLabelSprite>& sprites = axis.labels().sprites();
    const auto& live = axis.labels().liveSprite();
    for (std::size_t i = 0; i < sprites.size(); ++i) {
        const FixedViewportTrendLabelSprite& sprite = sprites[i];
        const std::string name = "\"" + sprite.text + "\"";
        const auto tick = std::find_if(ticks.begin(), ticks.end(),
                                       [&](const auto& t) { return t.text == sprite.text; });
        if (tick == ticks.end()) {
            return name + " is not in the window";
        }
        // Drawn at its time, or pulled in at the right edge by less than half its width; the
        // throttled layout may trail the shift by less than 0.75 points.
        const double at = axis.plot().minX() + tick->xFraction * axis.plot().width - axis.shift();
        const double centre = sprite.frame.x + sprite.frame.width / 2;
        if (std::fabs(centre - at) > sprite.frame.width / 2 + 0.75) {
            return name + " drawn away from its time";
        }
        for (std::size_t j = i + 1; j < sprites.size(); ++j) {
            if (overlap(sprite.frame, sprites[j].frame)) {
                return name + " over \"" + sprites[j].text + "\"";
            }
        }
        if (live && sprite.text == live->text) {
            return name + " repeated by the live label";
        }
        if (live && overlap(sprite.frame, live->frame)) {
            return name + " over the live label";
        }
    }
    return {};
}

struct GapCase {
    const char* name;
    TrendWindowMode mode;
    double gapStart;  // seconds after the first sample
    double gapSeconds;
};

// The chart stands still while no sample comes and jumps to the newest one when they come
// again. Labels of ticks that left the references with the jump kept the place they had in
// the old window: one stayed at the left edge with a time before the window, one was drawn
// over a newer label. In the five-minute window the live label, which shows the current
// minute, repeated the newest tick's text whenever that tick was clear of it.
TEST(TrendTimeAxisAcrossAGapTest, NoFrameDrawsALabelOutsideItsWindowOrOverAnother) {
    const GapCase cases[] = {
        {"one minute, the gap puts the old labels just left of the window",
         TrendWindowMode::oneMinute, 90, 23},
        {"one minute, old labels would land among the new ones", TrendWindowMode::oneMinute, 90,
         45},
        {"one minute, a gap longer than two windows", TrendWindowMode::oneMinute, 90, 150},
        {"five minutes, gap in the middle", TrendWindowMode::fiveMinutes, 400, 100},
        {"five minutes, the gap puts the old labels just left of the window",
         TrendWindowMode::fiveMinutes, 400, 290},
        {"five minutes, no gap: the trailing label", TrendWindowMode::fiveMinutes, 0, 0},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        TimeAxis axis(c.mode);
        const double window = visibleWindowSeconds(c.mode);
        const double gapStart = kNoon + c.gapStart;
        const double gapEnd = gapStart + c.gapSeconds;
        std::string wrong;
        double wrongAt = 0;
        axis.run(kNoon, gapEnd + window, gapStart, gapEnd, [&](const TimeAxis& frame) {
            if (wrong.empty()) {
                wrong = whatIsWrong(frame);
                wrongAt = referenceSeconds(frame.snapshot().viewportDomain.referenceUpperBound);
            }
        });
        EXPECT_EQ(wrong, "") << "at " << wrongAt - kNoon << " s";
        // The axis kept labelling the window after the gap.
        EXPECT_GE(axis.labels().sprites().size(), 3U);
    }
}

}  // namespace
}  // namespace ordax
