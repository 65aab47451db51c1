#pragma once

#include <memory>
#include <mutex>

#include "shared/Protocols.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {

// Commands the fans from this process through the SMC fan service; the fan
// service's errors reach the caller unchanged. One operation at a time.
class LocalFanController final : public FanController {
  public:
    explicit LocalFanController(std::shared_ptr<SMCFanService> service);

    std::vector<FanLimits> readFans() override;
    void setManualMode(std::int64_t fanID, bool enabled) override;
    void setTargetRPM(std::int64_t fanID, double rpm) override;
    void resetAuto() override;

  private:
    std::mutex lock_;
    std::shared_ptr<SMCFanService> service_;
};

}  // namespace ordax
