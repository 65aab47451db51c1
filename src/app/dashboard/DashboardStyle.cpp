/*
 * Turns the dashboard's tints and text styles into Qt colours, fonts, palettes and style sheet
 * text. dashboardColor is the base that colorStyleSheet and applyTint draw on. The application's
 * palette and font are read at the time of each call, so a colour already handed to a widget stays
 * as it is until the function is called again.
 */
#include "app/dashboard/DashboardStyle.hpp"

#include <QApplication>
#include <QPalette>
#include <cmath>

namespace ordax {

QColor dashboardColor(DashboardTint tint) {
    const QPalette palette = QApplication::palette();
    switch (tint) {
        case DashboardTint::primary:
            return palette.color(QPalette::WindowText);
        case DashboardTint::secondary: {
            QColor text = palette.color(QPalette::WindowText);
            // Fading by alpha keeps the colour tied to the palette's text, whether that is dark or
            // light.
            text.setAlphaF(0.55f);
            return text;
        }
        case DashboardTint::orange:
            return QColor(255, 149, 0);
        case DashboardTint::red:
            return QColor(255, 59, 48);
        case DashboardTint::yellow:
            return QColor(214, 170, 0);
        case DashboardTint::green:
            return QColor(40, 180, 70);
        case DashboardTint::blue:
            return QColor(0, 122, 255);
        case DashboardTint::cyan:
            return QColor(50, 173, 230);
        case DashboardTint::purple:
            return QColor(175, 82, 222);
    }
    // Reached only by a value outside the enum, since the switch handles each tint.
    return palette.color(QPalette::WindowText);
}

QFont dashboardFont(DashboardTextStyle style, QFont::Weight weight) {
    double points = 13;
    switch (style) {
        case DashboardTextStyle::title3:
            points = 15;
            break;
        case DashboardTextStyle::headline:
        case DashboardTextStyle::body:
            points = 13;
            break;
        case DashboardTextStyle::callout:
            points = 12;
            break;
        case DashboardTextStyle::subheadline:
            points = 11;
            break;
        case DashboardTextStyle::footnote:
        case DashboardTextStyle::caption:
        case DashboardTextStyle::caption2:
            points = 10;
            break;
    }
    // The layout is measured in points that are logical pixels; the text sizes
    // are in the same unit, so a label keeps its proportion to the cards at
    // every screen density.
    QFont font = QApplication::font();
    font.setPixelSize(static_cast<int>(std::lround(points)));
    // Normal is also the default argument, so a headline asked for in Normal still comes out bold;
    // another weight, such as DemiBold, is kept.
    font.setWeight(style == DashboardTextStyle::headline && weight == QFont::Normal ? QFont::Bold
                                                                                    : weight);
    return font;
}

QString colorStyleSheet(DashboardTint tint) {
    // The form with alpha is needed for the faded tint: secondary over black text gives
    // "#8c000000", where the plain name would lose the fade.
    return QStringLiteral("color: %1;").arg(dashboardColor(tint).name(QColor::HexArgb));
}

}  // namespace ordax

namespace ordax {

void applyTint(QWidget* widget, DashboardTint tint) {
    QPalette palette = widget->palette();
    // Labels draw with WindowText and text fields with Text, so both roles are set.
    palette.setColor(QPalette::WindowText, dashboardColor(tint));
    palette.setColor(QPalette::Text, dashboardColor(tint));
    widget->setPalette(palette);
}

}  // namespace ordax
