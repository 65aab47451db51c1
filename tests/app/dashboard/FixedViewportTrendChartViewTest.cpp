/*
 * Checks how a live chart scrolls, when it wakes and when it asks for a new frame. Time stands
 * still unless a test moves it: two clocks are plain fields, a wall clock that carries the data
 * forward and a second one for pacing and fades. Content goes in first, then ticks, mostly called
 * directly, turn elapsed time into a shift in points. The tests read that shift, the sleep until
 * the next tick, the labels laid out and the number of draw requests.
 */
#include "app/dashboard/FixedViewportTrendChartView.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFontMetricsF>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "app/dashboard/FixedViewportTrendRenderer.hpp"
#include "app/dashboard/TrendAxes.hpp"
#include "app/dashboard/TrendPainting.hpp"
#include "app/dashboard/TrendSnapshotBuilder.hpp"
#include "tests/app/BuildPaths.hpp"
#include "tests/app/QtTestApplication.hpp"
#include "tests/app/dashboard/DriverAllocations.hpp"

namespace ordax {
namespace {

Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

// Points run from reference - 301 to reference - 1, one a second, with x going from 0 to 1 over
// those 300 s and y swinging between 0.2 and 0.8. The ticks use the same scale: (-241 + 301) / 300
// = 0.2 and (-61 + 301) / 300 = 0.8. Another windowSeconds changes the domain alone, not the
// points.
FixedViewportTrendSnapshot fiveMinuteSnapshot(double reference, double windowSeconds = 300) {
    FixedViewportTrendSnapshot snapshot;
    snapshot.viewportDomain =
        FixedViewportTrendViewportDomain::make(at(reference), windowSeconds, 1, 1);
    snapshot.liveRevealDurationSeconds = 1.0;
    FixedViewportTrendSeriesSnapshot line;
    line.color = TrendPalette::orange;
    std::vector<TrendPlotPoint> points;
    for (int i = 0; i <= 300; ++i) {
        const double t = reference - 301 + i;
        points.push_back({static_cast<float>((t - (reference - 301)) / 300),
                          static_cast<float>(0.5 + 0.3 * std::sin(t / 10))});
    }
    line.segments = {points};
    snapshot.series = {line};
    snapshot.xAxisTicks = {{at(reference - 241), "a", 0.2}, {at(reference - 61), "b", 0.8}};
    return snapshot;
}

// Members are public because the ForcedDraw changes further down are plain functions that take the
// fixture and reach into its view and helpers.
class FixedViewportTrendChartViewTest : public ::testing::Test {
  public:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no body meets the null view.
        if (!test::hasRealDisplay()) {
            GTEST_SKIP() << "the chart needs a display";
        }
        host.resize(600, 185);
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new FixedViewportTrendChartView(&host);
        layout->addWidget(view);
        // The lambdas read the fields at each call, so changing wall or media is enough to move
        // the chart's time. They are set before the host is shown, so that drawing it does not
        // depend on real time.
        view->setClocks([this] { return wall; }, [this] { return media; });
        {
            test::DriverAllocationsIgnored drawing;
            host.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 60'000));
        }
    }

    // Moves both clocks together. A test that adds to media alone lets the pacing go on while the
    // data stands still.
    void advance(double seconds) {
        wall += Seconds(seconds);
        media += seconds;
    }

    void setContent(double reference) {
        view->setContent(fiveMinuteSnapshot(reference), at(reference), plot, {});
    }

