/*
 * Checks the conversion between RPM values and the bytes of two fan key formats. In fpe2 two
 * bytes, high byte first, count quarter RPMs; flt holds a four-byte float with the low byte first.
 * Decoding ignores extra bytes and gives 0 for too few, so a zero does not prove that a speed of
 * zero was stored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/FanKeyCodec.hpp"

namespace ordax {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FanKeyDataType, RawValuesAreFourCharacters) {
    // The raw text is padded to four characters, so the trailing space is part of it and "flt"
    // without it is refused.
    EXPECT_EQ(toString(FanKeyDataType::flt), "flt ");
    EXPECT_EQ(fromString<FanKeyDataType>("fpe2"), FanKeyDataType::fpe2);
    EXPECT_FALSE(fromString<FanKeyDataType>("flt").has_value());
    EXPECT_FALSE(fromString<FanKeyDataType>("sp78").has_value());
}

TEST(FanKeyCodec, Decode) {
    // 0x1F40 is 8000 quarters, or 2000 RPM, and 0xFFFF is 65535 quarters, or 16383.75, the highest
    // fpe2 value.
    const std::vector<std::tuple<FanKeyDataType, Bytes, double>> cases = {
        {FanKeyDataType::fpe2, {0x1F, 0x40}, 2000.0},
        {FanKeyDataType::fpe2, {0x1F, 0x40, 0xAA}, 2000.0},
        {FanKeyDataType::fpe2, {0xFF, 0xFF}, 16383.75},
        {FanKeyDataType::fpe2, {0x00, 0x01}, 0.25},
        {FanKeyDataType::fpe2, {0x1F}, 0.0},
        {FanKeyDataType::fpe2, {}, 0.0},
        {FanKeyDataType::flt, {0x00, 0x80, 0xBB, 0x44}, 1500.0},
        {FanKeyDataType::flt, {0x00, 0x80, 0xBB, 0x44, 0x99}, 1500.0},
        {FanKeyDataType::flt, {0x00, 0x80, 0xBB}, 0.0},
    };
    for (const auto& [type, bytes, expected] : cases) {
        EXPECT_EQ(FanKeyCodec::decodeRPM(type, bytes), expected)
            << toString(type) << " with " << bytes.size() << " bytes";
    }
}

TEST(FanKeyCodec, EncodeFpe2ClampsAndTruncates) {
    // Values outside the range are clamped to its ends and NaN becomes zero, since converting such
    // doubles to an integer directly is undefined in C++. Fractions are cut, not rounded: 1000.24
    // makes 4000.96 quarters and is stored as 4000, while 1000.25 makes 4001.
    const std::vector<std::pair<double, Bytes>> cases = {
        {2000.0, {0x1F, 0x40}},
        {20000.0, {0xFF, 0xFF}},
        {16383.75, {0xFF, 0xFF}},
        {std::numeric_limits<double>::infinity(), {0xFF, 0xFF}},
        {-5.0, {0x00, 0x00}},
        {-std::numeric_limits<double>::infinity(), {0x00, 0x00}},
        {std::numeric_limits<double>::quiet_NaN(), {0x00, 0x00}},
        {1000.1, {0x0F, 0xA0}},
        {1000.24, {0x0F, 0xA0}},
        {1000.25, {0x0F, 0xA1}},
    };
    for (const auto& [rpm, expected] : cases) {
        EXPECT_EQ(FanKeyCodec::encodeRPM(rpm, FanKeyDataType::fpe2), expected) << rpm;
    }
}

TEST(FanKeyCodec, FltRoundTripsThroughTheNearestFloat) {
    EXPECT_EQ(FanKeyCodec::encodeRPM(1500.0, FanKeyDataType::flt), (Bytes{0x00, 0x80, 0xBB, 0x44}));
    // A float holds these four values exactly, so they come back unchanged. 0.1 does not fit and
    // returns as the nearest float.
    for (double rpm : {1500.0, 0.0, 1234.5, 6000.0}) {
        EXPECT_EQ(FanKeyCodec::decodeRPM(FanKeyDataType::flt,
                                         FanKeyCodec::encodeRPM(rpm, FanKeyDataType::flt)),
                  rpm);
    }
    const double tenth = FanKeyCodec::decodeRPM(FanKeyDataType::flt,
                                                FanKeyCodec::encodeRPM(0.1, FanKeyDataType::flt));
    EXPECT_EQ(tenth, static_cast<double>(0.1f));
    // Beyond the float range: infinity, never undefined conversion.
    EXPECT_TRUE(std::isinf(FanKeyCodec::decodeRPM(
        FanKeyDataType::flt, FanKeyCodec::encodeRPM(1e300, FanKeyDataType::flt))));
    // Unlike fpe2, flt carries NaN through. It needs isnan, because NaN does not equal itself.
    EXPECT_TRUE(std::isnan(FanKeyCodec::decodeRPM(
        FanKeyDataType::flt,
        FanKeyCodec::encodeRPM(std::numeric_limits<double>::quiet_NaN(), FanKeyDataType::flt))));
}

}  // namespace
}  // namespace ordax
