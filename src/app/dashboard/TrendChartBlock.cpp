#include "app/dashboard/TrendChartBlock.hpp"

#include <QPainter>
#include <cmath>

#include "app/dashboard/FixedViewportTrendChartView.hpp"
#include "app/dashboard/TrendPainting.hpp"

namespace ordax {

namespace {

void drawAxisLabels(QPainter& painter, const std::vector<TrendAxisLabel>& labels, double offsetX,
                    const QColor& color, Qt::Alignment alignment, double columnWidth) {
    painter.setFont(trendAxisFont());
    painter.setPen(color);
    for (const TrendAxisLabel& label : labels) {
        const QString text = QString::fromStdString(label.text);
        if (alignment & Qt::AlignLeft) {
            // Stretched across the column, leading-aligned and inset by 6.
            painter.drawText(QRectF(offsetX + 6, label.centerY - 8, columnWidth - 6, 16),
                             Qt::AlignLeft | Qt::AlignVCenter, text);
        } else {
            painter.drawText(QRectF(offsetX + label.centerX - 20, label.centerY - 8, 40, 16),
                             Qt::AlignCenter, text);
        }
    }
}

// The temperature labels lie over the chart's left gutter; clicks pass through.
class TemperatureAxisOverlay final : public QWidget {
  public:
    TemperatureAxisOverlay(const TrendChartBlock& block, QWidget* parent)
        : QWidget(parent), block_(block) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawAxisLabels(painter, block_.temperatureAxisLabels(), 0,
                       palette().color(QPalette::PlaceholderText), Qt::AlignCenter, 0);
    }

  private:
    const TrendChartBlock& block_;
};

}  // namespace

TrendChartBlock::TrendChartBlock(QWidget* parent)
    : QWidget(parent), textWidth_(trendAxisTextWidthFunction()) {
    setObjectName(QStringLiteral("trend-chart-live"));
    setAccessibleName(QStringLiteral("Live Trend Chart"));
    setFixedHeight(static_cast<int>(TrendChartBlockLayout::height));
    setMinimumWidth(1);
    chartColumn_ = new QWidget(this);
    chartView_ = new FixedViewportTrendChartView(chartColumn_);
    // The chart's window would cover a widget laid over it: where there is
    // one, it draws the temperature axis itself.
    if (chartView_->surface() == nullptr) {
        temperatureAxis_ = new TemperatureAxisOverlay(*this, chartColumn_);
    }
    relayout();
}

void TrendChartBlock::setContent(const FixedViewportTrendSnapshot& snapshot,
                                 std::optional<Date> latestSampleTimestamp,
                                 double totalPowerScaleMaxW) {
    snapshot_ = snapshot;
    latestSampleTimestamp_ = latestSampleTimestamp;
    totalPowerScaleMaxW_ = totalPowerScaleMaxW;
    relayout();
}

void TrendChartBlock::resizeEvent(QResizeEvent*) {
    relayout();
}

void TrendChartBlock::relayout() {
    layout_ = trendChartBlockLayout(width(), trendPowerAxisWidth(totalPowerScaleMaxW_, textWidth_),
                                    trendTemperatureAxisWidth(textWidth_));
    referenceLabels_ =
        fixedViewportTrendReferenceXAxisLabels(snapshot_.xAxisTicks, layout_.plotFrame, textWidth_);
    std::vector<TrendAxisLabel> temperatureLabels =
        fixedViewportTrendYAxisLabels(layout_.plotFrame);
    std::vector<TrendAxisLabel> powerLabels =
        trendPowerAxisLabels(totalPowerScaleMaxW_, layout_.plotFrame, layout_.powerAxisWidth);
    // A new snapshot comes every second and mostly leaves the axes as they
    // were: only a change is painted again.
    const bool temperatureLabelsChanged = temperatureLabels != temperatureAxisLabels_;
    const bool powerLabelsChanged = powerLabels != powerAxisLabels_;
    temperatureAxisLabels_ = std::move(temperatureLabels);
    powerAxisLabels_ = std::move(powerLabels);

    const int columnWidth = static_cast<int>(std::lround(layout_.chartColumnWidth));
    const int height = static_cast<int>(TrendChartBlockLayout::height);
    chartColumn_->setGeometry(0, 0, columnWidth, height);
    chartView_->setGeometry(0, 0, columnWidth, height);
    chartView_->setFixedLabels(temperatureAxisLabels_);
    if (temperatureAxis_ != nullptr) {
        temperatureAxis_->setGeometry(0, 0, columnWidth, height);
        temperatureAxis_->raise();
        if (temperatureLabelsChanged) {
            temperatureAxis_->update();
        }
    }
    chartView_->setContent(snapshot_, latestSampleTimestamp_, layout_.plotFrame, referenceLabels_);
    if (powerLabelsChanged) {
        update();
    }
}

void TrendChartBlock::paintEvent(QPaintEvent*) {
    // Nothing to label while the plot has no room.
    if (!(layout_.plotFrame.width > 0) || !(layout_.plotFrame.height > 0)) {
        return;
    }
    QPainter painter(this);
    painter.setClipRect(
        QRectF(layout_.chartColumnWidth, 0, layout_.powerAxisWidth, TrendChartBlockLayout::height));
    drawAxisLabels(painter, powerAxisLabels_, layout_.chartColumnWidth,
                   palette().color(QPalette::PlaceholderText), Qt::AlignLeft,
                   layout_.powerAxisWidth);
}

}  // namespace ordax
