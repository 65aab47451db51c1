#include "profiling/CaptureRestorer.hpp"

#include <algorithm>
#include <utility>

#include "shared/FailureText.hpp"

namespace ordax {

CaptureRestorer::CaptureRestorer(std::shared_ptr<CaptureService> service,
                                 std::shared_ptr<CaptureFinalizer> finalizer,
                                 LastSampleReader lastSampleAt)
    : service_(std::move(service)),
      finalizer_(std::move(finalizer)),
      lastSampleAt_(std::move(lastSampleAt)) {}

Date CaptureRestorer::abandonedRunsEnd(Date now) {
    if (!lastSampleAt_) {
        return now;
    }
    // The process ended some time after its last sample; the launch may come
    // days later. The run's data ends where its samples do. Only the newest
    // run can be open: each start closes the runs before it.
    const auto open = service_->latestOpenRun();
    if (!open) {
        return now;
    }
    return std::max(lastSampleAt_(*open).value_or(open->startedAt), open->startedAt);
}

CaptureRestoration CaptureRestorer::restore(Date now) {
    CaptureRestoration result;
    bool abandonedRunsEnded = false;
    try {
        result.recovered = service_->closeAbandonedRuns(abandonedRunsEnd(now));
        abandonedRunsEnded = true;
        result.latestCompleted = service_->latestCompletedRun();
        result.abandonedRunsClosed = result.recovered.size();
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
