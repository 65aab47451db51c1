#pragma once

#include <string>

#include "app/dashboard/TrendControlsLayout.hpp"
#include "app/dashboard/TrendSection.hpp"

class QSettings;

namespace ordax {

// The trend chart's stored choices: the window and the four series flags,
// kept across launches. Main thread only.
class TrendChartSettings {
  public:
    static constexpr const char* trendWindowKey = "ordax.presentation.trend_window";
    static constexpr const char* seriesGPUKey = "ordax.presentation.series.gpu";
    static constexpr const char* seriesCPUKey = "ordax.presentation.series.cpu";
    static constexpr const char* seriesFanKey = "ordax.presentation.series.fan";
    static constexpr const char* seriesPowerKey = "ordax.presentation.series.power";

    explicit TrendChartSettings(QSettings& settings) : settings_(settings) {}

    // The stored text as it is; readers parse it with parseTrendWindowMode.
    std::string trendWindowModeRawValue() const;
    TrendWindowMode windowMode() const;
    void setTrendWindowModeRawValue(const std::string& rawValue);

    bool flag(TrendSeriesFlag flag) const;
    void setFlag(TrendSeriesFlag flag, bool on);
    TrendSeriesVisibility visibility() const;

  private:
    QSettings& settings_;
};

}  // namespace ordax
