#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ordax {

// The eleven probe sets a census compares, each sorted ascending without
// duplicates (texts by their bytes, which is their code points' order).
struct BetaProbeCensusSnapshot {
    std::vector<std::string> machineSnapshotKeys;
    std::vector<std::string> experimentalProbeSnapshotKeys;
    std::vector<std::string> probePayloadTopLevelKeys;
    std::vector<std::string> fieldAvailabilityTrueKeys;
    std::vector<std::string> powerManagementTrueKeys;
    std::vector<std::string> systemThermalWarningValues;
    std::vector<std::int64_t> performanceWarningCodes;
    std::vector<std::string> lostPerformanceReasons;
    std::vector<std::string> rawPowerChannelNames;
    std::vector<std::string> rawIOReportTemperatureKeys;
    std::vector<std::string> rawSMCTemperatureKeys;

    // The elements of `from` that `without` lacks, without duplicates, ascending.
    template <class T>
    static std::vector<T> sortedDifference(const std::vector<T>& from,
                                           const std::vector<T>& without) {
        const std::set<T> excluded(without.begin(), without.end());
        std::set<T> kept;
        for (const T& element : from) {
            if (!excluded.contains(element)) {
                kept.insert(element);
            }
        }
        return {kept.begin(), kept.end()};
    }

    bool operator==(const BetaProbeCensusSnapshot&) const = default;
};

}  // namespace ordax
