#include "app/dashboard/TrendChartSurface.hpp"

#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <utility>

namespace ordax {

namespace {

// No alpha channel: a child window is not blended with what lies under it,
// so the chart paints the card's own background instead.
QSurfaceFormat chartFormat() {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    return format;
}

}  // namespace

TrendChartSurface::TrendChartSurface(std::function<void()> initialize, std::function<void()> paint)
    : initialize_(std::move(initialize)), paint_(std::move(paint)) {
    // Clicks and hovers belong to the dashboard under the chart.
    setFlag(Qt::WindowTransparentForInput);
    setFormat(chartFormat());
}

bool TrendChartSurface::canMakeContext() {
    QOpenGLContext probe;
    probe.setFormat(chartFormat());
    return probe.create();
}

void TrendChartSurface::initializeGL() {
    initialize_();
}

void TrendChartSurface::paintGL() {
    paint_();
}

}  // namespace ordax
