#pragma once

#include <QOpenGLWidget>
#include <memory>
#include <optional>
#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/TrendLabelTextures.hpp"

namespace ordax {

class FixedViewportTrendRenderer;

// Hosts the trend chart on the graphics processor: receives each snapshot with
// the plot frame and the time labels and hands them to the renderer. GL
// objects live from initializeGL() until the context goes.
class FixedViewportTrendChartView final : public QOpenGLWidget {
    Q_OBJECT

  public:
    explicit FixedViewportTrendChartView(QWidget* parent = nullptr);
    ~FixedViewportTrendChartView() override;

    void setContent(const FixedViewportTrendSnapshot& snapshot,
                    std::optional<Date> latestSampleTimestamp, const ViewRect& plotFrame,
                    std::vector<FixedViewportTrendReferenceLabel> xLabels);

    const std::optional<FixedViewportTrendSnapshot>& snapshot() const { return snapshot_; }
    const ViewRect& plotFrame() const { return plotFrame_; }
    const std::vector<FixedViewportTrendReferenceLabel>& xLabels() const { return xLabels_; }
    // Absent until the context exists, and when the programs could not be built.
    FixedViewportTrendRenderer* renderer() const { return renderer_.get(); }
    // Why there is no renderer, once the context was tried.
    const std::string& rendererError() const { return rendererError_; }
    // The time labels as drawn: centred on their place under the plot.
    std::vector<FixedViewportTrendLabelSprite> labelSprites() const;

  protected:
    void initializeGL() override;
    void paintGL() override;

  private:
    void releaseRenderer();
    void pushContent();

    std::optional<FixedViewportTrendSnapshot> snapshot_;
    std::optional<Date> latestSampleTimestamp_;
    ViewRect plotFrame_;
    std::vector<FixedViewportTrendReferenceLabel> xLabels_;
    std::unique_ptr<FixedViewportTrendRenderer> renderer_;
    std::string rendererError_;
    bool redrawPending_ = false;
};

}  // namespace ordax
