#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ControlMode.hpp"
#include "shared/LearnedModel.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax {

// The judgements summary.md states about a run besides its plain figures. Each
// is a pure function of what it is given: nothing here reads the database,
// keeps state, reports or fails. Numbers are printed with a point whatever the
// process locale. Samples are expected oldest first.
namespace RunSummaryAnalytics {

// The share of the risks in each risk band, "low 25.0% · moderate 25.0% · …";
// a risk in no band still counts in the divisor. "no control events" for none.
std::string summarizeRiskBands(const std::vector<double>& risks);

// How hard each event drove its fans against the nearest sample's physical
// maximum (the quiet cap of it in the quiet modes), as fan-fraction band shares.
// "no control events" for none; "no fan fractions" when no event has a sample
// with a fan maximum.
// runFans, when given, holds each sample's fans decoded already (see DecodedSampleRows).
std::string summarizeFanFractionBands(const std::vector<ControlEventRow>& controlEvents,
                                      const std::vector<PersistedSampleRow>& samples,
                                      double quietCapRatio,
                                      const SampleRowFans::RunFanSamples* runFans = nullptr);

// For each risk band, the share of its events whose nearest sample shows a
// significant clock droop against the baseline clocks. "no control events" for none.
std::string summarizeDroopIncidenceByRisk(const std::vector<ControlEventRow>& controlEvents,
                                          const std::vector<PersistedSampleRow>& samples,
                                          const LearnedModel& baselineModel);

// The share of low-risk quiet-mode events whose fans sat at 90 % of the quiet
// cap or more; 0 when no event qualifies. runFans as for summarizeFanFractionBands.
double quietPinningIndicator(const std::vector<ControlEventRow>& controlEvents,
                             const std::vector<PersistedSampleRow>& samples,
                             double warningThreshold, double quietCapRatio,
                             const SampleRowFans::RunFanSamples* runFans = nullptr);

// Which physical regime a run belongs to: one of six fixed texts.
std::string classifyPhysicalRegime(double duration, std::int64_t gpuClockThrottleEvents,
                                   std::int64_t confirmedThrottleSampleCount,
                                   std::int64_t highUtilSampleCount,
                                   std::int64_t thermalPressureEvents, std::int64_t freqDroopEvents,
                                   double performanceWarningPct, double maxHot,
                                   double learnedBoundary, double pinningIndicator);

// "index 0.123 · dominant band 45.0% · same-step 12.5%", or "n/a" without an outcome.
std::string fanControlBandingSummary(const std::optional<RunOutcomeExportRow>& runOutcome);

// What stands between the parts of one summary line.
inline constexpr std::string_view kSeparator = " \u00B7 ";

// The count as a percentage of the total; 0 for no total.
double percent(std::size_t count, std::size_t total);

// The value with exactly `decimals` digits after the point, or "n/a".
std::string formatMetric(std::optional<double> value, int decimals);

// The events whose flags hold the flag's text ("performance_warning_observed"
// and the like), in their order.
std::vector<ControlEventRow> eventsFlagged(const std::vector<ControlEventRow>& controlEvents,
                                           ControlEventFlag flag);

}  // namespace RunSummaryAnalytics

}  // namespace ordax
