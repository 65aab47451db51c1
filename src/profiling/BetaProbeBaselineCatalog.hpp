#pragma once

#include <string>
#include <string_view>

#include "profiling/BetaProbeCensusSnapshot.hpp"

namespace ordax {

// The probe sets of the reference machine, compiled in, that every census is
// set against. Decoded once, on first use, from any thread.
namespace BetaProbeBaselineCatalog {

struct Seed {
    std::string baselineID = "unknown";
    BetaProbeCensusSnapshot snapshot;

    // The seed of a baseline that cannot be read: every observed value is new.
    static Seed empty() { return {}; }

    bool operator==(const Seed&) const = default;
};

// The compiled-in baseline: pretty-printed JSON with the twelve seed keys in camel case.
std::string_view embeddedText();

// The seed of a baseline text; Seed::empty() when it is not JSON or lacks a key.
Seed decodeSeed(std::string_view text);

const Seed& seed();
const std::string& baselineID();
const BetaProbeCensusSnapshot& snapshot();

}  // namespace BetaProbeBaselineCatalog

}  // namespace ordax
