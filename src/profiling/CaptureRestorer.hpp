#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profiling/CaptureCollaborators.hpp"
#include "profiling/CaptureExportJournal.hpp"
#include "profiling/CaptureFinalizer.hpp"
#include "profiling/CaptureWorkflow.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "shared/Date.hpp"

namespace ordax {

// An open run of a known workflow, to carry on as the running capture.
struct ResumableCapture {
    ProfilingRunRecord run;
    ProfilingWorkflowSource workflow = ProfilingWorkflowSource::betaCapture;
};

// What an earlier process left behind, as a launch finds it.
struct CaptureRestoration {
    // The run that ended last, when one has.
    std::optional<ProfilingRunRecord> latestCompleted;
    // How many runs an earlier process left open and are now closed; told only
    // once the last completed run is known as well.
    std::size_t abandonedRunsClosed = 0;
    // Those runs, as closed: each ends at its last sample (its start when it
    // has none), not at this launch.
    std::vector<ProfilingRunRecord> recovered;
    // Ended runs whose export is not complete (a finalisation a kill or a
    // failure interrupted, a capture that ran when the process ended), by run id.
    std::vector<PendingCaptureExport> unfinished;
    // Why the capture database could not be read; nothing after the failing
    // read is known, and nothing is resumed.
    std::optional<std::string> failure;
    // Absent when no run is open, its workflow is unknown or a read failed.
    std::optional<ResumableCapture> resumable;
    // Every failure, as runtime-event texts in the order they happened.
    std::vector<std::string> events;
};

// Reads back the capture state at launch: closes the runs an earlier process
// left open, finds the last completed run, the open run to resume and the
// interrupted finalisations to finish. Runs on whatever thread calls it; no
// collaborator's failure escapes.
class CaptureRestorer {
  public:
    // The time of the run's last stored sample, absent when it has none; may throw.
    using LastSampleReader = std::function<std::optional<Date>(const ProfilingRunRecord&)>;

    // Without a reader, runs left open end at the launch's time.
    CaptureRestorer(std::shared_ptr<CaptureService> service,
                    std::shared_ptr<CaptureFinalizer> finalizer,
                    LastSampleReader lastSampleAt = {});

    // now: the launch's time.
    CaptureRestoration restore(Date now);

  private:
    // When the runs left open ended: the open run's last sample, else its start.
    Date abandonedRunsEnd(Date now);

    std::shared_ptr<CaptureService> service_;
    std::shared_ptr<CaptureFinalizer> finalizer_;
    LastSampleReader lastSampleAt_;
};

}  // namespace ordax
