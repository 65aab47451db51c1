/*
 * Keeps the fixed facts of each capture workflow in one constant table and reads it both ways:
 * from a workflow to its model id, kind or card line, and from a stored run's model id back to the
 * workflow.
 */
#include "profiling/CaptureWorkflow.hpp"

#include <algorithm>

namespace ordax {

namespace {

struct WorkflowRow {
    ProfilingWorkflowSource workflow;
    std::string_view modelID;
    CaptureWorkflowKind kind;
    std::string_view runningMessage;
};

// Runs are stored under these model ids, so changing one leaves the runs already stored
// unrecognised. The ids must also stay distinct, because the first match wins.
constexpr std::array<WorkflowRow, 3> kWorkflows{{
    {ProfilingWorkflowSource::betaCapture, "background-capture", CaptureWorkflowKind::betaCapture,
     "Beta capture is running in the background"},
    {ProfilingWorkflowSource::developerTools, "developer-capture",
     CaptureWorkflowKind::developerCapture, "Developer capture is running in the background"},
    {ProfilingWorkflowSource::scriptedMatrix, "scripted-workload",
     CaptureWorkflowKind::scriptedMatrix, "Capturing live workload data"},
}};

// The search result is dereferenced without a test for the end, so a new workflow needs its row
// here first.
const WorkflowRow& rowOf(ProfilingWorkflowSource workflow) {
    return *std::find_if(kWorkflows.begin(), kWorkflows.end(),
                         [workflow](const WorkflowRow& row) { return row.workflow == workflow; });
}

}  // namespace

std::string_view CaptureWorkflow::modelID(ProfilingWorkflowSource workflow) {
    return rowOf(workflow).modelID;
}

std::string_view CaptureWorkflow::runningMessage(ProfilingWorkflowSource workflow) {
    return rowOf(workflow).runningMessage;
}

CaptureWorkflowKind CaptureWorkflow::kind(ProfilingWorkflowSource workflow) {
    return rowOf(workflow).kind;
}

std::optional<ProfilingWorkflowSource> CaptureWorkflow::of(const ProfilingRunRecord& run) {
    for (const WorkflowRow& row : kWorkflows) {
        if (run.modelID == row.modelID) {
            return row.workflow;
        }
    }
    // An unknown id is no error: CaptureRestorer then offers nothing to resume.
    return std::nullopt;
}

}  // namespace ordax
