/*
 * Converts colours between the chart's float components and QColor, and supplies the axis font
 * together with a function that measures text in that same font.
 */
#include "app/dashboard/TrendPainting.hpp"

#include <QFontMetricsF>
#include <memory>

namespace ordax {

QColor toQColor(TrendColor color) {
    return QColor::fromRgbF(color.red, color.green, color.blue, color.alpha);
}

TrendColor trendMetalColor(const QColor& color) {
    const QColor converted = color.toRgb();
    const QColor& source = converted.isValid() ? converted : color;
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;
    source.getRgbF(&red, &green, &blue, &alpha);
    return {red, green, blue, alpha};
}

QFont trendAxisFont() {
    QFont font;
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

TrendTextWidth trendAxisTextWidthFunction() {
    // Copies of the returned function share this one metrics object, which lives as long as the
    // last copy.
    auto metrics = std::make_shared<QFontMetricsF>(trendAxisFont());
    return [metrics](const std::string& text) {
        return metrics->horizontalAdvance(QString::fromStdString(text));
    };
}

}  // namespace ordax
