#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "profiling/ExportedMachineSnapshot.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "shared/Clock.hpp"
#include "shared/EventRing.hpp"
#include "shared/FanLimits.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/MachineIdentity.hpp"
#include "shared/TelemetrySample.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/ProfilingServiceError.hpp"
#include "store/RunDataRows.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// Owns the profiling runs (captures) in the capture database: starts and ends
// them, closes the ones a previous process left open, records throttle events
// against them and answers the run queries. It holds no connection between
// operations: each opens its own through ProfilingDatabase and closes it on
// every path. Operations run one at a time; an operation may call another.
// What it did goes to the shared event ring, never to the database.
class ProfilingService {
  public:
    ProfilingService(std::shared_ptr<EventRing> eventRing, std::filesystem::path dbPath,
                     std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

    ProfilingService(const ProfilingService&) = delete;
    ProfilingService& operator=(const ProfilingService&) = delete;

    // The learned strict GPU clock floor ratio, cached once read.
    std::optional<double> cachedStrictGPUClockFloorRatio() const;
    void setCachedStrictGPUClockFloorRatio(std::optional<double> ratio);
    bool strictGPUClockFloorRatioCacheValid() const;
    void setStrictGPUClockFloorRatioCacheValid(bool valid);

    const std::filesystem::path& dbPath() const { return dbPath_; }

    // For each stress scenario, three quiet passes then three performance
    // passes of 900 s: 18 in all.
    static std::vector<ProfilingPassPlan> defaultPlan();

    // Closes every abandoned run first, then opens a new one. The model id and
    // source are trimmed (an empty source reads "unknown"); the notes are kept
    // as given. Fails with invalidModelID when the model id is blank.
    std::int64_t startRun(ProfilingScenario scenario, ControlMode mode, const std::string& modelID,
                          const std::string& modelSource, const std::string& notes);
    std::int64_t startRun(ProfilingScenario scenario, ControlMode mode, const std::string& notes);

    // Ends an open run now. An unknown id fails with runNotFound and a run that
    // already ended with invalidRunState; neither changes anything, so a run's
    // window never grows over the rows of a later run.
    void endRun(std::int64_t runID);

    void recordThrottleEvent(std::int64_t runID, const std::string& type,
                             const std::string& severity, const TelemetrySample& sample,
                             double cpuFreqDrop, double gpuFreqDrop);

    ProfilingRunRecord runRecord(std::int64_t runID);
    // The open run that started last (the larger id on a tie).
    std::optional<ProfilingRunRecord> latestOpenRun();
    // Ends every open run at endedAt, or at its own start when that is later,
    // oldest first; answers the runs so closed.
    std::vector<ProfilingRunRecord> closeAbandonedRuns(Date endedAt);
    // The run that ended last.
    std::optional<ProfilingRunRecord> latestCompletedRun();
    // The stored model id of the run that ended last with a non-blank model id,
    // among the runs of that source when one is given.
    std::optional<std::string> latestRunModelID(const std::optional<std::string>& source);

    // Writes an ended run into a new folder: samples.csv, model.json,
    // machine.json and, for the beta and developer captures, the probe census.
    // The folder is created afresh; when `directory` is taken, the first free
    // of "<name>-2", "<name>-3" … is used, and the result names the folder
    // used. A census failure is only reported as a warning event; any other
    // failure ends the export and leaves what was written.
    ProfilingExportArtifacts exportArtifacts(
        std::int64_t runID, const std::filesystem::path& directory, const LearnedModel& model,
        const MachineCapabilityIdentity& machineIdentity,
        const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
        const std::optional<std::vector<FanLimits>>& observedFanInventory);

    // Deletes every row of an ended run and the run itself in one transaction,
    // after its export: samples and their probes, runtime events and untagged
    // control events by the run's window, the rest by its id. The machine's
    // model registry and parameter state stay. Any failure rolls back.
    ProfilingExportPruneResult pruneExportedRunData(std::int64_t runID);

    // The run data readers of the export and the learning code; each opens its
    // own connection. Windows include both ends; rows come oldest first.
    std::vector<PersistedSampleRow> sampleRows(Date from, Date to);
    std::vector<ThrottleRow> throttleRows(std::int64_t runID);
    // The rows tagged with the run, and the untagged ones inside the window;
    // a row of another run never, even inside the window.
    std::vector<ControlEventRow> controlRows(std::int64_t runID, Date from, Date to);
    std::optional<RunOutcomeExportRow> runOutcomeRow(std::int64_t runID);

  private:
    enum class RunState { open, completed };

    SQLiteConnection openDB() const;
    std::optional<ProfilingRunRecord> latestRunRecord(RunState state);
    std::vector<ProfilingRunRecord> openRunRecords(const SQLiteConnection& db);
    void report(EventLevel level, std::string message);
    void writeProbeCensus(const ProfilingRunRecord& run,
                          const std::vector<PersistedSampleRow>& rows,
                          std::vector<std::string> payloadKeys,
                          const ExportedMachineSnapshot& machineSnapshot,
                          const std::filesystem::path& folder);

    mutable std::recursive_mutex mutex_;
    const std::shared_ptr<EventRing> eventRing_;
    const std::filesystem::path dbPath_;
    const std::shared_ptr<const Clock> clock_;
    std::optional<double> cachedStrictGPUClockFloorRatio_;
    bool strictGPUClockFloorRatioCacheValid_ = false;
};

}  // namespace ordax
