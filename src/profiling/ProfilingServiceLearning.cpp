// The learning operations of the profiling service: the refresh after a
// capture, the start-up reads of the learnt state, and the service's side of
// what the refresh reads and writes through.
#include "profiling/ProfilingService.hpp"

#include "learning/AdaptiveModelRegistry.hpp"
#include "learning/BaselineModel.hpp"
#include "store/MachineKey.hpp"

namespace ordax {

LearnedModel ProfilingService::deriveModel(std::int64_t runID) {
    // The lock is held while the learning code reads back through this service, which works
    // because the mutex is recursive: an operation called from inside another on the same thread
    // can lock it again.
    std::lock_guard lock(mutex_);
    return BaselineModel::deriveModel(runID, *this);
}

AdaptiveModelRefreshResult ProfilingService::refreshAdaptiveModel(
    std::int64_t runID, const LearnedModel& baselineModel) {
    // One lock spans the whole refresh, so no other operation that takes the mutex can run between
    // its reads and its writes.
    std::lock_guard lock(mutex_);
    return AdaptiveModelRefresh::refreshAdaptiveModel(runID, baselineModel, *this);
}

std::optional<AdaptiveLeadModel> ProfilingService::activeAdaptiveModel() {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    // The registry works on the connection opened just above, so `db` must be declared first:
    // locals are destroyed in reverse order and the connection outlives the registry.
    AdaptiveModelRegistry registry(db, machineKey(), *clock_, *eventRing_);
    return registry.activeAdaptiveModel().model;
}

std::optional<std::int64_t> ProfilingService::activeAdaptiveModelID() {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    AdaptiveModelRegistry registry(db, machineKey(), *clock_, *eventRing_);
    // Goes through the same registry read as activeAdaptiveModel(), repairs included. Each call
    // takes the lock separately, so a refresh may run between asking for the model and asking for
    // its id.
    return registry.activeAdaptiveModel().id;
}

std::optional<ThrottleBoundaryEstimate> ProfilingService::latestThrottleBoundaryEstimate() {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    return LearnedStateStore(db, machineKey(), *clock_).latestThrottleBoundaryEstimate();
}

std::optional<ControlContextSnapshot> ProfilingService::latestControlContextSnapshot() {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    return LearnedStateStore(db, machineKey(), *clock_).latestControlContextSnapshot();
}

AdaptiveParameterState ProfilingService::latestAdaptiveParameterState() {
    std::lock_guard lock(mutex_);
    const SQLiteConnection db = openDB();
    // Hands over the cache that currentStrictGPUClockFloorRatio() answers from, so a ratio learnt
    // during this read also changes what that method answers.
    return LearnedStateStore(db, machineKey(), *clock_)
        .latestAdaptiveParameterState(strictGPUClockFloorCache_);
}

std::optional<double> ProfilingService::currentStrictGPUClockFloorRatio() {
    std::lock_guard lock(mutex_);
    // Passes a way to connect instead of an open connection, leaving it to the cache whether one
    // is needed.
    return strictGPUClockFloorCache_.current([this] { return openDB(); });
}

RunWindow ProfilingService::runWindow(std::int64_t runID) {
    // An unknown run fails inside runRecord(); a run still open yields a window without an end.
    const ProfilingRunRecord run = runRecord(runID);
    return {run.startedAt, run.endedAt};
}

std::string ProfilingService::machineKey() {
    return MachineKey::current(machineValues_);
}

StrictGPUClockFloor::Cache& ProfilingService::strictGPUClockFloorCache() {
    return strictGPUClockFloorCache_;
}

EventRing& ProfilingService::eventRing() {
    return *eventRing_;
}

const Clock& ProfilingService::clock() {
    return *clock_;
}

}  // namespace ordax
