#pragma once

#include <filesystem>
#include <memory>

#include "app/LaunchOptions.hpp"
#include "control_loop/ControlLoop.hpp"
#include "policy/HardwareCapabilityTracker.hpp"
#include "shared/Clock.hpp"
#include "shared/Protocols.hpp"

namespace ordax {

// Builds the core objects the runtime owns. The product's factory builds the
// real ones against the machine (or the simulated machine) and the helper;
// tests hand in a factory of their own with simulated parts and a temporary
// database.
class AppCoreFactory {
  public:
    virtual ~AppCoreFactory() = default;

    // Event times, and the control loop's pauses.
    virtual std::shared_ptr<const Clock> clock() = 0;
    virtual std::shared_ptr<HardwareCapabilityTracker> makeCapabilityTracker() = 0;
    virtual std::shared_ptr<TelemetryProvider> makeTelemetryProvider() = 0;
    virtual std::shared_ptr<FanController> makeFanController(const LaunchOptions& options) = 0;
    virtual std::shared_ptr<PersistentStore> makeStore(const std::filesystem::path& database) = 0;
};

// The real objects: the SMC and performance-report samplers, the fan controller
// the launch flags choose, the capture database.
class ProductCoreFactory final : public AppCoreFactory {
  public:
    std::shared_ptr<const Clock> clock() override;
    std::shared_ptr<HardwareCapabilityTracker> makeCapabilityTracker() override;
    std::shared_ptr<TelemetryProvider> makeTelemetryProvider() override;
    std::shared_ptr<FanController> makeFanController(const LaunchOptions& options) override;
    std::shared_ptr<PersistentStore> makeStore(const std::filesystem::path& database) override;

  private:
    std::shared_ptr<const Clock> clock_ = std::make_shared<SystemClock>();
};

}  // namespace ordax
