#include "profiling/CaptureRestorer.hpp"

#include <utility>

#include "shared/FailureText.hpp"

namespace ordax {

CaptureRestorer::CaptureRestorer(std::shared_ptr<CaptureService> service,
                                 std::shared_ptr<CaptureFinalizer> finalizer)
    : service_(std::move(service)), finalizer_(std::move(finalizer)) {}

CaptureRestoration CaptureRestorer::restore(Date now) {
    CaptureRestoration result;
    bool abandonedRunsEnded = false;
    try {
        const std::size_t closed = service_->closeAbandonedRuns(now).size();
        abandonedRunsEnded = true;
        result.latestCompleted = service_->latestCompletedRun();
        result.abandonedRunsClosed = closed;
        if (const auto open = service_->latestOpenRun()) {
            if (const auto workflow = CaptureWorkflow::of(*open)) {
                result.resumable = ResumableCapture{*open, *workflow};
            }
        }
    } catch (...) {
        result.failure = currentFailureText();
        result.events.push_back("Capture state restore failed: " + *result.failure);
    }
    // Read after the abandoned runs are closed: a capture that ran when the
    // process ended, or was killed while being stopped, has ended by now and
    // is finalised with the rest. Until they are, its export would fail; it
    // waits for a launch that can close it.
    if (!abandonedRunsEnded) {
        return result;
    }
    try {
        CaptureFinalizer::Resumable resumable = finalizer_->resumable();
        result.unfinished = std::move(resumable.exports);
        result.events.insert(result.events.end(), resumable.events.begin(), resumable.events.end());
    } catch (...) {
        result.events.push_back("Unfinished capture exports could not be read: " +
                                currentFailureText());
    }
    return result;
}

}  // namespace ordax
