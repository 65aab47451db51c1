#pragma once

#include <string>

#include "shared/Date.hpp"
#include "shared/EnumText.hpp"
#include "shared/Json.hpp"
#include "shared/Uuid.hpp"

namespace ordax {

enum class EventLevel { info, warning, error };

enum class RuntimeEventType {
    generic,
    buildIdentity,
    boundaryUpdated,
    modelQuarantined,
    promotionRejectedPinning,
    startupStateChanged,
    constantFallbackUsed,
    bandingDetected,
    modelResetApplied,
};

template <>
struct EnumTraits<EventLevel> {
    static constexpr std::array<std::pair<EventLevel, std::string_view>, 3> cases{{
        {EventLevel::info, "info"},
        {EventLevel::warning, "warning"},
        {EventLevel::error, "error"},
    }};
};

template <>
struct EnumTraits<RuntimeEventType> {
    static constexpr std::array<std::pair<RuntimeEventType, std::string_view>, 9> cases{{
        {RuntimeEventType::generic, "generic"},
        {RuntimeEventType::buildIdentity, "build_identity"},
        {RuntimeEventType::boundaryUpdated, "boundary_updated"},
        {RuntimeEventType::modelQuarantined, "model_quarantined"},
        {RuntimeEventType::promotionRejectedPinning, "promotion_rejected_pinning"},
        {RuntimeEventType::startupStateChanged, "startup_state_changed"},
        {RuntimeEventType::constantFallbackUsed, "constant_fallback_used"},
        {RuntimeEventType::bandingDetected, "banding_detected"},
        {RuntimeEventType::modelResetApplied, "model_reset_applied"},
    }};
};

// The one form of operational report: the control loop, the profiling service,
// model learning and the application all raise these.
struct RuntimeEvent {
    Uuid id;
    Date timestamp{};
    std::string message;
    EventLevel level = EventLevel::info;
    RuntimeEventType type = RuntimeEventType::generic;

    bool operator==(const RuntimeEvent&) const = default;
};

class Clock;

// How every event raised at run time is made: a fresh id and the wall time of
// the given clock, so a test that moves its clock sees that time in the event.
RuntimeEvent makeRuntimeEvent(const Clock& clock, std::string message, EventLevel level,
                              RuntimeEventType type = RuntimeEventType::generic);

// Reading is tolerant of older data: a missing id gets a fresh one, a missing
// timestamp the time of decoding, a missing type `generic`. Message and level
// are required, and an unknown level or type fails.
void to_json(Json& json, const RuntimeEvent& event);
void from_json(const Json& json, RuntimeEvent& event);

}  // namespace ordax
