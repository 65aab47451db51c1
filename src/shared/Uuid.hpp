#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ordax {

// A 128-bit identity. Its text form is the usual 8-4-4-4-12 hexadecimal
// grouping, written in upper case; either case is accepted when reading.
class Uuid {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh random (version 4) identity.
    static Uuid random();
    static std::optional<Uuid> fromString(std::string_view text);

    std::string text() const;
    const Bytes& bytes() const { return bytes_; }

    bool operator==(const Uuid&) const = default;

  private:
    Bytes bytes_{};
};

}  // namespace ordax
