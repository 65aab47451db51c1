#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "profiling/CaptureCollaborators.hpp"
#include "profiling/ThrottleEventDetector.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// Stores the throttle events detected in a capture under its run.
class ThrottleEventRecorder {
  public:
    explicit ThrottleEventRecorder(std::shared_ptr<CaptureService> service);

    // The runtime-event text when the event was lost. A lost event is not
    // retried: detection has already moved on, and a retry could store the
    // same occurrence twice.
    std::optional<std::string> record(std::int64_t runID, const ThrottleEvent& event,
                                      const TelemetrySample& sample);

  private:
    std::shared_ptr<CaptureService> service_;
};

}  // namespace ordax
