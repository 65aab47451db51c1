#pragma once

#include <filesystem>
#include <memory>

#include "app/CaptureCoordinator.hpp"
#include "app/LaunchOptions.hpp"
#include "control_loop/ControlLoop.hpp"
#include "policy/HardwareCapabilityTracker.hpp"
#include "profiling/ProfilingService.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/Clock.hpp"
#include "shared/EventRing.hpp"
#include "shared/Protocols.hpp"

namespace ordax {

class ProfilingWorkloadRunner;

// The machine's learnt adaptive state, read at start-up to seed the control loop.
struct LearntAdaptiveState {
    std::optional<AdaptiveLeadModel> activeModel;
    std::optional<ThrottleBoundaryEstimate> boundary;
    std::optional<ControlContextSnapshot> context;
    std::optional<AdaptiveControllerParameters> controllerParameters;
    std::optional<AdaptiveNormalizerState> normalizers;
};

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
    // The service of the runs on the same database as the store.
    virtual std::shared_ptr<ProfilingService> makeProfilingService(
        std::shared_ptr<EventRing> events, const std::filesystem::path& database);
    // What the capture coordinator uses of the service, learning and the archive packer.
    virtual std::shared_ptr<CaptureCoordinator::Service> makeCaptureService(
        std::shared_ptr<ProfilingService> service);
    // Made on the main thread.
    virtual std::shared_ptr<ProfilingWorkloadRunner> makeWorkloadRunner();
    // The four learnt-state reads, in order: the active adaptive model, the
    // newest throttle boundary, the newest context snapshot, the parameter
    // state. A failing read fails the whole; on the queue thread.
    virtual LearntAdaptiveState readLearntAdaptiveState(ProfilingService& service);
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
