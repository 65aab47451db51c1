#include "store/SampleRowFans.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace ordax::SampleRowFans {

namespace {

std::optional<double> usable(const std::optional<double>& value) {
    if (value && std::isfinite(*value) && *value > 0) {
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::vector<PersistedFanSample> recordedFanSamples(const PersistedSampleRow& row) {
    std::vector<PersistedFanSample> fans;
    for (const PersistedFanSample& stored : row.recordedFanSamples()) {
        const PersistedFanSample fan{stored.fanID, usable(stored.actualRPM),
                                     usable(stored.targetRPM), usable(stored.maxRPM)};
        if (fan.actualRPM || fan.targetRPM || fan.maxRPM) {
            fans.push_back(fan);
        }
    }
    return fans;
}

std::vector<std::int64_t> recordedFanIDs(const std::vector<PersistedSampleRow>& rows) {
    std::set<std::int64_t> ids;
    for (const auto& row : rows) {
        for (const auto& fan : recordedFanSamples(row)) {
            ids.insert(fan.fanID);
        }
    }
    return {ids.begin(), ids.end()};
}

double physicalMaxRPM(const PersistedSampleRow& row) {
    double largest = 0;
    for (const auto& fan : recordedFanSamples(row)) {
        for (const auto& value : {fan.actualRPM, fan.targetRPM, fan.maxRPM}) {
            largest = std::max(largest, value.value_or(0.0));
        }
    }
    return largest;
}

}  // namespace ordax::SampleRowFans
