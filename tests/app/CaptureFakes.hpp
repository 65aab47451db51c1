#pragma once

#include <string>

#include "AppRuntimeHarness.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/MainThread.hpp"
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

}  // namespace ordax::test
