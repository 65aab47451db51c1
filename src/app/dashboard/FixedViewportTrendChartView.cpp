#include "app/dashboard/FixedViewportTrendChartView.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QWindow>
#include <chrono>
#include <cmath>

#include "app/dashboard/FixedViewportTrendRenderer.hpp"
#include "app/dashboard/TrendChartSurface.hpp"
#include "app/dashboard/TrendGeometry.hpp"
#include "app/dashboard/TrendPainting.hpp"
#include "shared/Clock.hpp"

namespace ordax {

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole milliseconds, never early: a wake-up before the change is due would
// find nothing new to show.
int refreshMilliseconds(double seconds) {
    return static_cast<int>(std::ceil(seconds * 1000)) + 1;
}

TrendTextMeasure axisTextMeasure() {
    auto metrics = std::make_shared<QFontMetricsF>(trendAxisFont());
    return [metrics](const std::string& text) {
        return TrendTextSize{metrics->horizontalAdvance(QString::fromStdString(text)),
                             metrics->height()};
    };
}

}  // namespace

FixedViewportTrendChartView::FixedViewportTrendChartView(QWidget* parent)
    : QWidget(parent), labels_(axisTextMeasure()), wallNow_(dateNow), mediaNow_(steadySeconds) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The display link's stand-in. A refresh that would show the picture
    // already on screen is not worth waking for: while it runs, it sleeps
    // until the next one that shows something new.
    displayLink_.setSingleShot(true);
    displayLink_.setTimerType(Qt::PreciseTimer);
    connect(&displayLink_, &QTimer::timeout, this, [this] {
        // A tick already waiting re-arms the link when it runs.
        if (!queueTick(false) && !pacer_.tickQueued() && linkRunning_) {
            displayLink_.start(refreshMilliseconds(TrendFramePacer::minimumTickIntervalSeconds));
        }
    });
    if (!TrendChartSurface::canMakeContext()) {
        rendererError_ = "no OpenGL context can be made";
        return;
    }
    surface_ = new TrendChartSurface([this] { initializeRenderer(); }, [this] { paintChart(); });
    surfaceHost_ = QWidget::createWindowContainer(surface_, this);
    surfaceHost_->setAttribute(Qt::WA_TransparentForMouseEvents);
    surfaceHost_->setGeometry(rect());
}

FixedViewportTrendChartView::~FixedViewportTrendChartView() {
    displayLink_.stop();
    // The surface, a child, goes with its context after this object is gone:
    // free the GL objects now, while the context can still be made current.
    if (QOpenGLContext* glContext = surface_ ? surface_->context() : nullptr) {
        disconnect(glContext, nullptr, this, nullptr);
        surface_->makeCurrent();
        releaseRenderer();
        surface_->doneCurrent();
    }
    releaseRenderer();
}

QImage FixedViewportTrendChartView::grabFramebuffer() {
    if (surface_ == nullptr || !surface_->isValid() || width() <= 0 || height() <= 0) {
        return {};
    }
    surface_->makeCurrent();
    const double scale = devicePixelRatioF();
    // The window's own buffer holds nothing once it has been shown: the frame
    // is drawn again into one of its own.
    QOpenGLFramebufferObject target(QSize(static_cast<int>(std::lround(width() * scale)),
                                          static_cast<int>(std::lround(height() * scale))));
    QImage image;
    if (target.bind()) {
        clearToBackground();
        if (renderer_) {
            renderer_->draw(width(), height(), scale);
        }
        image = target.toImage();
        target.release();
        image.setDevicePixelRatio(scale);
    }
    surface_->doneCurrent();
    return image;
}

void FixedViewportTrendChartView::setFixedLabels(const std::vector<TrendAxisLabel>& labels) {
    if (labels == fixedLabelSource_) {
        return;
    }
    fixedLabelSource_ = labels;
    const QFontMetricsF metrics(trendAxisFont());
    std::vector<FixedViewportTrendLabelSprite> sprites;
    sprites.reserve(labels.size());
    for (const TrendAxisLabel& label : labels) {
        const double width = metrics.horizontalAdvance(QString::fromStdString(label.text));
        const double height = metrics.height();
        sprites.push_back({label.text,
                           {label.centerX - width / 2, label.centerY - height / 2, width, height},
                           1});
    }
    fixedLabels_ = std::move(sprites);
    labelsDirty_ = true;
    frameGate_.invalidate();
}

