/*
 * Measures what the trend chart costs the CPU, split into taking in a new snapshot and issuing one
 * frame. A fixture brings up an OpenGL 3.3 core context on an offscreen surface, creates the
 * renderer in it and leaves a 640 by 185 framebuffer bound as the drawing target. Both benchmarks
 * feed the renderer the same synthetic snapshot: one hands it over on each pass, the other once
 * before its loop, so that only the drawing repeats.
 */
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <cmath>
#include <memory>

#include "app/dashboard/FixedViewportTrendRenderer.hpp"

// Needs a display with OpenGL 3.3 (xvfb-run gives Mesa's llvmpipe).

namespace {

using namespace ordax;

// QGuiApplication keeps using argc and argv after its constructor returns, so they are static like
// the application itself. The first call creates it and later SetUp runs get the same one.
QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "OrdaxBench_AppTrendFrame";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return app;
}

// Four series of 1,200 points across the plot, with ticks and two bands.
FixedViewportTrendSnapshot fourSeries() {
    FixedViewportTrendSnapshot snapshot;
    snapshot.viewportDomain =
        FixedViewportTrendViewportDomain::make(dateFromReferenceSeconds(1000), 300, 1, 1);
    for (int minute = 0; minute < 5; ++minute) {
        snapshot.xAxisTicks.push_back({{}, "00:00", 0.2 * minute + 0.1});
    }
    snapshot.throttleBands = {{0.2F, 0.3F, TrendPalette::red.withAlpha(0.12F)},
                              {0.6F, 0.65F, TrendPalette::red.withAlpha(0.12F)}};
    const TrendColor colors[] = {TrendPalette::red, TrendPalette::green, TrendPalette::purple,
                                 TrendPalette::blue};
    for (int s = 0; s < 4; ++s) {
        FixedViewportTrendSeriesSnapshot series;
        series.color = colors[s];
        std::vector<TrendPlotPoint> points;
        for (int i = 0; i < 1200; ++i) {
            // Dividing by the last index, 1199, puts the first point at 0 and the last at exactly
            // 1. The heights stay between 0.2 and 0.8, and adding s shifts each curve by one
            // radian, so the four do not coincide.
            const float x = static_cast<float>(i) / 1199.0F;
            points.push_back({x, 0.5F + 0.3F * std::sin(static_cast<float>(i) * 0.05F + s)});
        }
        series.segments = {points};
        snapshot.series.push_back(series);
    }
    return snapshot;
}

class TrendFrame : public benchmark::Fixture {
  public:
    void SetUp(benchmark::State& state) override {
        application();
        QSurfaceFormat format;
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        surface_ = std::make_unique<QOffscreenSurface>();
        surface_->setFormat(format);
        surface_->create();
        context_ = std::make_unique<QOpenGLContext>();
        context_->setFormat(format);
        if (!context_->create() || !context_->makeCurrent(surface_.get())) {
            state.SkipWithError("no OpenGL context (run under xvfb-run)");
            return;
        }
        // The renderer's programs are built in the current context, so this has to follow
        // makeCurrent.
        renderer_ = FixedViewportTrendRenderer::create();
        if (!renderer_) {
            state.SkipWithError("the chart programs do not build");
            return;
        }
        framebuffer_ = std::make_unique<QOpenGLFramebufferObject>(640, 185);
        framebuffer_->bind();
    }

    void TearDown(benchmark::State&) override {
        // OpenGL objects can only be released properly while their context is current, so the
        // renderer and the framebuffer go first, then the context, and last the surface it was
        // current on.
        renderer_.reset();
        framebuffer_.reset();
        if (context_) {
            context_->doneCurrent();
        }
        context_.reset();
        surface_.reset();
    }

  protected:
    std::unique_ptr<QOffscreenSurface> surface_;
    std::unique_ptr<QOpenGLContext> context_;
    std::unique_ptr<QOpenGLFramebufferObject> framebuffer_;
    std::unique_ptr<FixedViewportTrendRenderer> renderer_;
};

// Geometry for a new snapshot: runs a few times a second, never per frame.
BENCHMARK_DEFINE_F(TrendFrame, SnapshotUpdate)(benchmark::State& state) {
    // Built ahead of the loop, so that generating 4,800 points is not timed.
    const FixedViewportTrendSnapshot snapshot = fourSeries();
    for (auto _ : state) {
        renderer_->update(snapshot, {40, 6, 590, 157});
    }
}
BENCHMARK_REGISTER_F(TrendFrame, SnapshotUpdate)->Unit(benchmark::kMicrosecond);

// One frame: the CPU cost of issuing it; the rasterising waits outside the timing.
BENCHMARK_DEFINE_F(TrendFrame, DrawFrame)(benchmark::State& state) {
    renderer_->update(fourSeries(), {40, 6, 590, 157});
    QOpenGLFunctions* gl = context_->functions();
    double shift = 0;
    for (auto _ : state) {
        // The shift runs 0, -0.5, -1 and so on, so successive frames differ by half a unit while
        // the geometry stays as uploaded before the loop.
        renderer_->shiftPixels = shift;
        shift -= 0.5;
        renderer_->draw(640, 185, 1);
        state.PauseTiming();
        // Without this wait, commands of earlier frames could queue up and a later draw call would
        // be charged for the driver catching up.
        gl->glFinish();
        state.ResumeTiming();
    }
}
BENCHMARK_REGISTER_F(TrendFrame, DrawFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
