#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/ScrollingXAxisLabels.hpp"
#include "app/dashboard/TrendAxes.hpp"
#include "app/dashboard/TrendFrameGate.hpp"
#include "app/dashboard/TrendFramePacer.hpp"

namespace ordax {

class FixedViewportTrendRenderer;
class TrendChartSurface;

// Hosts the trend chart on the graphics processor. It takes each snapshot with
// the plot frame and the time labels, and drives every frame itself: a timer
// stands in for the display link and asks for at most one tick per 1/60 s;
// each tick moves the live edge at wall-clock speed, scrolls the labels and
// draws unless the frame would land on the very pixels already shown. The
// surface swaps each frame within its paint, so one frame at most is in flight. The timer runs only
// while the chart is on screen and the live edge has somewhere to go, so a hidden chart costs
// nothing. The drawing happens on an OpenGL window that fills the view; where no OpenGL context can
// be made there is none, and the view shows no chart while everything else runs on. GL objects live
// from the surface's first context until the context goes. The window covers whatever the host
// would lay over the chart, so labels that belong over it are handed in and drawn with it.
class FixedViewportTrendChartView final : public QWidget {
    Q_OBJECT

  public:
    explicit FixedViewportTrendChartView(QWidget* parent = nullptr);
    ~FixedViewportTrendChartView() override;

    void setContent(const FixedViewportTrendSnapshot& snapshot,
                    std::optional<Date> latestSampleTimestamp, const ViewRect& plotFrame,
                    std::vector<FixedViewportTrendReferenceLabel> xLabels);
    // Labels that stay put over the chart, centred on their points, in the
    // palette's placeholder colour and the axis font.
    void setFixedLabels(const std::vector<TrendAxisLabel>& labels);

    // Wall-clock dates for the data and the monotonic media time in seconds
    // for pacing and fades; tests hand in their own.
    void setClocks(std::function<Date()> wallNow, std::function<double()> mediaNow);

    // Asks for a tick; a forced request ignores the 1/60 s spacing. Answers
    // whether one was queued.
    bool queueTick(bool force);
    // One paced frame.
    void tick();

    const std::optional<FixedViewportTrendSnapshot>& snapshot() const { return snapshot_; }
    const ViewRect& plotFrame() const { return plotFrame_; }
    const std::vector<FixedViewportTrendReferenceLabel>& xLabels() const { return xLabels_; }
    // Absent until the context exists, and when the programs could not be built.
    FixedViewportTrendRenderer* renderer() const { return renderer_.get(); }
    // Why there is no renderer, once the context was tried.
    const std::string& rendererError() const { return rendererError_; }
    // Absent where no OpenGL context can be made.
    TrendChartSurface* surface() const { return surface_; }
    // The picture the chart shows now, drawn apart from the window; empty
    // without a surface or before its context.
    QImage grabFramebuffer();
    const ScrollingXAxisLabels& labels() const { return labels_; }
    TrendFramePacer& pacer() { return pacer_; }
    bool displayLinkRunning() const { return linkRunning_; }
    // How long the running display link sleeps from its last arming, in
    // milliseconds.
    int displayLinkSleepMilliseconds() const { return displayLink_.interval(); }
    double shiftPixels() const { return shiftPixels_; }
    // The shift the data and labels are drawn with: on whole device pixels.
    double drawnShiftPixels() const { return drawnShiftPixels_; }
    int tickCount() const { return tickCount_; }
    // Frames the ticks asked for: ticks that had something new to show.
    int drawRequestCount() const { return drawRequestCount_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void initializeRenderer();
    void paintChart();
    // Clears the bound framebuffer and brings the label textures up to date.
    void clearToBackground();
    void releaseRenderer();
    void pushGeometry();
    bool windowIsOnScreen() const;
    bool canDraw() const;
    void checkVisibility(Date now);
    bool shouldRunDisplayLink(Date now);
    // Runs or stops the link; a running link next wakes after `wakeIn`
    // seconds, at least a refresh.
    void steerDisplayLink(Date now, double wakeIn = TrendFramePacer::minimumTickIntervalSeconds);
    ScrollingLabelContext labelContext() const;
    // Data and labels move by whole device pixels together, so that a label
    // steps exactly when the lines do and a tick between steps shows nothing
    // new.
    double onDevicePixels(double points) const;
    void layoutLabels(double shift, Date display, bool throttled);

    std::optional<FixedViewportTrendSnapshot> snapshot_;
    std::optional<Date> latestSampleTimestamp_;
    ViewRect plotFrame_;
    std::vector<FixedViewportTrendReferenceLabel> xLabels_;
    TrendChartSurface* surface_ = nullptr;
    // Holds the surface among the widgets.
    QWidget* surfaceHost_ = nullptr;
    std::vector<TrendAxisLabel> fixedLabelSource_;
    std::vector<FixedViewportTrendLabelSprite> fixedLabels_;
    std::unique_ptr<FixedViewportTrendRenderer> renderer_;
    std::string rendererError_;
    TrendFramePacer pacer_;
    ScrollingXAxisLabels labels_;
    std::function<Date()> wallNow_;
    std::function<double()> mediaNow_;
    QTimer displayLink_;
    double shiftPixels_ = 0;
    double drawnShiftPixels_ = 0;
    bool linkRunning_ = false;
    bool wasWindowVisible_ = false;
    bool labelsDirty_ = false;
    int tickCount_ = 0;
    int drawRequestCount_ = 0;
    TrendFrameGate frameGate_;
};

}  // namespace ordax
