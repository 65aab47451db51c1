#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

// The named colours and text styles the dashboard draws with, mapped onto the
// desktop's palette and font: "secondary" is the palette's text colour faded,
// the series colours are fixed.

namespace ordax {

enum class DashboardTint { primary, secondary, orange, red, yellow, green, blue, cyan, purple };

enum class DashboardTextStyle {
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2
};

QColor dashboardColor(DashboardTint tint);

// A font of the text style's size, in logical pixels, with the given weight.
QFont dashboardFont(DashboardTextStyle style, QFont::Weight weight = QFont::Normal);

// The style sheet fragment "color: …" for a tint, for styled buttons.
QString colorStyleSheet(DashboardTint tint);

// Gives a label's text the tint's colour.
void applyTint(QWidget* widget, DashboardTint tint);

}  // namespace ordax
