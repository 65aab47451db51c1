#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiling/CaptureCollaborators.hpp"
#include "profiling/CaptureFinalizer.hpp"
#include "profiling/CaptureWorkflow.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "shared/ControlMode.hpp"
#include "shared/LearnedModel.hpp"

namespace ordax {

// One capture to start, as the run will store it.
struct CaptureStartRequest {
    // Set: the loop is switched to this mode before the run begins.
    std::optional<ControlMode> forcedMode;
    ProfilingScenario scenario = ProfilingScenario::realWorkflowCapture;
    // The mode the run is stored under.
    ControlMode mode = ControlMode::systemAuto;
    bool startWorkload = false;
    std::string notes;
    ProfilingWorkflowSource workflow = ProfilingWorkflowSource::betaCapture;
    std::string modelID;
    std::string modelSource;

    // The capture the card starts: the user's own work, no synthetic load, the
    // notes without blanks or line breaks at either end.
    static CaptureStartRequest betaCapture(std::string_view notes, ControlMode currentMode);
    // The capture card's line while this capture runs.
    std::string runningMessage() const;
};

// How a start went. A run that exists is started, even when the loop or the
// workload then failed: it is shown running so that it can be stopped.
struct CaptureStart {
    // The loop's model as the run began; absent when it was never read.
    std::optional<LearnedModel> baselineModel;
    // Absent: no run was made.
    std::optional<std::int64_t> runID;
    // Why no run was made, in the failing call's words.
    std::optional<std::string> failure;
    // Every failure on the way, as runtime-event texts in the order they happened.
    std::vector<std::string> events;
};

// How a stop went. A run whose end failed stays open and can be stopped again.
struct CaptureStop {
    bool ended = false;
    // Why the run did not end, in the failing call's words.
    std::optional<std::string> failure;
    std::vector<std::string> events;
};

// The steps that begin and end a capture's run against the loop, the profiling
// service and the workload, in the order the stored data needs them. Runs on
// whatever thread calls it; no collaborator's failure escapes.
class CaptureSession {
  public:
    struct Setup {
        std::shared_ptr<CaptureLoop> loop;
        std::shared_ptr<CaptureService> service;
        std::shared_ptr<CaptureWorkload> workload;
        // Remembers a stop for export before its run ends.
        std::shared_ptr<CaptureFinalizer> finalizer;
    };

    explicit CaptureSession(Setup setup);

    CaptureStart start(const CaptureStartRequest& request);
    // exportArtifacts: the run is remembered for its finalisation before it ends.
    CaptureStop stop(std::int64_t runID, bool exportArtifacts, bool packageBundle);
    // Has the loop write under a run an earlier process left open; the
    // runtime-event text when it could not.
    std::optional<std::string> resume(std::int64_t runID);

  private:
    Setup setup_;
};

}  // namespace ordax
