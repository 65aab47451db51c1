#include "app/dashboard/TrendChartSurface.hpp"

#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <utility>

namespace ordax {

namespace {

QSurfaceFormat chartFormat() {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setAlphaBufferSize(8);
    return format;
}

}  // namespace

TrendChartSurface::TrendChartSurface(QWidget* parent, std::function<void()> initialize,
                                     std::function<void()> paint)
    : QOpenGLWidget(parent), initialize_(std::move(initialize)), paint_(std::move(paint)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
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
