#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ordax::test {

// A CBOR head: major type and an argument of eight bytes.
inline std::vector<std::uint8_t> cborHead64(std::uint8_t major, std::uint64_t argument) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>((major << 5) | 27)};
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(argument >> shift));
    }
    return bytes;
}

// `message` (a CBOR map) with its last value, which must be one byte long, replaced by an array
// that announces 2^63 - 1 elements.
inline std::vector<std::uint8_t> withHugeLastArray(std::vector<std::uint8_t> message) {
    message.pop_back();
    auto huge = cborHead64(4, 0x7FFF'FFFF'FFFF'FFFFull);
    message.insert(message.end(), huge.begin(), huge.end());
    return message;
}

// Bodies that announce more than a decoder may take on trust, or nest deeper than its stack
// allows; named for the test's messages.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> hostileCborBodies() {
    return {
        {"an array of 2^63 - 1 elements", cborHead64(4, 0x7FFF'FFFF'FFFF'FFFFull)},
        {"a map of 2^60 pairs", cborHead64(5, 1ull << 60)},
        {"arrays nested 100,000 deep", std::vector<std::uint8_t>(100'000, 0x81)},
    };
}

}  // namespace ordax::test
