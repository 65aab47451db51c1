#include "app/dashboard/PeakPerformanceInsetCard.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "app/dashboard/DashboardLayout.hpp"

namespace ordax {

namespace {

QFont readoutFont(double size) {
    QFont font = dashboardFont(DashboardTextStyle::body, QFont::DemiBold);
    font.setPixelSize(static_cast<int>(std::lround(size)));
    return font;
}

}  // namespace

PeakPerformanceInsetCard::PeakPerformanceInsetCard(QWidget* parent) : QFrame(parent) {
    setObjectName("trend-peak-performance");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(8);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    title_ = new QLabel("Peak Performance\nUnder Full Load", this);
    title_->setFont(readoutFont(DashboardLayout::trendPerformanceFontScale *
                                DashboardLayout::trendPerformanceLabelFontSize));
    applyTint(title_, DashboardTint::secondary);
    layout->addWidget(title_);
    value_ = new QLabel(this);
    value_->setObjectName("value");
    value_->setFont(readoutFont(DashboardLayout::trendPerformanceFontScale *
                                DashboardLayout::trendPerformanceValueFontSize));
    layout->addWidget(value_);
    setFixedSize(static_cast<int>(DashboardLayout::insetCardWidth),
                 static_cast<int>(DashboardLayout::insetCardHeight));
    showAnalysis(PeakPerformanceAnalysis{}, "fiveMinutes");
}

void PeakPerformanceInsetCard::showAnalysis(const PeakPerformanceAnalysis& analysis,
                                            const std::string& trendWindowModeRawValue) {
    tint_ = peakPerformanceTint(analysis);
    value_->setText(QString::fromStdString(peakPerformanceValueText(analysis)));
    applyTint(value_, tint_);
    setToolTip(QString::fromStdString(peakPerformanceHelp(analysis, trendWindowModeRawValue)));
}

void PeakPerformanceInsetCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    QColor fill = dashboardColor(DashboardTint::secondary);
    QColor stroke = fill;
    fill.setAlphaF(0.09f);
    stroke.setAlphaF(0.14f);
    painter.fillPath(path, fill);
    painter.setPen(QPen(stroke, 1.0));
    painter.drawPath(path);
}

}  // namespace ordax
