#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "learning/LeadSignalRisk.hpp"
#include "shared/Defaults.hpp"

namespace {

using namespace ordax;

// 24 five-minute runs at 4 Hz: the rows one refresh scores per candidate.
constexpr int kRows = 24 * 5 * 60 * 4;

std::vector<PersistedSampleRow> syntheticRun() {
    std::vector<PersistedSampleRow> rows(kRows);
    for (int i = 0; i < kRows; ++i) {
        const double t = i * 0.25;
        PersistedSampleRow& r = rows[i];
        r.ts = 1'750'000'000.0 + t;
        r.cpuTemp = 62 + 20 * std::sin(t / 90) + (i % 7) * 0.1;
        r.gpuTemp = 58 + 18 * std::sin(t / 70);
        r.cpuUtil = 50 + 45 * std::sin(t / 40);
        r.gpuUtil = 60 + 38 * std::cos(t / 55);
        r.totalPower = 35 + 25 * std::sin(t / 40);
        r.pFreq = 3600 + 400 * std::cos(t / 33);
        r.gpuFreq = 1200 + 100 * std::sin(t / 21);
    }
    return rows;
}

// The per-row cost of the lead risk over 28,800 feature rows; the scales are
// built once outside the timed loop, as the refresh builds them once per run.
void BM_RiskScorePerRow(benchmark::State& state) {
    const LearnedModel baseline = Defaults::defaultModel();
    const AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    const auto features = LeadSignalRisk::extractFeatures(syntheticRun(), baseline);
    const auto scales = LeadSignalRisk::deriveRiskNormalizationScales(features, baseline, model);
    for (auto _ : state) {
        double sum = 0;
        for (const auto& feature : features) {
            sum += LeadSignalRisk::riskScore(feature, model, baseline, scales);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(features.size()));
}
BENCHMARK(BM_RiskScorePerRow)->Unit(benchmark::kMicrosecond);

// Features and scales of the same rows, done once per run in a refresh.
void BM_FeaturesAndScalesPerRun(benchmark::State& state) {
    const LearnedModel baseline = Defaults::defaultModel();
    const AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    const auto rows = syntheticRun();
    for (auto _ : state) {
        const auto features = LeadSignalRisk::extractFeatures(rows, baseline);
        benchmark::DoNotOptimize(
            LeadSignalRisk::deriveRiskNormalizationScales(features, baseline, model));
    }
}
BENCHMARK(BM_FeaturesAndScalesPerRun)->Unit(benchmark::kMillisecond);

}  // namespace
