#include "app/dashboard/FixedViewportTrendChartView.hpp"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

namespace ordax {

class FixedViewportTrendRenderer {};

FixedViewportTrendChartView::FixedViewportTrendChartView(QWidget* parent) : QOpenGLWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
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

void FixedViewportTrendChartView::setContent(
    const FixedViewportTrendSnapshot& snapshot, std::optional<Date> latestSampleTimestamp,
    const ViewRect& plotFrame, std::vector<FixedViewportTrendReferenceLabel> xLabels) {
    snapshot_ = snapshot;
    latestSampleTimestamp_ = latestSampleTimestamp;
    plotFrame_ = plotFrame;
    xLabels_ = std::move(xLabels);
    update();
}

void FixedViewportTrendChartView::initializeGL() {
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
            &FixedViewportTrendChartView::releaseRenderer, Qt::DirectConnection);
}

void FixedViewportTrendChartView::paintGL() {
    QOpenGLFunctions* gl = context()->functions();
    gl->glClearColor(0, 0, 0, 0);
    gl->glClear(GL_COLOR_BUFFER_BIT);
}

void FixedViewportTrendChartView::releaseRenderer() {
    renderer_.reset();
}

}  // namespace ordax
