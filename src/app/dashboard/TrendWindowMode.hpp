#pragma once

#include <cstdint>
#include <string_view>

#include "shared/EnumText.hpp"

namespace ordax {

// The two windows the trend chart can show, in picker order.
enum class TrendWindowMode { oneMinute, fiveMinutes };

template <>
struct EnumTraits<TrendWindowMode> {
    static constexpr std::array<std::pair<TrendWindowMode, std::string_view>, 2> cases{{
        {TrendWindowMode::oneMinute, "oneMinute"},
        {TrendWindowMode::fiveMinutes, "fiveMinutes"},
    }};
};

// Only the exact text "oneMinute" picks the short window; anything else that
// was stored, empty or unknown, shows five minutes.
constexpr TrendWindowMode parseTrendWindowMode(std::string_view stored) {
    return stored == "oneMinute" ? TrendWindowMode::oneMinute : TrendWindowMode::fiveMinutes;
}

constexpr std::string_view pickerLabel(TrendWindowMode mode) {
    return mode == TrendWindowMode::oneMinute ? "1m" : "5m";
}

constexpr double visibleWindowSeconds(TrendWindowMode mode) {
    return mode == TrendWindowMode::oneMinute ? 60.0 : 300.0;
}

constexpr std::int64_t pointReducerBucketCount(TrendWindowMode mode) {
    return mode == TrendWindowMode::oneMinute ? 180 : 1200;
}

constexpr std::int64_t xAxisTickStrideSeconds(TrendWindowMode mode) {
    return mode == TrendWindowMode::oneMinute ? 15 : 60;
}

}  // namespace ordax
