/*
 * Assembles the objects that read the sensors, drive the fans and keep the captures, and hands
 * them out as shared pointers. The base class builds the profiling parts on top of the virtual
 * clock(), so a factory that supplies only the hardware parts, the store and a clock still gets
 * working profiling. The product factory passes its one clock to the telemetry provider, the store
 * and the profiling service alike. Apart from that clock a factory keeps nothing: a second call to
 * a make method builds a second object.
 */
#include "app/AppCoreFactory.hpp"

#include <string>

#include "app/CaptureCoreAdapters.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "fan_control_client/HybridFanController.hpp"
#include "fan_control_client/LocalFanController.hpp"
#include "fan_control_client/SimulatedFanController.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "profiling/ProfileExportBundler.hpp"
#include "store/SQLiteStore.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/IOReportSampler.hpp"
#include "telemetry_bridge/NativePowerManagementSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"
#include "telemetry_bridge/SystemTelemetryProvider.hpp"

namespace ordax {

namespace {

std::shared_ptr<XPCFanController> helperController() {
    return std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName));
}

// Each local controller has a bridge of its own; all bridges share the one
// process-wide SMC lock.
std::shared_ptr<LocalFanController> localController() {
    return std::make_shared<LocalFanController>(
        std::make_shared<SMCFanService>(std::make_shared<SMCBridge>()));
}

}  // namespace

std::shared_ptr<ProfilingService> AppCoreFactory::makeProfilingService(
    std::shared_ptr<EventRing> events, const std::filesystem::path& database) {
    // clock() is virtual, so the service runs on the clock of whichever factory is in use, a
    // test's own included.
    return std::make_shared<ProfilingService>(std::move(events), database, clock());
}

std::shared_ptr<CaptureCoordinator::Service> AppCoreFactory::makeCaptureService(
    std::shared_ptr<ProfilingService> service) {
    ProfilingCaptureService::BundleMaker createBundle = [](const std::filesystem::path& folder) {
        return ProfileExportBundler::createBundle(folder);
    };
    // The callback holds its own reference to the service and must be built before the service is
    // moved away below; afterwards the parameter is empty and the callback would capture null.
    ProfilingCaptureService::AdaptiveRefresh refresh =
        [service](std::int64_t runID, const LearnedModel& baselineModel) {
            return service->refreshAdaptiveModel(runID, baselineModel);
        };
    return std::make_shared<ProfilingCaptureService>(std::move(service), std::move(createBundle),
                                                     std::move(refresh));
}

std::shared_ptr<ProfilingWorkloadRunner> AppCoreFactory::makeWorkloadRunner() {
    return std::make_shared<ProfilingWorkloadRunner>();
}

LearntAdaptiveState AppCoreFactory::readLearntAdaptiveState(ProfilingService& service) {
    LearntAdaptiveState learnt;
    learnt.activeModel = service.activeAdaptiveModel();
    learnt.boundary = service.latestThrottleBoundaryEstimate();
    learnt.context = service.latestControlContextSnapshot();
    // A single read supplies both fields, so the controller parameters and the normalizers come
    // from the same stored state.
    const AdaptiveParameterState parameters = service.latestAdaptiveParameterState();
    learnt.controllerParameters = parameters.params;
    learnt.normalizers = parameters.normalizers;
    return learnt;
}

std::shared_ptr<const Clock> ProductCoreFactory::clock() {
    return clock_;
}

std::shared_ptr<HardwareCapabilityTracker> ProductCoreFactory::makeCapabilityTracker() {
    return std::make_shared<HardwareCapabilityTracker>();
}

std::shared_ptr<TelemetryProvider> ProductCoreFactory::makeTelemetryProvider() {
    // This bridge is separate from the one a local fan controller makes for itself.
    auto smc = std::make_shared<AppleSMCSnapshotSampler>(std::make_shared<SMCBridge>(),
                                                         std::make_shared<IOReportSampler>());
    // Only the clock is given here; the two other members of the environment are left at their
    // empty values.
    return std::make_shared<SystemTelemetryProvider>(
        smc, std::make_shared<NativePowerManagementSampler>(),
        SystemTelemetryProvider::Environment{clock_, {}, {}});
}

std::shared_ptr<FanController> ProductCoreFactory::makeFanController(const LaunchOptions& options) {
    // Only hybrid leaves the switch, and a value that matches no case ends there too, so the
    // caller gets a controller on every path.
    switch (options.fanControllerChoice()) {
        case FanControllerChoice::simulated:
            return std::make_shared<SimulatedFanController>();
        case FanControllerChoice::helperOnly:
            return helperController();
        case FanControllerChoice::localOnly:
            return localController();
        case FanControllerChoice::hybrid:
            break;
    }
    // Takes the helper's controller first and the local one second; the launch options decide
    // whether writes may fall back to the local one.
    return std::make_shared<HybridFanController>(helperController(), localController(),
                                                 options.allowsLocalWriteFallback());
}

std::shared_ptr<PersistentStore> ProductCoreFactory::makeStore(
    const std::filesystem::path& database) {
    return std::make_shared<SQLiteStore>(database, clock_);
}

}  // namespace ordax
