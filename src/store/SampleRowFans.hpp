#pragma once

#include <cstdint>
#include <vector>

#include "store/PersistedFanSample.hpp"
#include "store/PersistedSampleRow.hpp"

namespace ordax {

// The fan readings a stored sample row really carries, shared by the exports,
// the run summary and the learning code. A usable RPM value is present, finite
// and greater than 0.
namespace SampleRowFans {

// The row's fan records in stored order, each value kept only when usable and
// a record left without any value dropped. A fan id may repeat when the stored
// list repeats it; readers that want one record per fan take the first.
std::vector<PersistedFanSample> recordedFanSamples(const PersistedSampleRow& row);
// The same from the row's records as PersistedSampleRow::recordedFanSamples gives them.
std::vector<PersistedFanSample> usableFanSamples(const std::vector<PersistedFanSample>& recorded);

// Each row's recorded fan samples, decoded once for readers that walk a run's fans.
using RunFanSamples = std::vector<std::vector<PersistedFanSample>>;
RunFanSamples recordedFanSamples(const std::vector<PersistedSampleRow>& rows);

// The distinct fan ids with some usable value in some row, ascending.
std::vector<std::int64_t> recordedFanIDs(const std::vector<PersistedSampleRow>& rows);
std::vector<std::int64_t> recordedFanIDs(const RunFanSamples& runFans);

// The first record of the fan among one row's records; nothing when it has none.
const PersistedFanSample* firstRecord(const std::vector<PersistedFanSample>& fans,
                                      std::int64_t fanID);

// The largest usable actual, target or maximum RPM of the row's fans; 0 without any.
double physicalMaxRPM(const PersistedSampleRow& row);
// The same from the row's fans as recordedFanSamples(row) gives them.
double physicalMaxRPM(const std::vector<PersistedFanSample>& fans);

}  // namespace SampleRowFans

}  // namespace ordax
