#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dashboard/DashboardStyle.hpp"
#include "app/dashboard/PeakPerformanceAnalysis.hpp"
#include "policy/ClockWindowAnalysis.hpp"

// The "Peak Performance / Under Full Load" readout: of the clock the machine has
// learned it can hold under full load, how much the CPU, the GPU or both kept in
// the high-load moments of the visible trend window. Pure functions of the two
// clock-window analyses and the stored trend window setting.

namespace ordax {

// "—" (U+2014), the readout's missing value.
inline constexpr const char* kMissingPeakPerformanceValue = "\u2014";

// "%.1f%%" of the retention, or "—".
std::string peakPerformanceValueText(const PeakPerformanceAnalysis& analysis);

// Green from 0.98, yellow from 0.93, red below; secondary without a value.
DashboardTint peakPerformanceTint(const PeakPerformanceAnalysis& analysis);

// "1m" for the stored raw value "oneMinute", "5m" for anything else.
std::string trendWindowLabel(std::string_view trendWindowModeRawValue);

// "CPU" then "GPU", each when its analysis is not ready to be judged.
std::vector<std::string> waitingPeakPerformanceDomains(const PeakPerformanceAnalysis& analysis);

// The readout's tooltip for its domain.
std::string peakPerformanceHelp(const PeakPerformanceAnalysis& analysis,
                                std::string_view trendWindowModeRawValue);
std::string gpuPeakPerformanceHelp(const GPUClockWindowAnalysis& gpu,
                                   std::string_view trendWindowModeRawValue);
std::string combinedPeakPerformanceHelp(const PeakPerformanceAnalysis& analysis,
                                        std::string_view trendWindowModeRawValue);

// One GPU performance-state level: a whole number when within 0.05 of one, else
// one decimal ("4", "4.3").
std::string formatPerformanceLevel(double level);

}  // namespace ordax
