/*
 * Supplies one shared, default-built sample, created on the first call.
 */
#include "telemetry_bridge/PowerManagementSample.hpp"

namespace ordax {

const PowerManagementSample& PowerManagementSample::unavailable() {
    static const PowerManagementSample value{};
    return value;
}

}  // namespace ordax
