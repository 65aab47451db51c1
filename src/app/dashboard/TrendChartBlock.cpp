/*
 * Splits the block between the chart column and the power axis and keeps the labels of both in
 * step with the data and the size. New content and resizes both end in relayout, which derives
 * widths, plot frame and labels in that order from the stored snapshot and scale. The temperature
 * and time labels are passed to the chart view, while the power labels are painted here.
 */
#include "app/dashboard/TrendChartBlock.hpp"

#include <QLabel>
#include <QPainter>
#include <cmath>

#include "app/dashboard/DashboardStyle.hpp"
#include "app/dashboard/FixedViewportTrendChartView.hpp"
#include "app/dashboard/TrendPainting.hpp"

namespace ordax {

namespace {

// Stretched across the column, leading-aligned and inset by 6.
void drawAxisLabels(QPainter& painter, const std::vector<TrendAxisLabel>& labels, double offsetX,
                    const QColor& color, double columnWidth) {
    painter.setFont(trendAxisFont());
    painter.setPen(color);
    for (const TrendAxisLabel& label : labels) {
        // The box is 16 high around the label's centre, so a centre at 50 gives 42 to 58. The x
        // position comes from the column offset; the label's centerX is not used.
        painter.drawText(QRectF(offsetX + 6, label.centerY - 8, columnWidth - 6, 16),
                         Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(label.text));
    }
}

}  // namespace

TrendChartBlock::TrendChartBlock(QWidget* parent)
    : QWidget(parent), textWidth_(trendAxisTextWidthFunction()) {
    setObjectName(QStringLiteral("trend-chart-live"));
    setAccessibleName(QStringLiteral("Live Trend Chart"));
    setFixedHeight(static_cast<int>(TrendChartBlockLayout::height));
    setMinimumWidth(1);
    chartColumn_ = new QWidget(this);
    chartView_ = new FixedViewportTrendChartView(chartColumn_);
    // Without OpenGL there is no chart to label: the plot's place says so, and where the same
    // values are shown, instead of axes around an empty box.
    if (chartView_->surface() == nullptr) {
        unavailableNotice_ = new QLabel(QString::fromUtf8(unavailableText), this);
        unavailableNotice_->setObjectName(QStringLiteral("trend-chart-unavailable"));
        unavailableNotice_->setAlignment(Qt::AlignCenter);
        unavailableNotice_->setWordWrap(true);
        unavailableNotice_->setFont(dashboardFont(DashboardTextStyle::callout));
        applyTint(unavailableNotice_, DashboardTint::secondary);
    }
    // Lays out the still empty snapshot with a power scale of 1, so the layout and labels can be
    // read before the first setContent.
    relayout();
}

void TrendChartBlock::setContent(const FixedViewportTrendSnapshot& snapshot,
                                 std::optional<Date> latestSampleTimestamp,
                                 double totalPowerScaleMaxW) {
    // The content is copied because a later resize lays it out again without the caller.
    snapshot_ = snapshot;
    latestSampleTimestamp_ = latestSampleTimestamp;
    totalPowerScaleMaxW_ = totalPowerScaleMaxW;
    relayout();
}

void TrendChartBlock::resizeEvent(QResizeEvent*) {
    relayout();
}

void TrendChartBlock::relayout() {
    // The power axis is sized by its top label, so a new scale can change the plot width. The plot
    // frame must therefore be settled before any labels are placed.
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
    const bool powerLabelsChanged = powerLabels != powerAxisLabels_;
    // The comparison with the old power labels has to come before these moves, which overwrite
    // them.
    temperatureAxisLabels_ = std::move(temperatureLabels);
    powerAxisLabels_ = std::move(powerLabels);

    // Child widgets take whole pixels, so a column of 412.4 becomes 412. Painting the power axis
    // keeps the unrounded width.
    const int columnWidth = static_cast<int>(std::lround(layout_.chartColumnWidth));
    const int height = static_cast<int>(TrendChartBlockLayout::height);
    chartColumn_->setGeometry(0, 0, columnWidth, height);
    chartView_->setGeometry(0, 0, columnWidth, height);
    chartView_->setFixedLabels(temperatureAxisLabels_);
    if (unavailableNotice_ != nullptr) {
        unavailableNotice_->setGeometry(0, 0, width(), height);
        unavailableNotice_->raise();
    }
    chartView_->setContent(snapshot_, latestSampleTimestamp_, layout_.plotFrame, referenceLabels_);
    // Label positions are relative to their column, so a mere shift of the column does not count
    // as a change here. Qt repaints the block after a resize in any case.
    if (powerLabelsChanged) {
        update();
    }
}

void TrendChartBlock::paintEvent(QPaintEvent*) {
    // Nothing to label while the plot has no room or there is no chart.
    if (!(layout_.plotFrame.width > 0) || !(layout_.plotFrame.height > 0) ||
        unavailableNotice_ != nullptr) {
        // The negated comparisons also catch NaN, which a plain test for zero or less would let
        // through.
        return;
    }
    QPainter painter(this);
    painter.setClipRect(
        QRectF(layout_.chartColumnWidth, 0, layout_.powerAxisWidth, TrendChartBlockLayout::height));
    drawAxisLabels(painter, powerAxisLabels_, layout_.chartColumnWidth,
                   palette().color(QPalette::PlaceholderText), layout_.powerAxisWidth);
}

}  // namespace ordax
