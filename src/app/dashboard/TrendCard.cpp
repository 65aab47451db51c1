/*
 * Puts the window picker, the chart block and the series controls in one card and sends changes in
 * settings or live data through a single refresh. A picker click or a toggle first writes the
 * stored settings; refresh then builds a key from them, the control mode, the live revision and
 * the analysis config, and asks the memo for the value. A fresh result goes on to the chart, the
 * scales and the peak-performance sink, while a reused one just brings the picker and toggles in
 * line with the settings.
 */
#include "app/dashboard/TrendCard.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dashboard/LiveDashboardStore.hpp"
#include "app/dashboard/TrendChartBlock.hpp"
#include "app/dashboard/TrendControls.hpp"

namespace ordax {

namespace {

constexpr int kCardPadding = 16;
constexpr double kCardCornerRadius = 12;
constexpr int kPickerWidth = 108;

}  // namespace

TrendCard::TrendCard(LiveDashboardStore& live, QSettings& settings, ControlMode controlMode,
                     QWidget* parent)
    : QWidget(parent), live_(live), settings_(settings), controlMode_(controlMode), now_(dateNow) {
    setObjectName(QStringLiteral("card-trend"));
    setAccessibleName(QStringLiteral("Trend Card"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    outer->setSpacing(10);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    auto* picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("control-trend-window"));
    picker->setAccessibleName(QStringLiteral("Trend Window"));
    picker->setFixedWidth(kPickerWidth);
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    windowButtons_ = new QButtonGroup(this);
    windowButtons_->setExclusive(true);
    for (const TrendWindowMode mode : allCases<TrendWindowMode>()) {
        const std::string_view label = pickerLabel(mode);
        auto* segment = new QPushButton(
            QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())), picker);
        segment->setCheckable(true);
        segment->setObjectName(QStringLiteral("control-trend-window-") +
                               QString::fromUtf8(toString(mode).data()));
        segment->setProperty("trendWindowRawValue", QString::fromUtf8(toString(mode).data()));
        // The button id is the numeric value of the mode. The click handler casts it back and
        // syncPicker looks the button up by it, so the three places must agree.
        windowButtons_->addButton(segment, static_cast<int>(mode));
        segments->addWidget(segment);
    }
    // The group emits idClicked for clicks but not for setChecked, so syncPicker can check a
    // button without writing the settings again.
    connect(windowButtons_, &QButtonGroup::idClicked, this, [this](int id) {
        settings_.setTrendWindowModeRawValue(
            std::string(toString(static_cast<TrendWindowMode>(id))));
        refresh();
    });
    header->addWidget(picker);
    header->addStretch(1);
    outer->addLayout(header);

    chartBlock_ = new TrendChartBlock(this);
    outer->addWidget(chartBlock_);
    controls_ = new TrendControls(settings_, this);
    outer->addWidget(controls_, 0, Qt::AlignLeft);
    connect(controls_, &TrendControls::seriesFlagsChanged, this, &TrendCard::refresh);

    connect(&live_, &LiveDashboardStore::trendRevisionChanged, this, &TrendCard::refresh);
    connect(&live_, &LiveDashboardStore::gpuClockWindowAnalysisConfigChanged, this,
            &TrendCard::refresh);
    // This first pass fills the memo, which currentValue dereferences without a check. It has to
    // come after the picker, chart and controls exist, because refresh uses all three.
    refresh();
}

void TrendCard::setControlMode(ControlMode mode) {
    controlMode_ = mode;
    refresh();
}

void TrendCard::setPeakPerformanceInset(QWidget* card, PeakPerformanceSink sink) {
    controls_->setInsetCard(card);
    peakPerformanceSink_ = std::move(sink);
    // The current analysis is handed over at once, since refresh calls the sink only after a new
    // computation and an unchanged key could leave the inset empty. An empty sink is allowed and
    // turns delivery off.
    if (peakPerformanceSink_) {
        peakPerformanceSink_(currentValue().peakPerformanceAnalysis);
    }
}

void TrendCard::setNowSource(std::function<Date()> now) {
    // Nothing is recomputed here: the clock is not part of the key, so the new source is first
    // read at the next computation.
    now_ = std::move(now);
}

void TrendCard::refresh() {
    const TrendSectionSettings settings{settings_.windowMode(), settings_.visibility(),
                                        controlMode_};
    const TrendSectionComputationKey key = TrendSectionComputationKey::make(
        live_.trendRevision(), settings, live_.gpuClockWindowAnalysisConfig());
    // The memo does not tell whether it reused its value, so the count is compared before and
    // after: 4 then 5 means the lambda ran, 4 then 4 means the stored value came back.
    const int computationsBefore = computationCount_;
    const TrendSectionComputationValue& value = memo_.value(key, [&] {
        ++computationCount_;
        return TrendSection::compute({live_.sampleHistory(), live_.previewHistory(),
                                      live_.throttleHistory(), live_.gpuClockWindowAnalysisConfig(),
                                      settings, now_()});
    });
    syncPicker();
    controls_->syncFromSettings();
    // A reused value is already on screen; the chart scrolls by itself.
    if (computationCount_ == computationsBefore) {
        return;
    }
    chartBlock_->setContent(value.snapshot, value.latestSampleTimestamp, value.totalPowerScaleMaxW);
    controls_->setScales(value.fanScaleMaxRPM, value.gpuScaleMaxMHz, value.cpuScaleMaxMHz,
                         value.totalPowerScaleText);
    if (peakPerformanceSink_) {
        peakPerformanceSink_(value.peakPerformanceAnalysis);
    }
}

const TrendSectionComputationValue& TrendCard::currentValue() const {
    return *memo_.cachedValue();
}

void TrendCard::syncPicker() {
    // The lookup gives null for an id without a button, and the picker then keeps its present
    // choice.
    QAbstractButton* button = windowButtons_->button(static_cast<int>(settings_.windowMode()));
    if (button != nullptr && !button->isChecked()) {
        button->setChecked(true);
    }
}

void TrendCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen 1 wide reaches half a unit to each side of its path. With the inset, a card 100 wide
    // has its outline centred on 0.5 and 99.5, so the stroke covers 0 to 1 and 99 to 100 and is
    // not cut off at the edge.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(frame, kCardCornerRadius, kCardCornerRadius);
    QColor separator = palette().color(QPalette::Mid);
    separator.setAlphaF(0.7F);
    painter.setPen(QPen(separator, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, kCardCornerRadius, kCardCornerRadius);
}

}  // namespace ordax
