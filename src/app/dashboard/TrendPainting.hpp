#pragma once

#include <QColor>
#include <QFont>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/TrendAxes.hpp"

// Where the chart's plain colours and measurements meet Qt's painting types.

namespace ordax {

QColor toQColor(TrendColor color);
// The colour in device RGB; a colour that cannot be converted keeps its own
// components.
TrendColor trendMetalColor(const QColor& color);

// The font of every axis label: the small control size with even digits.
QFont trendAxisFont();
// Measures with the axis font.
TrendTextWidth trendAxisTextWidthFunction();

}  // namespace ordax
