#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control_loop/ControlLoop.hpp"
#include "fan_control_client/SimulatedFanController.hpp"
#include "profiling/ProfilingService.hpp"
#include "shared/Defaults.hpp"
#include "store/SQLiteStore.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/IOReportSampler.hpp"
#include "telemetry_bridge/NativePowerManagementSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SystemTelemetryProvider.hpp"

namespace ordax {
namespace {

// The whole road of learning: a private simulated machine in stepped time,
// the real samplers and telemetry provider, the control loop writing through
// the live store, and the profiling service running the captures and the
// refresh on the same capture database, everything on one manual clock.
class AdaptiveRefreshOnTheMachine : public ::testing::Test {
  protected:
    test::SimulatedHardware machine;
    test::TemporaryDirectory folder;
    // In an existing folder: the live store opens the file when it is made.
    const std::filesystem::path path = folder / "ordax.sqlite";
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(dateFromUnixSeconds(1'750'000'000.0));
    std::shared_ptr<EventRing> events = std::make_shared<EventRing>(160, 300, clock);
    ProfilingService service{events, path, clock};
    std::shared_ptr<SystemTelemetryProvider> provider = std::make_shared<SystemTelemetryProvider>(
        std::make_shared<AppleSMCSnapshotSampler>(std::make_shared<SMCBridge>(),
                                                  std::make_shared<IOReportSampler>()),
        std::make_shared<NativePowerManagementSampler>(),
        SystemTelemetryProvider::Environment{clock, {}, {}});
    ControlLoop loop{provider,
                     std::make_shared<SimulatedFanController>(),
                     std::make_shared<SQLiteStore>(path, clock),
                     events,
                     nullptr,
                     ControlLoop::Environment{clock}};

    // One capture of `seconds` under a steady load: the loop ticks four times a
    // second on the machine's samples while the run is active, as the capture
    // coordinator has it do between the start and the end of the run.
    std::int64_t capture(double cpuLoad, double gpuLoad, int seconds) {
        machine.setLoad(cpuLoad, gpuLoad);
        const std::int64_t runID =
            service.startRun(ProfilingScenario::mixedStress, ControlMode::performance, "capture");
        loop.setActiveProfilingRunID(runID);
        for (int tick = 0; tick < seconds * 4; ++tick) {
            machine.advance(0.25);
            clock->advance(Seconds(0.25));
            provider->emitSample();
            loop.tickNow(*provider->latestSample());
        }
        loop.setActiveProfilingRunID(std::nullopt);
        service.endRun(runID);
        clock->advance(Seconds(30));
        machine.advance(30);
        return runID;
    }

    bool hasEventStartingWith(const std::string& prefix) {
        for (const RuntimeEvent& event : events->snapshot()) {
            if (event.message.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(AdaptiveRefreshOnTheMachine, TheThirdCaptureTrainsAModelThatTheLoopThenUses) {
    loop.setMode(ControlMode::performance);
    const LearnedModel baseline = Defaults::defaultModel();
    struct Load {
        double cpu;
        double gpu;
        int seconds;
    };
    std::vector<AdaptiveModelRefreshResult> results;
    for (const Load& load : {Load{0.3, 0.1, 12}, Load{0.9, 0.4, 16}, Load{0.6, 1.0, 20}}) {
        const std::int64_t runID = capture(load.cpu, load.gpu, load.seconds);
        EXPECT_EQ(
            service
                .sampleRows(service.runRecord(runID).startedAt, *service.runRecord(runID).endedAt)
                .size(),
            static_cast<std::size_t>(load.seconds * 4))
            << "every tick's sample is recorded inside its run";
        results.push_back(service.refreshAdaptiveModel(runID, baseline));
        loop.updateAdaptiveModel(results.back().activeModel);
        EXPECT_EQ(loop.adaptiveModel(), results.back().activeModel);
    }

    EXPECT_EQ(results[0].message, "Adaptive model warm-up 1/3 runs");
    EXPECT_EQ(results[1].message, "Adaptive model warm-up 2/3 runs");
    EXPECT_EQ(results[1].activeModel, std::nullopt) << "no model before the third capture";

    const AdaptiveModelRefreshResult& trained = results[2];
    EXPECT_TRUE(hasEventStartingWith("Adaptive evaluator scorecard: "));
    EXPECT_TRUE(trained.promoted) << trained.message;
    ASSERT_TRUE(trained.activeModel);
    EXPECT_EQ(trained.activeModel->trainedRunIDs, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(loop.adaptiveModel(), trained.activeModel);
    // The controller parameters learnt for it wait for the next start.
    EXPECT_TRUE(service.latestAdaptiveParameterState().params);
}

}  // namespace
}  // namespace ordax
