/*
 * Converts fan speeds between double and the two byte layouts, fpe2 and flt, one function for each
 * direction. The layouts differ in byte order as well as in number format, so each case assembles
 * or splits its bytes itself. Out-of-range speeds are dealt with before any narrowing cast,
 * because those casts are undefined for values the target cannot hold.
 */
#include "shared/FanKeyCodec.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace ordax::FanKeyCodec {

namespace {

// Converting a double outside float's range is undefined, so the overflow to
// infinity that IEEE rounding would give is spelled out.
float nearestFloat(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Half a unit in the last place above the largest float: from here on the
    // nearest float is infinity.
    const double overflowAt = kMax + std::ldexp(1.0, 103);
    // Infinity and not-a-number skip this branch, as the plain cast carries them over.
    if (std::isfinite(value) && std::fabs(value) > kMax) {
        // The comparison includes equality because a value exactly halfway rounds to even, which
        // here is infinity. Values between the largest float and that point round back down to the
        // largest float.
        const float bound = std::fabs(value) >= overflowAt ? std::numeric_limits<float>::infinity()
                                                           : std::numeric_limits<float>::max();
        return value < 0 ? -bound : bound;
    }
    return static_cast<float>(value);
}

}  // namespace

double decodeRPM(FanKeyDataType dataType, std::span<const std::uint8_t> bytes) {
    switch (dataType) {
        case FanKeyDataType::fpe2:
            if (bytes.size() < 2) {
                return 0.0;
            }
            // Bytes 0x12 0xC0 make 18 * 256 + 192 = 4800 quarters, which is 1200 RPM.
            return (bytes[0] * 256.0 + bytes[1]) / 4.0;
        case FanKeyDataType::flt: {
            if (bytes.size() < 4) {
                return 0.0;
            }
            // Each byte is widened to 32 unsigned bits before its shift; left as a promoted int, a
            // high byte of 0x80 or more would be shifted into the sign bit.
            const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                       std::uint32_t{bytes[2]} << 16 |
                                       std::uint32_t{bytes[3]} << 24;
            return static_cast<double>(std::bit_cast<float>(bits));
        }
    }
    return 0.0;
}

std::vector<std::uint8_t> encodeRPM(double rpm, FanKeyDataType dataType) {
    switch (dataType) {
        case FanKeyDataType::fpe2: {
            // Not-a-number has to go first: fmin returns its other argument for it, so the clamp
            // below would turn it into the largest speed.
            double clamped = std::isnan(rpm) ? 0.0 : rpm;
            clamped = std::fmax(std::fmin(clamped, kFpe2MaxRPM), 0.0);
            // The clamp keeps the product within 0 to 65535, so the cast is defined. 1000.3 gives
            // 4001.2, cut to 4001 or 0x0FA1, and reads back as 1000.25.
            const auto raw = static_cast<std::uint16_t>(std::trunc(clamped * 4.0));
            return {static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw & 0xFF)};
        }
        case FanKeyDataType::flt: {
            // No clamp applies here, so negative speeds pass through. 1200 has the bits 0x44960000
            // and is stored as 00 00 96 44.
            const auto bits = std::bit_cast<std::uint32_t>(nearestFloat(rpm));
            return {static_cast<std::uint8_t>(bits & 0xFF),
                    static_cast<std::uint8_t>(bits >> 8 & 0xFF),
                    static_cast<std::uint8_t>(bits >> 16 & 0xFF),
                    static_cast<std::uint8_t>(bits >> 24 & 0xFF)};
        }
    }
    return {};
}

}  // namespace ordax::FanKeyCodec
