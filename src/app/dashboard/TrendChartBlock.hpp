#pragma once

#include <QLabel>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/TrendAxes.hpp"

namespace ordax {

class FixedViewportTrendChartView;

// The chart block of the trend card, 185 points high: the chart column with
// the drawn chart and the temperature axis over its left gutter, and the
// power axis column on the right. It divides its width again whenever it
// changes.
class TrendChartBlock final : public QWidget {
    Q_OBJECT

  public:
    // Shown in the chart's place where no OpenGL context can be made.
    static constexpr const char* unavailableText =
        "The trend chart needs OpenGL. Live values are on Advanced.";

    explicit TrendChartBlock(QWidget* parent = nullptr);

    void setContent(const FixedViewportTrendSnapshot& snapshot,
                    std::optional<Date> latestSampleTimestamp, double totalPowerScaleMaxW);

    const TrendChartBlockLayout& blockLayout() const { return layout_; }
    const std::vector<FixedViewportTrendReferenceLabel>& referenceLabels() const {
        return referenceLabels_;
    }
    const std::vector<TrendAxisLabel>& powerAxisLabels() const { return powerAxisLabels_; }
    const std::vector<TrendAxisLabel>& temperatureAxisLabels() const {
        return temperatureAxisLabels_;
    }
    FixedViewportTrendChartView* chartView() const { return chartView_; }
    // Present only where there is no chart.
    QLabel* unavailableNotice() const { return unavailableNotice_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void relayout();

    TrendTextWidth textWidth_;
    FixedViewportTrendSnapshot snapshot_;
    std::optional<Date> latestSampleTimestamp_;
    double totalPowerScaleMaxW_ = 1;
    TrendChartBlockLayout layout_;
    std::vector<FixedViewportTrendReferenceLabel> referenceLabels_;
    std::vector<TrendAxisLabel> temperatureAxisLabels_;
    std::vector<TrendAxisLabel> powerAxisLabels_;
    QWidget* chartColumn_ = nullptr;
    FixedViewportTrendChartView* chartView_ = nullptr;
    QLabel* unavailableNotice_ = nullptr;
};

}  // namespace ordax