void FixedViewportTrendChartView::clearToBackground() {
    // The window is opaque: it paints the background of the card under it.
    const QColor background = palette().color(QPalette::Base);
    QOpenGLFunctions* gl = QOpenGLContext::currentContext()->functions();
    gl->glClearColor(static_cast<float>(background.redF()), static_cast<float>(background.greenF()),
                     static_cast<float>(background.blueF()), 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    if (renderer_ && labelsDirty_) {
        // Label textures are made here, where the context is current.
        renderer_->setFixedLabels(fixedLabels_,
                                  trendMetalColor(palette().color(QPalette::PlaceholderText)));
        renderer_->updateXAxisLabelSprites(labels_.sprites(), labels_.liveSprite(),
                                           devicePixelRatioF());
        labelsDirty_ = false;
    }
}

void FixedViewportTrendChartView::setClocks(std::function<Date()> wallNow,
                                            std::function<double()> mediaNow) {
    wallNow_ = std::move(wallNow);
    mediaNow_ = std::move(mediaNow);
}

void FixedViewportTrendChartView::setContent(
    const FixedViewportTrendSnapshot& snapshot, std::optional<Date> latestSampleTimestamp,
    const ViewRect& plotFrame, std::vector<FixedViewportTrendReferenceLabel> xLabels) {
    const Date now = wallNow_();
    const bool linkWasRunning = linkRunning_;
    if (pacer_.update(snapshot, latestSampleTimestamp, plotFrame.width, now)) {
        labels_.reset();
    }
    frameGate_.invalidate();
    snapshot_ = snapshot;
    latestSampleTimestamp_ = latestSampleTimestamp;
    plotFrame_ = plotFrame;
    xLabels_ = std::move(xLabels);
    checkVisibility(now);
    if (renderer_) {
        surface_->makeCurrent();
        pushGeometry();
        surface_->doneCurrent();
    }
    const Date display = pacer_.currentDisplayUpperBound(now, true);
    labels_.sync(xLabels_);
    const double shift = onDevicePixels(pacer_.currentShiftPixels(display, now));
    layoutLabels(shift, display, false);
    // A running link brings its own tick, at the next refresh.
    steerDisplayLink(wallNow_());
    if (!linkWasRunning && shouldRunDisplayLink(now)) {
        queueTick(true);
    }
}

double FixedViewportTrendChartView::onDevicePixels(double points) const {
    const double scale = devicePixelRatioF();
    return std::round(points * scale) / scale;
}

void FixedViewportTrendChartView::layoutLabels(double shift, Date display, bool throttled) {
    const double t = mediaNow_();
    if (throttled) {
        if (!labels_.updateIfNeeded(shift, display, false, t, labelContext())) {
            return;
        }
    } else {
        labels_.update(shift, display, t, labelContext());
        labels_.recordLayout(t, shift);
    }
    labelsDirty_ = true;
}

ScrollingLabelContext FixedViewportTrendChartView::labelContext() const {
    return {snapshot_ ? &*snapshot_ : nullptr, plotFrame_,
            TrendViewport::visibleContentPlotFrame(snapshot_ ? &snapshot_->viewportDomain : nullptr,
                                                   plotFrame_),
            static_cast<double>(width())};
}

void FixedViewportTrendChartView::pushGeometry() {
    if (renderer_ && snapshot_) {
        renderer_->update(*snapshot_, plotFrame_);
    }
}

bool FixedViewportTrendChartView::queueTick(bool force) {
    if (!pacer_.requestTick(mediaNow_(), force, window() != nullptr && windowIsOnScreen())) {
        return false;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            pacer_.tickStarted();
            tick();
        },
        Qt::QueuedConnection);
    return true;
}

bool FixedViewportTrendChartView::windowIsOnScreen() const {
    const QWidget* top = window();
    return top != nullptr && top->isVisible() && !top->isMinimized();
}

bool FixedViewportTrendChartView::canDraw() const {
    return windowIsOnScreen() && isVisible() && parentWidget() != nullptr && width() > 0 &&
           height() > 0;
}

