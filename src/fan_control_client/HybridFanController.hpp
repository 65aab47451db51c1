#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "fan_control_client/HelperFanController.hpp"
#include "shared/Protocols.hpp"

namespace ordax {

// Sends every request to the helper first. At the first failure the helper reports, or a helper
// that answers it is not alive, it turns to the in-process controller for good: reads from then on
// always, writes only when `allowLocalWriteFallback` (the "--hybrid-fans" launch flag). A time-out
// never leads there: the helper may just be slow, and one that is not running reads as a time-out.
// Only a hand-back (`resetAuto`) that times out is also tried locally, when local writes are
// allowed, without turning the writes that follow to the local side. What the local side reads,
// takes and hands back on its own is passed to the helper's side, whose late writes may land
// among it.
class HybridFanController final : public FanController {
  public:
    HybridFanController(std::shared_ptr<HelperFanController> helper,
                        std::shared_ptr<FanController> local, bool allowLocalWriteFallback);

    std::vector<FanLimits> readFans() override;
    void setManualMode(std::int64_t fanID, bool enabled) override;
    void setTargetRPM(std::int64_t fanID, double rpm) override;
    void resetAuto() override;
    // The helper's late replies; the local side answers every request in time.
    LateFanReplies takeLateReplies() override;
    bool requestMayStillLand() override;
    // Always asks the helper, also after the switch to local.
    std::optional<std::string> helperVersion();

    bool prefersLocal() const { return prefersLocal_.load(); }

  private:
    // Whether the write went to the local side.
    template <class Operation>
    bool write(Operation operation);

    const std::shared_ptr<HelperFanController> helper_;
    const std::shared_ptr<FanController> local_;
    const bool allowLocalWriteFallback_;
    std::atomic<bool> prefersLocal_{false};
};

}  // namespace ordax
