/*
 * Lays out the window's top row and switches it between a row and a column as the width changes.
 * The picker is a set of exclusive checkable buttons that never moves its own selection: a click
 * puts the check back on the shown surface and then emits, so a listener has to call setSelection
 * for the change to show. The bar keeps one box layout for its lifetime, and arrange rewrites its
 * direction, spacer, widths and alignments, first from the constructor and later from a queued
 * call after a resize crosses the threshold.
 */
#include "app/dashboard/UtilityTopBar.hpp"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QSpacerItem>

#include "app/dashboard/DashboardLayout.hpp"
#include "app/dashboard/DashboardWidgets.hpp"
#include "shared/EnumText.hpp"

namespace ordax {

namespace {

// The constructor fills segments_ by position in this list while segment() indexes it by
// enumerator value, so the order here must match those values.
constexpr std::array<AppSurfaceSelection, 3> kSurfaces{
    AppSurfaceSelection::dashboard, AppSurfaceSelection::advanced, AppSurfaceSelection::capture};

}  // namespace

QString surfaceTitle(AppSurfaceSelection surface) {
    switch (surface) {
        case AppSurfaceSelection::dashboard:
            return QStringLiteral("Dashboard");
        case AppSurfaceSelection::advanced:
            return QStringLiteral("Advanced");
        case AppSurfaceSelection::capture:
            return QStringLiteral("Capture");
    }
    // Reached only by a value that is none of the enumerators; the switch has no default label, so
    // a compiler can still warn about a missing case.
    return QStringLiteral("Dashboard");
}

QString surfaceRawValue(AppSurfaceSelection surface) {
    const std::string_view raw = toString(surface);
    // The length is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

SurfacePicker::SurfacePicker(QWidget* parent) : QWidget(parent) {
    setAccessibility(this, identifier, label);
    setFixedWidth(static_cast<int>(DashboardLayout::utilitySurfacePickerWidth));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* group = new QButtonGroup(this);
    // setSelection only checks the new segment and relies on this to uncheck the old one.
    group->setExclusive(true);
    for (std::size_t i = 0; i < kSurfaces.size(); ++i) {
        const AppSurfaceSelection surface = kSurfaces[i];
        auto* segment = new QPushButton(surfaceTitle(surface), this);
        setAccessibility(segment, "surface-selection-" + surfaceRawValue(surface),
                         surfaceTitle(surface));
        segment->setCheckable(true);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(segment);
        row->addWidget(segment);
        connect(segment, &QPushButton::clicked, this, [this, surface] {
            // A press on the shown segment must not leave it unchecked.
            setSelection(selection_);
            // Fires for a press on the shown segment too, and selection() still returns the old
            // surface while the listeners run.
            emit surfacePicked(surface);
        });
        segments_[i] = segment;
    }
    // Has to follow the loop, as it dereferences a segment pointer that the loop stores.
    setSelection(AppSurfaceSelection::dashboard);
}

// setChecked does not raise clicked, so a selection made from code never emits surfacePicked.
void SurfacePicker::setSelection(AppSurfaceSelection surface) {
    selection_ = surface;
    segment(surface)->setChecked(true);
}

QPushButton* SurfacePicker::segment(AppSurfaceSelection surface) const {
    return segments_[static_cast<std::size_t>(surface)];
}

UtilityTopBar::UtilityTopBar(QWidget* parent) : QWidget(parent) {
    setAccessibility(this, identifier, label);
    slider_ = new DashboardModeSlider(this);
    auxiliary_ = new QWidget(this);
    setAccessibility(auxiliary_, auxiliaryIdentifier, auxiliaryLabel);
    auto* auxiliaryRow = new QHBoxLayout(auxiliary_);
    auxiliaryRow->setContentsMargins(0, 0, 0, 0);
    auxiliaryRow->setSpacing(static_cast<int>(DashboardLayout::utilityAuxiliarySpacing));
    picker_ = new SurfacePicker(auxiliary_);
    auxiliaryRow->addWidget(picker_, 0, Qt::AlignVCenter);

    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The layout takes ownership of the spacer; the pointer is kept so that arrange can resize it.
    spacer_ = new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    layout_->addWidget(slider_);
    layout_->addItem(spacer_);
    layout_->addWidget(auxiliary_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    arrange(true);
}

int UtilityTopBar::wideArrangementWidth() {
    return static_cast<int>(DashboardLayout::utilityModeSliderWidth +
                            2 * DashboardLayout::utilityTopBarSpacing +
                            DashboardLayout::utilitySurfacePickerWidth);
}

// Only a change of form queues a call. The queued call reads the width afresh, so several of them
// end in the same form, and Qt drops it if the bar is destroyed first.
void UtilityTopBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool wide = event->size().width() >= wideArrangementWidth();
    if (wide != wide_) {
        // Rearranging from inside a resize would re-enter the layout; the next
        // turn of the event loop sees the settled width.
        QMetaObject::invokeMethod(
            this, [this] { arrange(width() >= wideArrangementWidth()); }, Qt::QueuedConnection);
    }
}

void UtilityTopBar::arrange(bool wide) {
    wide_ = wide;
    if (wide) {
        layout_->setDirection(QBoxLayout::LeftToRight);
        layout_->setSpacing(static_cast<int>(DashboardLayout::utilityTopBarSpacing));
        spacer_->changeSize(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
        // Equal minimum and maximum pin the slider in the row; the column lets it range up to its
        // narrow maximum.
        slider_->setMinimumWidth(static_cast<int>(DashboardLayout::utilityModeSliderWidth));
        slider_->setMaximumWidth(static_cast<int>(DashboardLayout::utilityModeSliderWidth));
        layout_->setAlignment(slider_, Qt::AlignVCenter);
        layout_->setAlignment(auxiliary_, Qt::AlignVCenter);
    } else {
        layout_->setDirection(QBoxLayout::TopToBottom);
        layout_->setSpacing(10);
        // In the column the spacer must take no height, or it would push the two controls apart.
        spacer_->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
        slider_->setMinimumWidth(DashboardModeSlider::minimumWidth);
        slider_->setMaximumWidth(narrowSliderMaximumWidth);
        layout_->setAlignment(slider_, Qt::AlignLeft);
        layout_->setAlignment(auxiliary_, Qt::AlignLeft);
    }
    // Qt needs the layout invalidated after a spacer already in it changes size.
    layout_->invalidate();
    // The vertical policy is Fixed, so the parent has to learn of the new size hint to give the
    // column its greater height.
    updateGeometry();
}

}  // namespace ordax
