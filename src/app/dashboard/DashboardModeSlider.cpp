/*
 * Draws a two-option switch and translates between control modes and the two public choices. A tap
 * is only reported through optionTapped; the thumb stays until the owner calls setSelection. That
 * call records the choice, moves thumbPosition_ by animation or at once, and recolours the labels.
 * paintEvent draws the capsule and thumb from selection_ and thumbPosition_, and the transparent
 * buttons, being child widgets, appear on top.
 */
#include "app/dashboard/DashboardModeSlider.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>

#include "app/dashboard/DashboardStyle.hpp"
#include "app/dashboard/DashboardWidgets.hpp"

namespace ordax {

namespace {

constexpr int kThumbInset = 3;
constexpr int kSlideMilliseconds = 280;

}  // namespace

std::string_view title(DashboardPublicMode mode) {
    return mode == DashboardPublicMode::system ? "System" : "Ordax";
}

DashboardPublicMode publicModeOf(ControlMode mode) {
    return mode == ControlMode::systemAuto ? DashboardPublicMode::system
                                           : DashboardPublicMode::enhanced;
}

// Not the inverse of publicModeOf: a mode other than systemAuto and quietHybrid folds to enhanced
// and comes back as quietHybrid. Writing back a choice that was merely displayed would therefore
// change the mode.
ControlMode controlModeOf(DashboardPublicMode mode) {
    return mode == DashboardPublicMode::system ? ControlMode::systemAuto : ControlMode::quietHybrid;
}

DashboardModeSlider::DashboardModeSlider(QWidget* parent) : QWidget(parent) {
    setAccessibility(this, identifier, label);
    setFixedHeight(sliderHeight);
    setMinimumWidth(minimumWidth);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const auto makeOption = [this, row](DashboardPublicMode mode) {
        const QString text = QString::fromUtf8(title(mode).data(), title(mode).size());
        auto* button = new QPushButton(text, this);
        // The identifier uses the enum text and the label the title, so the second option is
        // "dashboard-public-mode-enhanced" but reads "Ordax".
        setAccessibility(button,
                         QStringLiteral("dashboard-public-mode-") +
                             QString::fromUtf8(toString(mode).data(), toString(mode).size()),
                         text);
        button->setFlat(true);
        // A push button keeps its own height by default; expanding vertically makes the full
        // height of the capsule clickable.
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        button->setFont(dashboardFont(DashboardTextStyle::body, QFont::DemiBold));
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, mode] { emit optionTapped(mode); });
        row->addWidget(button);
        return button;
    };
    system_ = makeOption(DashboardPublicMode::system);
    enhanced_ = makeOption(DashboardPublicMode::enhanced);

    slide_ = new QVariantAnimation(this);
    slide_->setDuration(kSlideMilliseconds);
    // OutBack runs past its end value before it settles, so thumbPosition_ is briefly below 0 or
    // above 1.
    slide_->setEasingCurve(QEasingCurve::OutBack);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        thumbPosition_ = value.toDouble();
        update();
    });
    // Needed here because setSelection returns early for the initial selection and would leave the
    // labels unstyled.
    styleOptions();
}

void DashboardModeSlider::setSelection(DashboardPublicMode selection) {
    if (selection == selection_) {
        return;
    }
    selection_ = selection;
    const double end = selection == DashboardPublicMode::system ? 0.0 : 1.0;
    // The old slide must not go on writing thumbPosition_. The new one starts from where the thumb
    // is: turned back at 0.6, it slides from 0.6 to 0 without a jump.
    slide_->stop();
    if (isVisible()) {
        slide_->setStartValue(thumbPosition_);
        slide_->setEndValue(end);
        slide_->start();
    } else {
        // Nobody sees it move: the thumb is simply where it belongs.
        thumbPosition_ = end;
        update();
    }
    styleOptions();
}

QPushButton* DashboardModeSlider::optionButton(DashboardPublicMode mode) const {
    return mode == DashboardPublicMode::system ? system_ : enhanced_;
}

double DashboardModeSlider::thumbWidth() const {
    // Half the width inside the insets, where 6 is twice kThumbInset: a width of 286 gives 140. At
    // the minimum of 220 the half would be 107, so the floor of 110 applies.
    const double w = std::max<double>(width(), minimumWidth);
    return std::max((w - 6) / 2, 110.0);
}

void DashboardModeSlider::styleOptions() {
    for (const auto mode : {DashboardPublicMode::system, DashboardPublicMode::enhanced}) {
        const DashboardTint tint =
            mode == selection_ ? DashboardTint::primary : DashboardTint::secondary;
        optionButton(mode)->setStyleSheet(
            QStringLiteral("QPushButton { border: none; background: transparent; %1 }")
                .arg(colorStyleSheet(tint)));
    }
}

void DashboardModeSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side keeps the one-pixel outline inside the widget.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = track.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(track, radius, radius);
    painter.fillPath(capsule, palette().color(QPalette::Base));

    const double thumb = thumbWidth();
    // The way from the left inset to the right one. At a width of 286 the thumb is 140 and the
    // travel 140, so it moves from x = 3 to x = 143 and ends at 283.
    const double travel = std::max(0.0, width() - thumb - 2.0 * kThumbInset);
    const QRectF thumbRect(kThumbInset + travel * thumbPosition_, kThumbInset, thumb,
                           height() - 2.0 * kThumbInset);
    QPainterPath thumbPath;
    thumbPath.addRoundedRect(thumbRect, thumbRect.height() / 2, thumbRect.height() / 2);
    QLinearGradient gradient(thumbRect.topLeft(), thumbRect.bottomRight());
    // The fill follows selection_, not thumbPosition_, so the colour changes as the slide begins.
    if (selection_ == DashboardPublicMode::enhanced) {
        QColor accent = palette().color(QPalette::Highlight);
        accent.setAlphaF(0.92f);
        gradient.setColorAt(0, accent);
        accent.setAlphaF(0.72f);
        gradient.setColorAt(1, accent);
    } else {
        QColor under = palette().color(QPalette::AlternateBase);
        gradient.setColorAt(0, under);
        under.setAlphaF(0.92f);
        gradient.setColorAt(1, under);
    }
    QColor shadow(0, 0, 0);
    shadow.setAlphaF(0.08f);
    painter.fillPath(thumbPath.translated(0, 1), shadow);
    painter.fillPath(thumbPath, gradient);

    QColor separator = palette().color(QPalette::Mid);
    separator.setAlphaF(0.7f);
    painter.setPen(QPen(separator, 1.0));
    // No brush is set, so this strokes only the outline, over the fill and the thumb.
    painter.drawPath(capsule);
}

}  // namespace ordax
