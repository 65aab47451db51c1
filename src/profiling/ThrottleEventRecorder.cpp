/*
 * Passes one detected event to the capture service and turns any exception from that call into a
 * text for the caller, so a failed store does not unwind the capture.
 */
#include "profiling/ThrottleEventRecorder.hpp"

#include <utility>

#include "shared/FailureText.hpp"

namespace ordax {

ThrottleEventRecorder::ThrottleEventRecorder(std::shared_ptr<CaptureService> service)
    : service_(std::move(service)) {}

std::optional<std::string> ThrottleEventRecorder::record(std::int64_t runID,
                                                         const ThrottleEvent& event,
                                                         const TelemetrySample& sample) {
    try {
        service_->recordThrottleEvent(runID, event.type, event.severity, sample, event.cpuFreqDrop,
                                      event.gpuFreqDrop);
    } catch (...) {
        // A lost droop of run 12 gives "Capture run 12 lost a freq_droop throttle event: " and
        // then the failure's text.
        return "Capture run " + std::to_string(runID) + " lost a " + event.type +
               " throttle event: " + currentFailureText();
    }
    return std::nullopt;
}

}  // namespace ordax
