/*
 * Formats telemetry into the short strings of the live metrics and turns titles into accessibility
 * slugs. LiveMetricTexts::of handles a whole sample: without one, each text is the missing-value
 * placeholder, and with one, the fan texts still decide for themselves whether their readings
 * suffice.
 */
#include "app/dashboard/DashboardText.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "shared/NumberText.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

bool isAsciiAlphanumeric(unsigned char c) {
    return std::isalnum(c) != 0;
}

std::string temperatureText(double celsius) {
    // U+00BA, the masculine ordinal indicator, stands where a degree sign would.
    return fixedText(celsius, 1) + "\u00BA C";
}

std::string percentText(double percent) {
    return fixedText(percent, 1) + "%";
}

}  // namespace

std::string accessibilitySlug(std::string_view text) {
    std::string result;
    std::string piece;
    // Ends a word. An empty piece adds nothing, so a run of separators gives one dash and the ends
    // give none: " CPU (P-core) " becomes "cpu-p-core".
    const auto flush = [&] {
        if (piece.empty()) {
            return;
        }
        if (!result.empty()) {
            result += '-';
        }
        result += piece;
        piece.clear();
    };
    for (const char c : text) {
        // The character functions are undefined for negative values, which a plain char can hold
        // for bytes beyond ASCII.
        const auto byte = static_cast<unsigned char>(c);
        if (isAsciiAlphanumeric(byte)) {
            piece += static_cast<char>(std::tolower(byte));
        } else {
            flush();
        }
    }
    flush();
    return result;
}

std::string formatFanRPM(const std::optional<std::vector<double>>& rpm) {
    if (!rpm || rpm->empty()) {
        return kMissingCardValue;
    }
    return fixedText(statistics::mean(*rpm), 0) + " rpm";
}

std::string fanPercentString(const std::optional<TelemetrySample>& sample) {
    if (!sample) {
        return kMissingCardValue;
    }
    // The larger mean counts, so a fan still speeding up shows what is asked of it: 1200 actual,
    // 3000 target and 6000 maximum give 50%.
    const double demand =
        std::max(statistics::mean(sample->fanActualRPM), statistics::mean(sample->fanTargetRPM));
    if (sample->fanMaxRPM.empty()) {
        return kMissingCardValue;
    }
    const double maximum = statistics::mean(sample->fanMaxRPM);
    // Written so that a maximum that is not a number also reads as missing.
    if (!(maximum > 0)) {
        return kMissingCardValue;
    }
    const double share = demand / maximum * 100.0;
    // std::clamp would let a NaN through to the text.
    if (std::isnan(share)) {
        return kMissingCardValue;
    }
    return fixedText(std::clamp(share, 0.0, 100.0), 0) + "%";
}

LiveMetricTexts LiveMetricTexts::of(const std::optional<TelemetrySample>& sample) {
    if (!sample) {
        return LiveMetricTexts{kMissingCardValue, kMissingCardValue, kMissingCardValue,
                               kMissingCardValue, kMissingCardValue, kMissingCardValue,
                               kMissingCardValue, kMissingCardValue, kMissingCardValue};
    }
    const TelemetrySample& s = *sample;
    // The values are positional and must keep the order of the struct's members. Capacity
    // utilisation is preferred, with the plain figure as fallback.
    return LiveMetricTexts{
        temperatureText(s.cpuTempC),
        temperatureText(s.gpuTempC),
        percentText(s.cpuCapacityUtilPct.value_or(s.cpuUtilPct)),
        percentText(s.gpuCapacityUtilPct.value_or(s.gpuUtilPct)),
        fixedText(s.totalPowerW, 1) + " W",
        fixedText(s.pFreqMHz, 0) + " MHz",
        fixedText(s.gpuFreqMHz, 0) + " MHz",
        formatFanRPM(s.fanActualRPM),
        fanPercentString(sample),
    };
}

}  // namespace ordax
