/*
 * Hands out one shared all-zero sample, built on first use.
 */
#include "telemetry_bridge/IOReportSample.hpp"

namespace ordax {

const IOReportSample& IOReportSample::zero() {
    static const IOReportSample value{};
    return value;
}

}  // namespace ordax
