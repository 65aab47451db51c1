/*
 * Maps the chart's choices to keys in the QSettings object it was given. Nothing is cached: each
 * read goes to the store, so a write is seen by the next read.
 */
#include "app/dashboard/TrendChartSettings.hpp"

#include <QSettings>

namespace ordax {

namespace {

const char* keyOf(TrendSeriesFlag flag) {
    switch (flag) {
        case TrendSeriesFlag::gpu:
            return TrendChartSettings::seriesGPUKey;
        case TrendSeriesFlag::cpu:
            return TrendChartSettings::seriesCPUKey;
        case TrendSeriesFlag::fan:
            return TrendChartSettings::seriesFanKey;
        case TrendSeriesFlag::power:
            // Power leaves the switch and takes the return below, which also gives the function a
            // result for a value outside the enum.
            break;
    }
    return TrendChartSettings::seriesPowerKey;
}

}  // namespace

std::string TrendChartSettings::trendWindowModeRawValue() const {
    // A missing entry reads as five minutes.
    return settings_.value(trendWindowKey, QStringLiteral("fiveMinutes")).toString().toStdString();
}

TrendWindowMode TrendChartSettings::windowMode() const {
    return parseTrendWindowMode(trendWindowModeRawValue());
}

void TrendChartSettings::setTrendWindowModeRawValue(const std::string& rawValue) {
    settings_.setValue(trendWindowKey, QString::fromStdString(rawValue));
}

bool TrendChartSettings::flag(TrendSeriesFlag flag) const {
    // A flag that was never stored counts as on, so a first launch shows every series.
    return settings_.value(keyOf(flag), true).toBool();
}

void TrendChartSettings::setFlag(TrendSeriesFlag flag, bool on) {
    settings_.setValue(keyOf(flag), on);
}

TrendSeriesVisibility TrendChartSettings::visibility() const {
    return {flag(TrendSeriesFlag::gpu), flag(TrendSeriesFlag::cpu), flag(TrendSeriesFlag::fan),
            flag(TrendSeriesFlag::power)};
}

}  // namespace ordax
