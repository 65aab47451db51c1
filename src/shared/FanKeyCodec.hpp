#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shared/EnumText.hpp"

namespace ordax {

// The two encodings SMC fan keys use.
enum class FanKeyDataType {
    flt,   // 32-bit IEEE float, least significant byte first
    fpe2,  // unsigned 16-bit fixed point, 2 fraction bits, most significant byte first
};

template <>
struct EnumTraits<FanKeyDataType> {
    static constexpr std::array<std::pair<FanKeyDataType, std::string_view>, 2> cases{{
        {FanKeyDataType::flt, "flt "},
        {FanKeyDataType::fpe2, "fpe2"},
    }};
};

// Fan speed to and from the raw bytes of a fan key. The SMC bridge converts
// every "flt" and "fpe2" value, fan key or not, through these two functions.
namespace FanKeyCodec {

// The largest speed fpe2 holds: 65535 / 4.
inline constexpr double kFpe2MaxRPM = 16383.75;

// Too few bytes for the encoding give 0; bytes beyond it are ignored.
double decodeRPM(FanKeyDataType dataType, std::span<const std::uint8_t> bytes);

// fpe2 clamps to [0, 16383.75] (not-a-number is 0) and drops the part below a
// quarter; flt rounds to the nearest 32-bit float.
std::vector<std::uint8_t> encodeRPM(double rpm, FanKeyDataType dataType);

}  // namespace FanKeyCodec

}  // namespace ordax
