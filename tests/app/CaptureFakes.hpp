#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "AppRuntimeHarness.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/MainThread.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "support/CaptureFakes.hpp"

namespace ordax::test {

// Lets every queued call of the coordinator and everything it handed back to
// the main thread run to the end.
inline bool settle(const CaptureCoordinator& coordinator) {
    int quietRounds = 0;
    return waitUntil([&] {
        quietRounds = coordinator.idle() && pendingMainThreadWork() == 0 ? quietRounds + 1 : 0;
        return quietRounds >= 3;
    });
}

// A model whose summary reads "threshold 50%, avg lead 900ms, misses 3".
inline AdaptiveLeadModel leadModel(std::string name, std::int64_t version) {
    AdaptiveLeadModel model;
    model.predictorName = std::move(name);
    model.version = version;
    model.warningThreshold = 0.5;
    model.metrics.averageLeadTimeMs = 900.4;
    model.metrics.throttleMissCount = 3;
    return model;
}

// A coordinator's setup over the given fakes, recording its failures in
// `events`, with its exports and remembered stops under `folder`, and
// a workload runner that never touches the GPU.
inline CaptureCoordinator::Setup fakeCaptureSetup(
    std::shared_ptr<CaptureCoordinator::Loop> loop,
    std::shared_ptr<CaptureCoordinator::Service> service, std::shared_ptr<const Clock> clock,
    std::shared_ptr<EventRing> events, const std::filesystem::path& folder) {
    CaptureCoordinator::Setup setup;
    setup.loop = std::move(loop);
    setup.service = std::move(service);
    setup.clock = std::move(clock);
    setup.events = std::move(events);
    setup.pendingExportsFolder = folder / "pending";
    setup.profilesBaseDirectory = [folder] { return folder / "profiles"; };
    setup.modelIdentifier = [] { return std::string("Mac99,1"); };
    setup.reveal = [](const std::filesystem::path&, const std::function<void(bool)>& answer) {
        answer(true);
    };
    ProfilingWorkloadRunner::Environment workload;
    workload.allowGPU = false;
    setup.workloadRunner = std::make_shared<ProfilingWorkloadRunner>(workload);
    return setup;
}

}  // namespace ordax::test
