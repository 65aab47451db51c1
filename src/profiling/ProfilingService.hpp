#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "learning/AdaptiveModelRefresh.hpp"
#include "learning/LearnedStateStore.hpp"
#include "learning/StrictGPUClockFloor.hpp"
#include "platform/sysctl/Sysctl.hpp"
#include "profiling/ExportedMachineSnapshot.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/AdaptiveLeadModel.hpp"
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
//
// It also keeps what learning knows of the machine: the adaptive model
// registry, the learnt control state and the outcome of every refreshed run.
// Learning reaches the capture database only through this service, so the
// service is what the refresh reads runs and opens connections through.
class ProfilingService : private AdaptiveRefreshService {
  public:
    // The machine's named system values give the key its learnt state is filed
    // under; they are read afresh by every operation that needs the key.
    ProfilingService(std::shared_ptr<EventRing> eventRing, std::filesystem::path dbPath,
                     std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>(),
                     const platform::SysctlReader& machineValues = platform::systemSysctl());

    ProfilingService(const ProfilingService&) = delete;
    ProfilingService& operator=(const ProfilingService&) = delete;

    // The strict GPU clock floor ratio learnt from throttle-free runs, learnt
    // once and cached until a refresh stores a new run outcome. Never fails: a
    // database that cannot be read caches no ratio.
    std::optional<double> currentStrictGPUClockFloorRatio();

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
    // machine.json, for the beta and developer captures the probe census, and
    // summary.md.
    // The files are written into a hidden folder beside `directory`, which
    // takes the folder's name only once complete: when `directory` is taken,
    // the first free of "<name>-2", "<name>-3" … is used, and the result names
    // the folder used. A census failure is only reported as a warning event;
    // any other failure ends the export and removes what was written.
    // `beforePlacing`, when given, is told the folder's final name and its
    // files just before the folder takes that name.
    ProfilingExportArtifacts exportArtifacts(
        std::int64_t runID, const std::filesystem::path& directory, const LearnedModel& model,
        const MachineCapabilityIdentity& machineIdentity,
        const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
        const std::optional<std::vector<FanLimits>>& observedFanInventory,
        const ExportPlacementNotice& beforePlacing = {});

    // Notes that the run's export, and its archive when one was asked for, is
    // complete: the run no longer waits for one, even while its rows are kept.
    // An unknown run fails with runNotFound.
    void markRunExported(std::int64_t runID);
    // The ended runs that still wait for their export, oldest end first.
    std::vector<ProfilingRunRecord> unexportedRuns();

    // Writes adaptive-learning-bundle.json into the folder (created when
    // missing; an earlier bundle is replaced): this machine's learnt state and
    // every run's outcome, read on one connection. Answers the file's path.
    std::filesystem::path exportAdaptiveBundle(const std::filesystem::path& folder);

    // Deletes every row of an ended run and the run itself in one transaction,
    // after its export: samples and their probes and runtime events by the
    // run's span (RunRowSpan: its window and the rows stored just outside it,
    // never as far as another run's), untagged control events by its window,
    // the rest by its id. The export reads the samples through the same span.
    // The machine's model registry and parameter state stay. Any failure
    // rolls back.
    ProfilingExportPruneResult pruneExportedRunData(std::int64_t runID);

    // The run data readers of the export and the learning code; each opens its
    // own connection. Windows include both ends; rows come oldest first.
    std::vector<PersistedSampleRow> sampleRows(Date from, Date to) override;
    std::vector<ThrottleRow> throttleRows(std::int64_t runID) override;
    // The rows tagged with the run, and the untagged ones inside the window;
    // a row of another run never, even inside the window.
    std::vector<ControlEventRow> controlRows(std::int64_t runID, Date from, Date to) override;
    std::optional<RunOutcomeExportRow> runOutcomeRow(std::int64_t runID);

    // The model learnt from an ended run's own rows (see BaselineModel). Fails
    // with ProfilingServiceError (runNotFound for an unknown run,
    // invalidRunState for an open one) or the reads' own failures.
    LearnedModel deriveModel(std::int64_t runID);

    // The learning step after a capture (see AdaptiveModelRefresh): scores the
    // model in use on the ended run, stores its outcome and learnt state, and
    // trains, promotes, keeps or rolls back the machine's model. Fails with
    // ProfilingServiceError (runNotFound for an unknown run) or the JSON error
    // of a stored model; what was written before a failure stays.
    AdaptiveModelRefreshResult refreshAdaptiveModel(std::int64_t runID,
                                                    const LearnedModel& baselineModel);

    // The start-up reads that seed the control loop, each on a connection of
    // its own. The model read repairs the registry as it goes (legacy pointer,
    // thermal-only reset, quarantine, bootstrap of the default), so in practice
    // it always answers a model.
    std::optional<AdaptiveLeadModel> activeAdaptiveModel();
    std::optional<std::int64_t> activeAdaptiveModelID();
    // The machine's newest stored records; a record that no longer decodes
    // reads as none.
    std::optional<ThrottleBoundaryEstimate> latestThrottleBoundaryEstimate();
    std::optional<ControlContextSnapshot> latestControlContextSnapshot();
    // The stored controller parameters and normalisers. When the machine has
    // them, the floor ratio is learnt afresh into the cache and the
    // parameters' floor ratio and ramp-down multiplier are repaired.
    AdaptiveParameterState latestAdaptiveParameterState();

  private:
    enum class RunState { open, completed };

    // What the refresh reads and writes through (AdaptiveRefreshService).
    SQLiteConnection openDB() override;
    RunWindow runWindow(std::int64_t runID) override;
    std::string machineKey() override;
    StrictGPUClockFloor::Cache& strictGPUClockFloorCache() override;
    EventRing& eventRing() override;
    const Clock& clock() override;

    std::optional<ProfilingRunRecord> latestRunRecord(RunState state);
    std::vector<ProfilingRunRecord> openRunRecords(const SQLiteConnection& db);
    void report(EventLevel level, std::string message);
    // The samples of an ended run's span (RunRowSpan), which its prune deletes.
    std::vector<PersistedSampleRow> runSampleRows(const ProfilingRunRecord& run);
    // Writes the export's files into the folder; answers it.
    std::filesystem::path writeExport(
        const ProfilingRunRecord& run, const LearnedModel& model,
        const MachineCapabilityIdentity& machineIdentity,
        const std::optional<HardwareCapabilityCalibration>& hardwareCapabilityCalibration,
        const std::optional<std::vector<FanLimits>>& observedFanInventory,
        const std::filesystem::path& folder);
    void writeProbeCensus(const ProfilingRunRecord& run,
                          const std::vector<PersistedSampleRow>& rows,
                          std::vector<std::string> payloadKeys,
                          const ExportedMachineSnapshot& machineSnapshot,
                          const std::filesystem::path& folder);

    mutable std::recursive_mutex mutex_;
    const std::shared_ptr<EventRing> eventRing_;
    const std::filesystem::path dbPath_;
    const std::shared_ptr<const Clock> clock_;
    const platform::SysctlReader& machineValues_;
    StrictGPUClockFloor::Cache strictGPUClockFloorCache_;
};

}  // namespace ordax
