#include "profiling/CaptureSession.hpp"

#include <utility>

#include "shared/FailureText.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

CaptureStartRequest CaptureStartRequest::betaCapture(std::string_view notes,
                                                     ControlMode currentMode) {
    CaptureStartRequest request;
    request.scenario = ProfilingScenario::realWorkflowCapture;
    request.mode = currentMode;
    request.notes = trimmingWhitespaceAndNewlines(notes);
    request.workflow = ProfilingWorkflowSource::betaCapture;
    request.modelID = std::string(CaptureWorkflow::modelID(request.workflow));
    request.modelSource = std::string(CaptureWorkflow::betaModelSource);
    return request;
}

std::string CaptureStartRequest::runningMessage() const {
    if (startWorkload) {
        return "Running scripted " + std::string(toString(scenario));
    }
    return std::string(CaptureWorkflow::runningMessage(workflow));
}

CaptureSession::CaptureSession(Setup setup) : setup_(std::move(setup)) {}

CaptureStart CaptureSession::start(const CaptureStartRequest& request) {
    CaptureStart result;
    try {
        if (request.forcedMode) {
            setup_.loop->setMode(*request.forcedMode);
        }
        result.baselineModel = setup_.loop->model();
        result.runID = setup_.service->startRun(request.scenario, request.mode, request.modelID,
                                                request.modelSource, request.notes);
    } catch (...) {
        result.failure = currentFailureText();
        result.events.push_back("Capture start failed: " + *result.failure);
        // A run id an earlier capture left in the loop must not catch this one's rows.
        try {
            setup_.loop->setActiveProfilingRunID(std::nullopt);
        } catch (...) {
            result.events.push_back("Capture start failed: " + currentFailureText());
        }
        return result;
    }
    try {
        setup_.loop->setActiveProfilingRunID(*result.runID);
        if (request.startWorkload) {
            setup_.workload->start(request.scenario);
        } else {
            setup_.workload->stop();
        }
    } catch (...) {
        result.events.push_back("Capture run " + std::to_string(*result.runID) +
                                " started incompletely: " + currentFailureText());
    }
    return result;
}

CaptureStop CaptureSession::stop(std::int64_t runID, bool exportArtifacts, bool packageBundle) {
    CaptureStop result;
    // Remembered before the run ends, so that a kill from here on leaves a run
    // the next launch finalises.
    if (exportArtifacts) {
        try {
            setup_.finalizer->recordPending(runID, packageBundle);
        } catch (...) {
            result.events.push_back(
                CaptureStepFailure{CaptureFinalizationStep::journal, currentFailureText()}
                    .eventMessage(runID));
        }
    }
    try {
        setup_.workload->stop();
        // The loop stops writing under the run before the run ends: a row
        // written in between would lie after the run's end and belong to none.
        setup_.loop->setActiveProfilingRunID(std::nullopt);
        setup_.service->endRun(runID);
    } catch (...) {
        result.failure = currentFailureText();
        result.events.push_back("Capture run " + std::to_string(runID) +
                                " stop failed: " + *result.failure);
        // The run stays open: the next launch would otherwise export it as stopped.
        try {
            setup_.finalizer->forgetPending(runID);
        } catch (...) {
        }
        return result;
    }
    result.ended = true;
    return result;
}

std::optional<std::string> CaptureSession::resume(std::int64_t runID) {
    try {
        setup_.loop->setActiveProfilingRunID(runID);
    } catch (...) {
        return "Capture run " + std::to_string(runID) +
               " resumed incompletely: " + currentFailureText();
    }
    return std::nullopt;
}

}  // namespace ordax
