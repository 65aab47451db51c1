#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/Protocols.hpp"

namespace ordax {

// Where the simulated controller gets live fan readings; may throw.
class FanTelemetryReading {
  public:
    virtual ~FanTelemetryReading() = default;
    virtual std::vector<FanLimits> readFans() = 0;
};

// A fan controller that never commands a fan: reads are the live SMC readings
// overlaid with the manual flags and targets set through it, and writes only
// change that overlay. Nothing fails. One operation at a time.
class SimulatedFanController final : public FanController {
  public:
    // Over the live fans of this machine (an SMC fan service on a new bridge).
    SimulatedFanController();
    explicit SimulatedFanController(std::shared_ptr<FanTelemetryReading> liveReader);

    std::vector<FanLimits> readFans() override;
    void setManualMode(std::int64_t fanID, bool enabled) override;
    void setTargetRPM(std::int64_t fanID, double rpm) override;
    void resetAuto() override;

    // The live readings with the overlay applied (targets clamped to each fan).
    std::vector<FanLimits> mergeLiveTelemetry(const std::vector<FanLimits>& live) const;

  private:
    std::mutex lock_;
    std::shared_ptr<FanTelemetryReading> liveReader_;
    std::vector<FanLimits> fans_;
    std::map<std::int64_t, bool> manualModeByFanID_;
    std::map<std::int64_t, double> simulatedTargetByFanID_;
};

}  // namespace ordax
