/*
 * Defines the enumerations that describe the cooling preference, who drives the fans and the
 * loop's state, and gives them their raw texts. The EnumTraits tables feed toString and
 * fromString, which search them row by row, so the texts are the parsing contract. The displayName
 * labels are separate and may be reworded without touching parsing. The predicates at the end
 * derive a default authority from a mode.
 */
#pragma once

#include <string_view>

#include "shared/EnumText.hpp"

namespace ordax {

// The user's cooling preference.
enum class ControlMode { systemAuto, quiet, quietHybrid, performance };

// Who drives the fans right now: the operating system or the control loop.
enum class ControlAuthorityState { system, ordax };

enum class ControlStatus { automatic, manual, helperUnavailable };

// The control loop's start-up phase.
enum class StartupControlState { observe, anticipatory, steady };

// Special conditions recorded with a control event.
enum class ControlEventFlag {
    burstOverride,
    startupHoldGuard,
    systemFloorGuard,
    publicSystemConstraint,
    performanceWarningObserved,
    performanceWarningCounterfactual,
};

template <>
struct EnumTraits<ControlMode> {
    // A case without a row here would make toString return an empty text and could not be parsed
    // back, so a new mode needs a row and a larger array size.
    static constexpr std::array<std::pair<ControlMode, std::string_view>, 4> cases{{
        {ControlMode::systemAuto, "systemAuto"},
        {ControlMode::quiet, "quiet"},
        {ControlMode::quietHybrid, "quietHybrid"},
        {ControlMode::performance, "performance"},
    }};
};

template <>
struct EnumTraits<ControlAuthorityState> {
    static constexpr std::array<std::pair<ControlAuthorityState, std::string_view>, 2> cases{{
        {ControlAuthorityState::system, "system"},
        {ControlAuthorityState::ordax, "ordax"},
    }};
};

// "auto" is a C++ keyword, so the case is named automatic; its raw text stays "auto".
template <>
struct EnumTraits<ControlStatus> {
    // Parsing goes by the raw text: "auto" gives automatic, while "automatic" matches no row and
    // gives no value.
    static constexpr std::array<std::pair<ControlStatus, std::string_view>, 3> cases{{
        {ControlStatus::automatic, "auto"},
        {ControlStatus::manual, "manual"},
        {ControlStatus::helperUnavailable, "helperUnavailable"},
    }};
};

template <>
struct EnumTraits<StartupControlState> {
    static constexpr std::array<std::pair<StartupControlState, std::string_view>, 3> cases{{
        {StartupControlState::observe, "observe"},
        {StartupControlState::anticipatory, "anticipatory"},
        {StartupControlState::steady, "steady"},
    }};
};

template <>
struct EnumTraits<ControlEventFlag> {
    // These texts are snake case, unlike the other tables, so they can't be derived from the case
    // names.
    static constexpr std::array<std::pair<ControlEventFlag, std::string_view>, 6> cases{{
        {ControlEventFlag::burstOverride, "burst_override"},
        {ControlEventFlag::startupHoldGuard, "startup_hold_guard"},
        {ControlEventFlag::systemFloorGuard, "system_floor_guard"},
        {ControlEventFlag::publicSystemConstraint, "public_system_constraint"},
        {ControlEventFlag::performanceWarningObserved, "performance_warning_observed"},
        {ControlEventFlag::performanceWarningCounterfactual, "performance_warning_counterfactual"},
    }};
};

constexpr std::string_view displayName(ControlMode mode) {
    switch (mode) {
        case ControlMode::systemAuto:
            return "System";
        case ControlMode::quiet:
            return "Quiet";
        case ControlMode::quietHybrid:
            return "Quiet Hybrid";
        case ControlMode::performance:
            return "Performance";
    }
    // Reached just for a value outside the four cases, such as a cast integer. With no default
    // label, compilers can warn when a new mode is not handled.
    return {};
}

constexpr std::string_view displayName(ControlAuthorityState state) {
    // Whatever is not system is labelled "Ordax", so a third authority would need its own branch.
    return state == ControlAuthorityState::system ? "System" : "Ordax";
}

// quietHybrid counts as quiet here yet defaults to system authority below, so being quiet-like
// does not tell who drives the fans.
constexpr bool isQuietLike(ControlMode mode) {
    return mode == ControlMode::quiet || mode == ControlMode::quietHybrid;
}

// The authority a mode implies when nothing else says, e.g. for store writes that take none.
constexpr bool usesSystemAuthorityByDefault(ControlMode mode) {
    return mode == ControlMode::systemAuto || mode == ControlMode::quietHybrid;
}

// systemAuto and quietHybrid give system; quiet and performance give ordax.
constexpr ControlAuthorityState defaultAuthority(ControlMode mode) {
    return usesSystemAuthorityByDefault(mode) ? ControlAuthorityState::system
                                              : ControlAuthorityState::ordax;
}

}  // namespace ordax
