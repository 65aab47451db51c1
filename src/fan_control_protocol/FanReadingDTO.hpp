#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/xpc/Connection.hpp"
#include "shared/FanLimits.hpp"

namespace ordax {

// One fan reading as it crosses the connection to the fan-control helper: a keyed archive named
// "FanReadingDTO" with the six keys of FanLimits.
class FanReadingDTO final : public platform::xpc::Codable {
  public:
    static constexpr std::string_view kClassName = "FanReadingDTO";
    static constexpr bool kSupportsSecureCoding = true;

    std::int64_t fanID = 0;
    double minRPM = 0.0;
    double maxRPM = 0.0;
    double currentRPM = 0.0;
    double targetRPM = 0.0;
    bool supportsManual = false;

    FanReadingDTO() = default;
    explicit FanReadingDTO(const FanLimits& fan);

    FanLimits toModel() const;

    std::string className() const override { return std::string(kClassName); }
    void encode(platform::xpc::KeyedArchiver& archiver) const override;
    // Never fails: a missing key leaves its field at 0, 0.0 or false.
    static std::shared_ptr<const FanReadingDTO> decode(
        const platform::xpc::KeyedUnarchiver& unarchiver);
};

}  // namespace ordax