void FixedViewportTrendChartView::checkVisibility(Date now) {
    const bool onScreen = windowIsOnScreen();
    if (onScreen && !wasWindowVisible_) {
        // Back on screen: labels and live edge start afresh at the reference.
        labels_.reset();
        pacer_.restartClock(now);
        labelsDirty_ = true;
        frameGate_.invalidate();
    }
    wasWindowVisible_ = onScreen;
}

bool FixedViewportTrendChartView::shouldRunDisplayLink(Date now) {
    return snapshot_ && canDraw() && pacer_.liveEdgeIsMoving(now);
}

void FixedViewportTrendChartView::steerDisplayLink(Date now, double wakeIn) {
    if (!shouldRunDisplayLink(now)) {
        linkRunning_ = false;
        displayLink_.stop();
        return;
    }
    linkRunning_ = true;
    displayLink_.start(
        refreshMilliseconds(std::max(wakeIn, TrendFramePacer::minimumTickIntervalSeconds)));
}

void FixedViewportTrendChartView::tick() {
    ++tickCount_;
    const Date now = wallNow_();
    checkVisibility(now);
    double wakeIn = TrendFramePacer::minimumTickIntervalSeconds;
    if (canDraw()) {
        const Date display = pacer_.currentDisplayUpperBound(now, true);
        shiftPixels_ = pacer_.currentShiftPixels(display, now);
        drawnShiftPixels_ = onDevicePixels(shiftPixels_);
        if (renderer_) {
            renderer_->shiftPixels = drawnShiftPixels_;
        }
        layoutLabels(drawnShiftPixels_, display, true);
        // The surface swaps each frame within its paint, so a request never
        // finds one in flight.
        if (frameGate_.admit(drawnShiftPixels_, labels_.sprites(), labels_.liveSprite(),
                             devicePixelRatioF())) {
            ++drawRequestCount_;
            if (surface_) {
                surface_->update();
            }
        }
        // A label part-way through its fade wants the next refresh; otherwise
        // nothing changes before the live edge moves the picture.
        wakeIn = labels_.isFading(mediaNow_())
                     ? TrendFramePacer::minimumTickIntervalSeconds
                     : pacer_.secondsUntilVisibleChange(display, devicePixelRatioF());
    }
    steerDisplayLink(now, wakeIn);
}

void FixedViewportTrendChartView::initializeRenderer() {
    connect(surface_->context(), &QOpenGLContext::aboutToBeDestroyed, this,
            &FixedViewportTrendChartView::releaseRenderer, Qt::DirectConnection);
    rendererError_.clear();
    renderer_ = FixedViewportTrendRenderer::create(&rendererError_);
    pushGeometry();
    labelsDirty_ = true;
}

void FixedViewportTrendChartView::paintChart() {
    // Whatever this paint leaves in the buffer is swapped onto the screen
    // right after it, so it always draws the whole frame.
    clearToBackground();
    if (!renderer_) {
        return;
    }
    renderer_->shiftPixels = drawnShiftPixels_;
    renderer_->draw(width(), height(), devicePixelRatioF());
}

void FixedViewportTrendChartView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (surfaceHost_ != nullptr) {
        surfaceHost_->setGeometry(rect());
    }
    frameGate_.invalidate();
    steerDisplayLink(wallNow_());
}

void FixedViewportTrendChartView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const Date now = wallNow_();
    checkVisibility(now);
    steerDisplayLink(now);
    queueTick(true);
}

void FixedViewportTrendChartView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    wasWindowVisible_ = windowIsOnScreen() && wasWindowVisible_;
    linkRunning_ = false;
    displayLink_.stop();
}

void FixedViewportTrendChartView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    switch (event->type()) {
        case QEvent::WindowStateChange: {
            const Date now = wallNow_();
            checkVisibility(now);
            steerDisplayLink(now);
            break;
        }
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
            // A new look shows even where nothing moved.
            labelsDirty_ = true;
            frameGate_.invalidate();
            queueTick(true);
            break;
        default:
            break;
    }
}

void FixedViewportTrendChartView::releaseRenderer() {
    renderer_.reset();
}

}  // namespace ordax
