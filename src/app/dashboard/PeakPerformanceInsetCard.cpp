/*
 * Shows the peak-performance readout in a small fixed-size card: a two-line title over a value, on
 * a rounded translucent panel painted by hand. An analysis is turned into text, tint and tooltip
 * by the free functions of the readout, and the card keeps only the tint. Font sizes are found by
 * trial against the room inside the margins. The title is fitted first, because the value gets the
 * height the title leaves over.
 */
#include "app/dashboard/PeakPerformanceInsetCard.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <climits>
#include <cmath>

#include "app/dashboard/DashboardLayout.hpp"

namespace ordax {

namespace {

constexpr double kTitleSize =
    DashboardLayout::trendPerformanceFontScale * DashboardLayout::trendPerformanceLabelFontSize;
constexpr double kValueSize =
    DashboardLayout::trendPerformanceFontScale * DashboardLayout::trendPerformanceValueFontSize;
constexpr double kTitleMinimumScale = 0.8;
constexpr double kValueMinimumScale = 0.72;

QFont readoutFont(int pixelSize) {
    QFont font = dashboardFont(DashboardTextStyle::body, QFont::DemiBold);
    font.setPixelSize(pixelSize);
    return font;
}

// Gives the label the largest whole pixel size, from its nominal size down to
// the smallest the readout allows, at which its text fits the room; the
// smallest when none does.
void fitLabel(QLabel& label, double nominalSize, double minimumScale, const QSize& room) {
    // The range is rounded inwards at the bottom, so the scale is never undercut: a nominal 20
    // with a minimum scale of 0.72 tries 20 down to 15, since 14.4 rounds up.
    const int largest = static_cast<int>(std::lround(nominalSize));
    const int smallest = static_cast<int>(std::ceil(nominalSize * minimumScale));
    for (int size = largest; size >= smallest; --size) {
        label.setFont(readoutFont(size));
        const QSize wanted = label.sizeHint();
        if (wanted.width() <= room.width() && wanted.height() <= room.height()) {
            return;
        }
    }
}

}  // namespace

PeakPerformanceInsetCard::PeakPerformanceInsetCard(QWidget* parent) : QFrame(parent) {
    setObjectName("trend-peak-performance");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(8);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    title_ = new QLabel("Peak Performance\nUnder Full Load", this);
    title_->setObjectName("title");
    // Both lines of the title always show whole: the value below gives way.
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    applyTint(title_, DashboardTint::secondary);
    layout->addWidget(title_);
    value_ = new QLabel(this);
    value_->setObjectName("value");
    layout->addWidget(value_);
    setFixedSize(static_cast<int>(DashboardLayout::insetCardWidth),
                 static_cast<int>(DashboardLayout::insetCardHeight));
    // Needs the fixed size and the margins set above. It also has to precede the first
    // showAnalysis, whose fitValue reads the title's height.
    fitTitle();
    showAnalysis(PeakPerformanceAnalysis{}, "fiveMinutes");
}

void PeakPerformanceInsetCard::showAnalysis(const PeakPerformanceAnalysis& analysis,
                                            const std::string& trendWindowModeRawValue) {
    tint_ = peakPerformanceTint(analysis);
    const QString value = QString::fromStdString(peakPerformanceValueText(analysis));
    // A new analysis comes with every trend refresh and mostly keeps the value.
    if (value != value_->text()) {
        value_->setText(value);
        fitValue();
    }
    // Stands outside the text check, so the colour follows the analysis even where the rounded
    // text stays the same.
    applyTint(value_, tint_);
    setToolTip(QString::fromStdString(peakPerformanceHelp(analysis, trendWindowModeRawValue)));
}

void PeakPerformanceInsetCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    fitTitle();
    fitValue();
}

// The card's area within the layout margins: 168 × 76 for a 196 × 96 card.
QRect PeakPerformanceInsetCard::textRoom() const {
    return contentsRect().marginsRemoved(layout()->contentsMargins());
}

void PeakPerformanceInsetCard::fitTitle() {
    // INT_MAX leaves the height unlimited, so only the width can shrink the title.
    fitLabel(*title_, kTitleSize, kTitleMinimumScale, {textRoom().width(), INT_MAX});
}

void PeakPerformanceInsetCard::fitValue() {
    const QRect room = textRoom();
    const int height = room.height() - title_->sizeHint().height() - layout()->spacing();
    fitLabel(*value_, kValueSize, kValueMinimumScale, {room.width(), height});
}

void PeakPerformanceInsetCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half a pixel inwards puts the centre of the 1-wide outline on pixel centres, so the stroke
    // fills whole pixels and is not cut off at the card's edge.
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
