#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "profiling/CaptureAutoStopPolicy.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "shared/EnumText.hpp"

namespace ordax {

// Which workflow a capture belongs to; read back from a run's model id.
enum class ProfilingWorkflowSource { betaCapture, developerTools, scriptedMatrix };

template <>
struct EnumTraits<ProfilingWorkflowSource> {
    static constexpr std::array<std::pair<ProfilingWorkflowSource, std::string_view>, 3> cases{{
        {ProfilingWorkflowSource::betaCapture, "Beta Capture"},
        {ProfilingWorkflowSource::developerTools, "Developer Tools"},
        {ProfilingWorkflowSource::scriptedMatrix, "Scripted Matrix"},
    }};
};

// What each workflow stores and shows: the model id its runs carry, the kind
// the auto-stop policy plans for, and the capture card's line while it runs.
struct CaptureWorkflow {
    static constexpr std::string_view betaModelSource = "ordax";

    static std::string_view modelID(ProfilingWorkflowSource workflow);
    static std::string_view runningMessage(ProfilingWorkflowSource workflow);
    static CaptureWorkflowKind kind(ProfilingWorkflowSource workflow);
    // The workflow whose model id the run carries, letter for letter.
    static std::optional<ProfilingWorkflowSource> of(const ProfilingRunRecord& run);
};

}  // namespace ordax
