#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/TelemetrySample.hpp"

// The small texts the dashboard cards share. Numbers are written with a period
// as the decimal separator whatever the user's locale; a missing value reads "--".

namespace ordax {

inline constexpr const char* kMissingCardValue = "--";

// The text split at every character that is not a letter or digit, empty pieces
// dropped, joined with "-" and lower-cased: "GPU Temp" gives "gpu-temp".
std::string accessibilitySlug(std::string_view text);

// The mean of the speeds as "%.0f rpm"; "--" without any.
std::string formatFanRPM(const std::optional<std::vector<double>>& rpm);

// How hard the fans work against their maxima: the larger of the mean actual and
// the mean target speed over the mean maximum, clamped to 0 … 100 %, as "%.0f%%";
// "--" without a sample or without a positive mean maximum.
std::string fanPercentString(const std::optional<TelemetrySample>& sample);

// The nine values of the live metrics card, in the card's order.
struct LiveMetricTexts {
    std::string cpuTemp;
    std::string gpuTemp;
    std::string cpuUtil;
    std::string gpuUtil;
    std::string totalPower;
    std::string cpuFreq;
    std::string gpuFreq;
    std::string fanSpeed;
    std::string fanLoad;

    bool operator==(const LiveMetricTexts&) const = default;

    // Every value "--" without a sample. The capacity-normalised utilisations
    // win over the raw ones whenever the sample carries them, 0 included.
    static LiveMetricTexts of(const std::optional<TelemetrySample>& sample);
};

}  // namespace ordax
