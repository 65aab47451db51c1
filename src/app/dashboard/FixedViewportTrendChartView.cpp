#include "app/dashboard/FixedViewportTrendChartView.hpp"

#include <QFontMetricsF>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <cmath>

#include "app/dashboard/FixedViewportTrendRenderer.hpp"
#include "app/dashboard/TrendPainting.hpp"

namespace ordax {

namespace {

// Time labels are centred on a line 14 points below the plot.
constexpr double kTimeLabelOffset = 14;

}  // namespace

FixedViewportTrendChartView::FixedViewportTrendChartView(QWidget* parent) : QOpenGLWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setAlphaBufferSize(8);
    setFormat(format);
    connect(this, &QOpenGLWidget::frameSwapped, this, [this] {
        if (renderer_) {
            renderer_->frameCompleted();
        }
        // A paint that found a frame in flight drew nothing: catch up now.
        if (redrawPending_) {
            redrawPending_ = false;
            update();
        }
    });
}

FixedViewportTrendChartView::~FixedViewportTrendChartView() {
    // The base class destroys the context after this object is gone: free the
    // GL objects now, while the context can still be made current.
    if (QOpenGLContext* glContext = context(); glContext != nullptr) {
        disconnect(glContext, nullptr, this, nullptr);
        makeCurrent();
        releaseRenderer();
        doneCurrent();
    }
    releaseRenderer();
}

std::vector<FixedViewportTrendLabelSprite> FixedViewportTrendChartView::labelSprites() const {
    std::vector<FixedViewportTrendLabelSprite> sprites;
    const QFontMetricsF metrics(trendAxisFont());
    const double centreY = plotFrame_.y + plotFrame_.height + kTimeLabelOffset;
    for (const FixedViewportTrendReferenceLabel& label : xLabels_) {
        const double width =
            std::ceil(metrics.horizontalAdvance(QString::fromStdString(label.text)));
        const double height = std::ceil(metrics.height());
        sprites.push_back(
            {label.text, {label.x - width / 2, centreY - height / 2, width, height}, 1.0F});
    }
    return sprites;
}

void FixedViewportTrendChartView::setContent(
    const FixedViewportTrendSnapshot& snapshot, std::optional<Date> latestSampleTimestamp,
    const ViewRect& plotFrame, std::vector<FixedViewportTrendReferenceLabel> xLabels) {
    snapshot_ = snapshot;
    latestSampleTimestamp_ = latestSampleTimestamp;
    plotFrame_ = plotFrame;
    xLabels_ = std::move(xLabels);
    if (renderer_) {
        makeCurrent();
        pushContent();
        doneCurrent();
    }
    update();
}

void FixedViewportTrendChartView::pushContent() {
    if (!renderer_ || !snapshot_) {
        return;
    }
    renderer_->update(*snapshot_, plotFrame_);
    renderer_->updateXAxisLabelSprites(labelSprites(), std::nullopt, devicePixelRatioF());
}

void FixedViewportTrendChartView::initializeGL() {
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
            &FixedViewportTrendChartView::releaseRenderer, Qt::DirectConnection);
    rendererError_.clear();
    renderer_ = FixedViewportTrendRenderer::create(&rendererError_);
    pushContent();
}

void FixedViewportTrendChartView::paintGL() {
    if (renderer_ && renderer_->frameInFlight()) {
        redrawPending_ = true;
        return;
    }
    QOpenGLFunctions* gl = context()->functions();
    gl->glClearColor(0, 0, 0, 0);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    if (renderer_) {
        renderer_->draw(width(), height(), devicePixelRatioF());
    }
}

void FixedViewportTrendChartView::releaseRenderer() {
    renderer_.reset();
}

}  // namespace ordax
