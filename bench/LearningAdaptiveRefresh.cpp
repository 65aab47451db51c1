/*
 * Times a whole adaptive-model refresh through ProfilingService against a capture database on
 * disk. The setup creates the schema in a temporary folder, fills it with the synthetic runs from
 * LearningRuns.hpp and stores an active model, all through a connection of its own. Only the
 * refresh call sits in the timed loop, and every iteration works on that one seeded database.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "LearningRuns.hpp"
#include "learning/AdaptiveModelRegistry.hpp"
#include "platform/sysctl/Sysctl.hpp"
#include "profiling/ProfilingService.hpp"
#include "shared/Defaults.hpp"
#include "store/CaptureSchema.hpp"
#include "store/MachineKey.hpp"
#include "store/SampleTableSchema.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using namespace ordax;
using namespace ordax::bench;

// Writes the runs as the live store and the profiling service lay them out.
void seed(const SQLiteConnection& db) {
    // One transaction holds all 24 runs with their 28,800 samples and 7,200 events, so SQLite
    // commits once instead of after each insert.
    db.executeChecked("BEGIN");
    SQLiteStatement run = db.prepareChecked(
        "INSERT INTO profiling_runs(started_at, ended_at, mode) VALUES(?, ?, 'quiet')");
    SQLiteStatement sample = db.prepareChecked(SampleTableSchema::insertSQL());
    SQLiteStatement event = db.prepareChecked(
        "INSERT INTO control_events(ts, mode, authority_state, risk, applied_rpm0, applied_rpm1, "
        "reason, run_id, flags) VALUES(?, ?, 'ordax', ?, ?, ?, 'Steady state', ?, '[]')");
    for (int i = 0; i < kRuns; ++i) {
        const RunDataset data = fiveMinuteRun(i);
        // SQLite refuses new bindings on a statement that has been stepped but not reset, so each
        // pass resets before it binds.
        run.reset();
        run.bindDouble(1, data.rows.front().ts);
        run.bindDouble(2, data.rows.back().ts);
        run.step();
        for (const PersistedSampleRow& row : data.rows) {
            sample.reset();
            SampleTableSchema::bind(row.telemetrySample(),
                                    fromString<ControlMode>(row.mode).value_or(ControlMode::quiet),
                                    ControlAuthorityState::ordax, sample);
            sample.step();
        }
        for (const ControlEventRow& e : data.controlRows) {
            event.reset();
            event.bindDouble(1, e.ts);
            event.bindText(2, toString(e.mode));
            event.bindDouble(3, e.risk);
            event.bindDouble(4, e.appliedRPM0);
            event.bindDouble(5, e.appliedRPM1);
            // The run insert sets no id, so this runID, 1 for the first run, matches its row only
            // if the table starts empty and numbers from 1.
            event.bindInt64(6, data.runID);
            event.step();
        }
    }
    db.executeChecked("COMMIT");
}

// One refresh after the last of 24 five-minute captures, with a model in use:
// the outcome, the four candidates trained and scored, the incumbent scored,
// the decision and the learnt parameters.
void BM_RefreshAfterTwentyFourRuns(benchmark::State& state) {
    test::TemporaryDirectory folder;
    const auto path = folder / "capture.sqlite";
    // The last run starts 9,200 s after kStart and its last sample falls at 9,499.75 s; the clock
    // stands at 9,600 s, later than every seeded row.
    auto clock = std::make_shared<ManualClock>(dateFromUnixSeconds(kStart + kRuns * 400.0));
    auto events = std::make_shared<EventRing>(160, 300, clock);
    platform::SysctlTable machineValues;
    machineValues.setString("hw.model", "Mac14,6");
    {
        // The enclosing block ends this setup connection before the service is given the same
        // path.
        const SQLiteConnection db = SQLiteConnection::openChecked(path, {});
        CaptureSchema::createAndUpgradeForProfiling(db);
        seed(db);
        AdaptiveModelRegistry registry(db, MachineKey::current(machineValues), *clock, *events);
        registry.setActiveModelState(registry.insertAdaptiveModel(
            AdaptiveModelStatus::active, Defaults::defaultAdaptiveModel(), std::nullopt));
    }
    ProfilingService service(events, path, clock, machineValues);
    const LearnedModel baseline = Defaults::defaultModel();
    for (auto _ : state) {
        benchmark::DoNotOptimize(service.refreshAdaptiveModel(kRuns, baseline));
    }
}
BENCHMARK(BM_RefreshAfterTwentyFourRuns)->Unit(benchmark::kMillisecond);

}  // namespace
