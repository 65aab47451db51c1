#pragma once

// The seams through which the control loop reaches its sample source, its fan
// writer and its store. The application picks the implementations at start-up
// (real hardware, helper-backed, in-process or simulated) and hands them to the
// loop; each implementation serialises its own operations, so one value may be
// shared between the loop and the application.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/FanLimits.hpp"
#include "shared/RuntimeEvent.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

class TelemetryProvider {
  public:
    using SampleCallback = std::function<void(const TelemetrySample&)>;

    virtual ~TelemetryProvider() = default;

    // Begins producing a sample every intervalMs; a second start while running changes nothing.
    virtual void start(std::int64_t intervalMs) = 0;
    virtual void stop() = 0;
    // Nothing until the first sample exists.
    virtual std::optional<TelemetrySample> latestSample() = 0;
    // The callback gets every new sample, on whatever thread produced it.
    virtual void subscribe(SampleCallback callback) = 0;
};

// Every operation may fail with an ordax::Error whose text the caller reports.
// Replies that came after their callers had given up on them: a helper
// carries out, in order, every request it read, however late.
struct LateFanReplies {
    enum class Effect { none, fanTaken, handedBack };
    // At least one came: the helper answers again.
    bool arrived = false;
    // What the last of them that succeeded did to the fans: a write that took
    // a fan into manual mode, or a hand-back.
    Effect effect = Effect::none;

    bool operator==(const LateFanReplies&) const = default;
};

class FanController {
  public:
    virtual ~FanController() = default;

    // One reading per fan, in fan order.
    virtual std::vector<FanLimits> readFans() = 0;
    // true puts the fan under manual control, false returns it to the system.
    virtual void setManualMode(std::int64_t fanID, bool enabled) = 0;
    // Meaningful while the fan is manual.
    virtual void setTargetRPM(std::int64_t fanID, double rpm) = 0;
    // Every fan back to automatic control by the system.
    virtual void resetAuto() = 0;
    // Since the last call: what late replies reported. Requests that answer
    // before their callers return have nothing to report.
    virtual LateFanReplies takeLateReplies() { return {}; }
    // Whether a request of this side may still reach the fans: one whose
    // reply has not come, sent on a connection the helper may still serve,
    // or a late reply not yet taken that says a fan was taken. A fan found
    // manual while nothing of ours may land was put there by someone else.
    virtual bool requestMayStillLand() { return false; }
};

// Recording is best effort: an implementation absorbs its own storage
// failures, so nothing here fails towards the caller and a lost row never
// disturbs fan control. Implementations override the store* operations; the
// write* operations, convenience forms included, are what callers use.
class PersistentStore {
  public:
    virtual ~PersistentStore() = default;

    void writeSample(const TelemetrySample& sample, ControlMode mode,
                     ControlAuthorityState authority) noexcept {
        storeSample(sample, mode, authority);
    }
    // The authority the mode implies by default.
    void writeSample(const TelemetrySample& sample, ControlMode mode) noexcept {
        storeSample(sample, mode, defaultAuthority(mode));
    }

    void writeControlEvent(const ControlDecision& decision, std::optional<std::int64_t> runID,
                           const std::vector<ControlEventFlag>& flags,
                           const std::optional<DecisionAttribution>& attribution,
                           ControlAuthorityState authority) noexcept {
        storeControlEvent(decision, runID, flags, attribution, authority);
    }
    // The authority the decision's own mode implies by default.
    void writeControlEvent(const ControlDecision& decision, std::optional<std::int64_t> runID,
                           const std::vector<ControlEventFlag>& flags,
                           const std::optional<DecisionAttribution>& attribution) noexcept {
        storeControlEvent(decision, runID, flags, attribution, defaultAuthority(decision.mode));
    }

    void writeRuntimeEvent(const RuntimeEvent& event) noexcept { storeRuntimeEvent(event); }

  protected:
    virtual void storeSample(const TelemetrySample& sample, ControlMode mode,
                             ControlAuthorityState authority) noexcept = 0;
    virtual void storeControlEvent(const ControlDecision& decision,
                                   std::optional<std::int64_t> runID,
                                   const std::vector<ControlEventFlag>& flags,
                                   const std::optional<DecisionAttribution>& attribution,
                                   ControlAuthorityState authority) noexcept = 0;
    virtual void storeRuntimeEvent(const RuntimeEvent& event) noexcept = 0;
};

}  // namespace ordax