    QWidget host;
    FixedViewportTrendChartView* view = nullptr;
    // The two clocks start from unrelated values, so a mix-up between them would give a shift that
    // is far off.
    Date wall = at(50'000);
    double media = 100;
    const ViewRect plot{38, 6, 560, 157};
};

TEST_F(FixedViewportTrendChartViewTest, TheSeriesScrollsAPlotWidthEveryWindowLength) {
    setContent(1000);
    EXPECT_TRUE(view->displayLinkRunning());
    view->tick();
    const double before = view->shiftPixels();
    test::DriverAllocationsIgnored drawing;
    const QString folder = test::screenshotFolder();
    QDir().mkpath(folder);
    view->grabFramebuffer().save(folder + QStringLiteral("/trend-scroll-0s.png"));
    advance(1);
    view->tick();
    view->grabFramebuffer().save(folder + QStringLiteral("/trend-scroll-1s.png"));
    // One second of a 300 s window across 560 points is 560 / 300 = 1.867 points. At a device
    // scale of 1 this is drawn as 2 points; at a scale of 2 it is 3.73 device pixels, drawn as 4.
    EXPECT_NEAR(view->shiftPixels() - before, plot.width / 300, 1e-6);
    ASSERT_NE(view->renderer(), nullptr) << view->rendererError();
    // Drawn on whole device pixels, lines and labels alike.
    const double scale = view->devicePixelRatioF();
    EXPECT_EQ(view->renderer()->shiftPixels, std::round(view->shiftPixels() * scale) / scale);
    EXPECT_EQ(view->drawnShiftPixels(), view->renderer()->shiftPixels);
}

TEST_F(FixedViewportTrendChartViewTest, TheLinkStopsAtTheTargetAndWhenHiddenAndRestartsOnUpdate) {
    setContent(1000);
    ASSERT_TRUE(view->displayLinkRunning());
    advance(5);  // past the newest sample plus the lag
    view->tick();
    EXPECT_FALSE(view->displayLinkRunning());
    // Five seconds have passed, but the shift stops at one second's worth, 1.867 points and not
    // 9.33, because the content has nothing newer to scroll in.
    EXPECT_NEAR(view->shiftPixels(), plot.width / 300, 1e-6);

    setContent(1000.25);
    EXPECT_TRUE(view->displayLinkRunning());

    host.hide();
    EXPECT_FALSE(view->displayLinkRunning());
    // A hidden chart costs nothing: once a tick asked for before hiding has
    // run, nothing is left to tick it. Its ticks come from the link's timer,
    // stopped, and from ticks queued in the event loop, none of them waiting.
    QCoreApplication::processEvents();
    const int ticks = view->tickCount();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->displayLinkRunning());
    EXPECT_EQ(view->tickCount(), ticks);
    // Neither a tick called by hand nor new content may restart the link while the host is hidden.
    view->tick();
    EXPECT_FALSE(view->displayLinkRunning());
    setContent(1000.5);
    EXPECT_FALSE(view->displayLinkRunning());
}

// Between snapshots the five-minute chart moves about two points a second:
// the link sleeps until the data reaches the next pixel instead of waking
// sixty times a second to find nothing new. A new snapshot or a label fading
// out wants the next refresh.
TEST_F(FixedViewportTrendChartViewTest, TheLinkSleepsUntilTheNextChangeUnlessALabelFades) {
    // For an interval of a sixtieth of a second this is ceil(16.67) + 1 = 18 ms.
    const int refresh =
        static_cast<int>(std::ceil(1000 * TrendFramePacer::minimumTickIntervalSeconds)) + 1;
    setContent(1000);
    EXPECT_EQ(view->displayLinkSleepMilliseconds(), refresh) << "a new snapshot shows at once";
    view->tick();
    ASSERT_TRUE(view->displayLinkRunning());
    const double pointsPerSecond = plot.width / 300;
    // Positions round to the nearest device pixel, so from a shift of 0 the picture changes after
    // half a pixel. At scale 1 that takes 0.5 / 1.867 = 0.268 s, a sleep of about 268 ms against a
    // refresh of 18.
    const double untilNextPixel =
        0.5 / (pointsPerSecond * view->devicePixelRatioF());  // from a shift of 0
    EXPECT_NEAR(view->displayLinkSleepMilliseconds(), 1000 * untilNextPixel, 2);
    EXPECT_GT(view->displayLinkSleepMilliseconds(), 10 * refresh);

    // A label left of the plot's edge starts fading at the next layout.
    view->setContent(fiveMinuteSnapshot(1000), at(1000), plot, {{at(705), "edge", 40, 40}});
    // The fade begins in this tick's layout. While it lasts, the link must wake at each refresh
    // although the data has not reached another pixel.
    advance(0.01);
    view->tick();
    ASSERT_EQ(view->labels().states().size(), 1U);
    ASSERT_TRUE(view->labels().isFading(media));
    EXPECT_EQ(view->displayLinkSleepMilliseconds(), refresh);
    advance(0.1);  // the fade is over
    view->tick();
    EXPECT_FALSE(view->labels().isFading(media));
    EXPECT_GT(view->displayLinkSleepMilliseconds(), 5 * refresh);
}

TEST_F(FixedViewportTrendChartViewTest, AZeroSizedChartDoesNotRunItsLink) {
    setContent(1000);
    ASSERT_TRUE(view->displayLinkRunning());
    view->setFixedSize(0, 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->displayLinkRunning());
}

TEST_F(FixedViewportTrendChartViewTest, TicksArePacedToOneEverySixtiethOfASecond) {
    setContent(1000);
    QCoreApplication::processEvents();  // the forced first tick
    const int ticks = view->tickCount();
    // Only the pacing clock moves. 20 ms after the last tick is more than 16.7 ms, so this tick is
    // let through, while the next comes just 5 ms later. A forced tick ignores the interval.
    media += 0.02;
    view->queueTick(false);
    media += 0.005;  // within 1/60 s of the last: dropped
    view->queueTick(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->tickCount(), ticks + 1);
    view->queueTick(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->tickCount(), ticks + 2);
}

TEST_F(FixedViewportTrendChartViewTest, AWindowSwitchStartsTheLabelsAfresh) {
    setContent(1000);
    view->setContent(fiveMinuteSnapshot(1000), at(1000), plot, {{at(900), "x", 300, 300}});
    EXPECT_EQ(view->labels().states().size(), 1U);
    // A snapshot with another window length counts as a switch: the old label goes at once instead
    // of fading out, and the upper bound is the reference of the new content, although half a
    // second has passed.
    FixedViewportTrendSnapshot oneMinute = fiveMinuteSnapshot(1000);
    oneMinute.viewportDomain = FixedViewportTrendViewportDomain::make(at(1000), 60, 1, 1);
    advance(0.5);
    view->tick();
    view->setContent(oneMinute, at(1000), plot, {});
    EXPECT_TRUE(view->labels().states().empty());
    EXPECT_EQ(view->pacer().continuousDisplayUpperBound(), at(1000));
}

// Ticks at the display's pace over most of a second: how many of them asked
// for a frame.
int drawsOverTicks(FixedViewportTrendChartView& view, int ticks,
                   const std::function<void()>& step) {
    // step runs before each tick, so the first tick already sees its effect. Requests are counted
    // and not painted frames, so no events have to be processed in between.
    const int before = view.drawRequestCount();
    for (int i = 0; i < ticks; ++i) {
        step();
        view.tick();
    }
    return view.drawRequestCount() - before;
}

struct ScrollCase {
    const char* name;
    double windowSeconds;
};

class FixedViewportTrendChartViewFrames : public FixedViewportTrendChartViewTest,
                                          public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(FixedViewportTrendChartViewFrames, ATickDrawsOnlyWhenTheDataReachesAnotherPixel) {
    // Time labels between pixels of their own scroll with the data and step
    // with it.
    view->setContent(fiveMinuteSnapshot(1000, GetParam().windowSeconds), at(1000), plot,
                     {{at(985), "a", 200.3, 200.3}, {at(995), "b", 400.7, 400.7}});
    view->tick();
    ASSERT_EQ(view->labels().sprites().size(), 2U);
    const double scale = view->devicePixelRatioF();
    // Worked at scale 1 from a shift of 0: in 0.9 s the one-minute window moves 0.9 * 560 / 60 =
    // 8.4 points and crosses 8 pixels, while the five-minute window moves 1.68 points and crosses
    // 2. So the 54 ticks ask for 8 frames or for 2.
    const long long startPixel = std::llround(view->shiftPixels() * scale);

    // 54 ticks at 1/60 s: the live edge moves 0.9 s, short of its lag.
    const int moving = drawsOverTicks(*view, 54, [this] { advance(1.0 / 60); });
    const long long pixelsCrossed = std::llround(view->shiftPixels() * scale) - startPixel;
    ASSERT_GT(pixelsCrossed, 0);
    EXPECT_EQ(moving, pixelsCrossed) << "one frame for each device pixel the data moved";
    EXPECT_TRUE(view->displayLinkRunning());

    // The paced clock runs on, the wall clock does not: nothing moves.
    const int still = drawsOverTicks(*view, 30, [this] { media += 1.0 / 60; });
    EXPECT_EQ(still, 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, FixedViewportTrendChartViewFrames,
                         ::testing::Values(ScrollCase{"OneMinute", 60},
                                           ScrollCase{"FiveMinutes", 300}),
                         [](const ::testing::TestParamInfo<ScrollCase>& info) {
                             return std::string(info.param.name);
                         });

// The chart stands still while no sample comes and jumps to the newest one when they come
// again: after the jump the axis shows the new window's times only, none over another.
TEST_F(FixedViewportTrendChartViewTest, AfterAGapInTheSamplesTheAxisShowsOnlyTheNewWindow) {
    std::vector<TelemetrySample> samples;
    const GPUClockWindowAnalysis gpu;
    const CPUClockWindowAnalysis cpu;
    const QFontMetricsF metrics(trendAxisFont());
    const auto textWidth = [&metrics](const std::string& text) {
        return metrics.horizontalAdvance(QString::fromStdString(text));
    };
    FixedViewportTrendSnapshot snapshot;
    // Each new sample rebuilds the whole snapshot from the history so far and hands it over with
    // the wall clock as its reference. Without a call the chart keeps the last snapshot, which is
    // how the gap arises.
    const auto sampleNow = [&] {
        TelemetrySample sample;
        sample.timestamp = wall;
        sample.cpuTempC = 50 + 10 * std::sin(referenceSeconds(wall) / 7);
        sample.gpuTempC = 45;
        sample.totalPowerW = 12;
        samples.push_back(sample);
        snapshot = TrendSnapshotBuilder::fixedViewportTrendSnapshot({
            .samples = samples,
            .previewPoints = {},
            .throttleHistory = {},
            .referenceUpperBound = wall,
            .totalPowerScaleMaxW = 40,
            .gpuClockAnalysis = gpu,
            .cpuClockAnalysis = cpu,
            .settings = {TrendWindowMode::oneMinute, {}, ControlMode::systemAuto},
        });
        view->setContent(
            snapshot, wall, plot,
            fixedViewportTrendReferenceXAxisLabels(snapshot.xAxisTicks, plot, textWidth));
    };
    // A minute and a half of samples, 45 s without any, then 5 s of samples.
    for (const auto& [seconds, sampling] :
         {std::pair{90.0, true}, std::pair{45.0, false}, std::pair{5.0, true}}) {
        // Fifteen frames of 1/60 s fill the 0.25 s step, so samples come four times a second: 360
        // before the gap, none in its 180 steps, then 20 more.
        for (double t = 0; t < seconds; t += 0.25) {
            if (sampling) {
                sampleNow();
            }
            for (int frame = 0; frame < 15; ++frame) {
                advance(1.0 / 60);
                view->tick();
            }
        }
    }
    {
        test::DriverAllocationsIgnored drawing;
        const QString folder = test::screenshotFolder();
        QDir().mkpath(folder);
        view->grabFramebuffer().save(folder + QStringLiteral("/trend-axis-after-a-gap.png"));
    }
    const std::vector<FixedViewportTrendLabelSprite>& sprites = view->labels().sprites();
    EXPECT_GE(sprites.size(), 3U);
    for (std::size_t i = 0; i < sprites.size(); ++i) {
        EXPECT_TRUE(std::any_of(snapshot.xAxisTicks.begin(), snapshot.xAxisTicks.end(),
                                [&](const auto& tick) { return tick.text == sprites[i].text; }))
            << sprites[i].text << " is not a time of the window";
        // Comparing neighbours is enough: if each label ends before the next begins, they stand in
        // order from left to right and no two overlap. Touching edges are allowed.
        if (i > 0) {
            EXPECT_LE(sprites[i - 1].frame.maxX(), sprites[i].frame.minX())
                << sprites[i - 1].text << " over " << sprites[i].text;
        }
    }
}

struct ForcedDraw {
    const char* name;
    std::function<void(FixedViewportTrendChartViewTest&)> change;
};

class FixedViewportTrendChartViewForcedDraws : public FixedViewportTrendChartViewTest,
                                               public ::testing::WithParamInterface<ForcedDraw> {};

TEST_P(FixedViewportTrendChartViewForcedDraws, ANewPictureDrawsAtTheNextTickWithoutMovement) {
    setContent(1000);
    view->tick();
    // With the clocks still, ticks alone must not draw; otherwise the one draw counted below could
    // not be put down to the change.
    ASSERT_EQ(drawsOverTicks(*view, 3, [] {}), 0);
    const int before = view->drawRequestCount();
    GetParam().change(*this);
    // A change may bring its own tick with it; one draw either way.
    QCoreApplication::processEvents();
    view->tick();
    EXPECT_EQ(view->drawRequestCount(), before + 1);
    EXPECT_EQ(drawsOverTicks(*view, 3, [] {}), 0) << "and only once";
}

// No clock moves in these changes. The first one shows that setting content counts as a new
// picture even when the content is the same as before.
INSTANTIATE_TEST_SUITE_P(
    Changes, FixedViewportTrendChartViewForcedDraws,
    ::testing::Values(ForcedDraw{"SameSnapshotAgain",
                                 [](FixedViewportTrendChartViewTest& test) {
                                     test.setContent(1000);
                                 }},
                      ForcedDraw{"Size",
                                 [](FixedViewportTrendChartViewTest& test) {
                                     test.view->setFixedSize(test.view->width() - 20,
                                                             test.view->height());
                                 }},
                      ForcedDraw{"Appearance",
                                 [](FixedViewportTrendChartViewTest& test) {
                                     QPalette palette = test.view->palette();
                                     palette.setColor(QPalette::Window, Qt::darkGray);
                                     test.view->setPalette(palette);
                                 }}),
    [](const ::testing::TestParamInfo<ForcedDraw>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ordax
