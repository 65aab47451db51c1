/*
 * Filters the fan records of stored rows down to usable RPM values, then answers questions about
 * the filtered lists. The overloads taking rows decode and filter first and pass the result to the
 * overloads taking fan lists, which do no filtering of their own. A caller with several questions
 * about one run can decode it once into RunFanSamples and reuse that.
 */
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
    return usableFanSamples(row.recordedFanSamples());
}

std::vector<PersistedFanSample> usableFanSamples(const std::vector<PersistedFanSample>& recorded) {
    std::vector<PersistedFanSample> fans;
    for (const PersistedFanSample& stored : recorded) {
        const PersistedFanSample fan{stored.fanID, usable(stored.actualRPM),
                                     usable(stored.targetRPM), usable(stored.maxRPM)};
        // A record with actual 0, target NaN and maximum 5000 stays with only its maximum; one
        // with three zeros is dropped.
        if (fan.actualRPM || fan.targetRPM || fan.maxRPM) {
            fans.push_back(fan);
        }
    }
    return fans;
}

RunFanSamples recordedFanSamples(const std::vector<PersistedSampleRow>& rows) {
    RunFanSamples runFans;
    runFans.reserve(rows.size());
    for (const auto& row : rows) {
        runFans.push_back(recordedFanSamples(row));
    }
    return runFans;
}

std::vector<std::int64_t> recordedFanIDs(const std::vector<PersistedSampleRow>& rows) {
    return recordedFanIDs(recordedFanSamples(rows));
}

std::vector<std::int64_t> recordedFanIDs(const RunFanSamples& runFans) {
    // The set removes repeats and sorts: ids 1, 0 and 1 come out as 0, 1.
    std::set<std::int64_t> ids;
    for (const auto& fans : runFans) {
        for (const auto& fan : fans) {
            ids.insert(fan.fanID);
        }
    }
    return {ids.begin(), ids.end()};
}

const PersistedFanSample* firstRecord(const std::vector<PersistedFanSample>& fans,
                                      std::int64_t fanID) {
    const auto found = std::find_if(fans.begin(), fans.end(),
                                    [fanID](const auto& fan) { return fan.fanID == fanID; });
    // Points into the caller's vector, so it is valid only while that vector lives unchanged.
    return found == fans.end() ? nullptr : &*found;
}

double physicalMaxRPM(const PersistedSampleRow& row) {
    return physicalMaxRPM(recordedFanSamples(row));
}

double physicalMaxRPM(const std::vector<PersistedFanSample>& fans) {
    double largest = 0;
    for (const auto& fan : fans) {
        for (const auto& value : {fan.actualRPM, fan.targetRPM, fan.maxRPM}) {
            largest = std::max(largest, value.value_or(0.0));
        }
    }
    return largest;
}

}  // namespace ordax::SampleRowFans
