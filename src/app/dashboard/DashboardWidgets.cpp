#include "app/dashboard/DashboardWidgets.hpp"

#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/dashboard/DashboardLayout.hpp"

namespace ordax {

namespace {

void paintRoundedFill(QWidget* widget, const QColor& fill, const QColor& stroke) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(bounds, DashboardLayout::cardCornerRadius,
                        DashboardLayout::cardCornerRadius);
    painter.fillPath(path, fill);
    if (stroke.alpha() > 0) {
        QPen pen(stroke, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.drawPath(path);
    }
}

QLabel* captionLabel(const QString& text, DashboardTextStyle style, QFont::Weight weight,
                     QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(dashboardFont(style, weight));
    applyTint(label, DashboardTint::secondary);
    return label;
}

}  // namespace

SectionCard::SectionCard(double spacing, QWidget* parent) : QFrame(parent) {
    auto* outer = new QVBoxLayout(this);
    const int padding = static_cast<int>(DashboardLayout::sectionCardContentPadding);
    outer->setContentsMargins(padding, padding, padding, padding);
    outer->setSpacing(0);
    content_ = new QVBoxLayout();
    content_->setSpacing(static_cast<int>(spacing));
    content_->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(content_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SectionCard::paintEvent(QPaintEvent*) {
    QColor separator = palette().color(QPalette::Mid);
    separator.setAlphaF(0.7f);
    paintRoundedFill(this, palette().color(QPalette::Base), separator);
}

QWidget* addAccessibilityMarker(QWidget* parent, const QString& identifier, const QString& label) {
    auto* marker = new QWidget(parent);
    setAccessibility(marker, identifier, label);
    marker->setGeometry(0, 0, 1, 1);
    marker->setAttribute(Qt::WA_TransparentForMouseEvents);
    marker->setAttribute(Qt::WA_NoSystemBackground);
    marker->setFocusPolicy(Qt::NoFocus);
    marker->raise();
    return marker;
}

void setAccessibility(QWidget* widget, const QString& identifier, const QString& label) {
    widget->setObjectName(identifier);
    if (!label.isEmpty()) {
        widget->setAccessibleName(label);
    }
}

StatusBadge::StatusBadge(const QString& title, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(4);
    layout->addWidget(captionLabel(title, DashboardTextStyle::caption2, QFont::DemiBold, this));
    shown_ = new QLabel(this);
    shown_->setObjectName("value");
    shown_->setFont(dashboardFont(DashboardTextStyle::subheadline, QFont::DemiBold));
    shown_->setWordWrap(true);
    // Two lines at most: the badge's value is a short status, never a paragraph.
    shown_->setMaximumHeight(2 * QFontMetrics(shown_->font()).lineSpacing());
    layout->addWidget(shown_);
    setValue(QString(), DashboardTint::secondary);
}

void StatusBadge::setValue(const QString& value, DashboardTint tint) {
    value_ = value;
    tint_ = tint;
    applyTint(shown_, tint);
    fitValue();
}

void StatusBadge::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    fitValue();
}

// A longer value would be cut through the middle of its third line by the
// label's two-line height; it ends in an ellipsis instead.
void StatusBadge::fitValue() {
    const int width = shown_->contentsRect().width();
    const QString shown = width > 0 ? elidedToLines(value_, shown_->font(), width, 2) : value_;
    shown_->setText(shown);
    // The cards keep to their size hints, which a wrapped label does not raise
    // for its width: the second line asks for its room itself.
    const int lines = width > 0 && shown_->fontMetrics().horizontalAdvance(shown) > width ? 2 : 1;
    const int height = lines * shown_->fontMetrics().lineSpacing();
    if (shown_->minimumHeight() != height) {
        shown_->setMinimumHeight(height);
    }
}

QString elidedToLines(const QString& text, const QFont& font, int width, int lines) {
    if (lines < 1 || width < 1) {
        return text;
    }
    QTextLayout layout(text, font);
    layout.beginLayout();
    QString kept;
    for (int index = 0;; ++index) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            layout.endLayout();
            return text;
        }
        line.setLineWidth(width);
        if (index == lines - 1) {
            layout.endLayout();
            const QString rest = text.mid(line.textStart());
            return kept + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
        }
        kept += text.mid(line.textStart(), line.textLength());
    }
}

void StatusBadge::paintEvent(QPaintEvent*) {
    paintRoundedFill(this, palette().color(QPalette::AlternateBase), Qt::transparent);
}

DetailRow::DetailRow(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    layout->addWidget(captionLabel(title, DashboardTextStyle::caption, QFont::DemiBold, this));
    value_ = new QLabel(this);
    value_->setObjectName("value");
    value_->setFont(dashboardFont(DashboardTextStyle::caption));
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    value_->setWordWrap(true);
    layout->addWidget(value_);
}

MetricGroup::MetricGroup(QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    grid_ = new QGridLayout();
    grid_->setHorizontalSpacing(8);
    grid_->setVerticalSpacing(8);
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
    grid_->setColumnMinimumWidth(0, 10);
    grid_->setColumnMinimumWidth(1, 10);
    layout->addLayout(grid_);
    layout->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void MetricGroup::addMetric(QWidget* metric) {
    grid_->addWidget(metric, count_ / 2, count_ % 2, Qt::AlignTop);
    ++count_;
}

void MetricGroup::paintEvent(QPaintEvent*) {
    QColor fill = palette().color(QPalette::WindowText);
    // White at 6 % lifts the tile on a dark card; on a light card
    // the same lift is a faint shade of the text colour.
    fill.setAlphaF(0.06f);
    paintRoundedFill(this, fill, Qt::transparent);
}

GroupedMetric::GroupedMetric(const QString& title, DashboardTint tint, QWidget* parent)
    : QWidget(parent), tint_(tint) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    title_ = captionLabel(title, DashboardTextStyle::caption2, QFont::Normal, this);
    layout->addWidget(title_);
    value_ = new QLabel(this);
    value_->setObjectName("value");
    value_->setAccessibleName(title);
    value_->setFont(dashboardFont(DashboardTextStyle::body, QFont::DemiBold));
    applyTint(value_, tint);
    layout->addWidget(value_);
    layout->addStretch(1);
    setMinimumHeight(42);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

}  // namespace ordax
