#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace ordax {

// Each stored or shown enumeration specialises EnumTraits with its cases and
// raw texts, in declaration order:
//   template <> struct EnumTraits<ControlMode> {
//       static constexpr std::array<std::pair<ControlMode, std::string_view>, 4> cases{...};
//   };
template <class E>
struct EnumTraits;

template <class E>
concept TextEnum = requires {
    EnumTraits<E>::cases;
};

template <TextEnum E>
constexpr std::string_view toString(E value) {
    for (const auto& [candidate, text] : EnumTraits<E>::cases) {
        if (candidate == value) {
            return text;
        }
    }
    return {};
}

// An unknown text is no value: no enumeration falls back to a default case.
template <TextEnum E>
constexpr std::optional<E> fromString(std::string_view text) {
    for (const auto& [candidate, raw] : EnumTraits<E>::cases) {
        if (raw == text) {
            return candidate;
        }
    }
    return std::nullopt;
}

template <TextEnum E>
constexpr auto allCases() {
    std::array<E, EnumTraits<E>::cases.size()> result{};
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] = EnumTraits<E>::cases[i].first;
    }
    return result;
}

}  // namespace ordax
