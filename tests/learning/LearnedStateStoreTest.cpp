/*
 * Checks that learnt state survives a round trip through the database as JSON, one machine key at
 * a time. Boundary estimates and context snapshots go into history tables that grow with each
 * insert, and the newest row is read back. Controller parameters and normalisers share a single
 * row per machine that is replaced on each write. Reading that row also repairs two parameters and
 * refreshes the clock-floor cache the caller passes in, so these tests watch both the returned
 * state and the cache. The remaining cases cover undecodable JSON, unencodable numbers and
 * database errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "learning/LearnedStateStore.hpp"
#include "learning/LearningDatabase.hpp"
#include "shared/Defaults.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax {
namespace {

constexpr const char* kKey = "mac14,6";

// The other fields are fixed or follow from the mean, so one number tells two estimates apart
// while equality still compares the whole value. The date is a whole number of seconds, which JSON
// carries without rounding.
ThrottleBoundaryEstimate estimate(double meanTempC) {
    return {
        meanTempC, meanTempC - 2, meanTempC - 1, 1.4, 12, dateFromReferenceSeconds(800'000'000)};
}

ControlContextSnapshot snapshot(double soc) {
    return {soc, 6.5, 0.006, 0.8, dateFromReferenceSeconds(800'000'000)};
}

AdaptiveNormalizerState normalizers(double headroom) {
    return {headroom, 0.35, 45, 30, 240, 60, dateFromReferenceSeconds(800'000'000), 480};
}

// The two arguments are the fields that a read may repair. With a ratio between 0 and 1 and a
// multiplier of at least 1 the value comes back unchanged, which the equality checks rely on.
AdaptiveControllerParameters parameters(double floorRatio, double multiplier) {
    AdaptiveControllerParameters p;
    p.warningThreshold = 0.54;
    p.horizonSeconds = 6;
    p.startupTransitionParams = {0.3, 28, 0.45, 3, 0.15, 0.5, 14, 35};
    p.hysteresisParams = {120, 80, 0.5};
    p.rampParams = {350, 180, 700, 300};
    p.strictGPUClockFloorRatio = floorRatio;
    p.lowLoadRampDownMultiplier = multiplier;
    p.riskFeatureWeights = {{"hotTempWeight", 0.2}};
    p.fanCurveKnots = Defaults::defaultAdaptiveModel().fanCurveKnots;
    p.source = "profiling_refresh";
    return p;
}

class LearnedStateStoreTest : public test::LearningDatabase {
  protected:
    // The store works on the base fixture's database and clock, which exist before this member is
    // built. Advancing the clock in a test therefore changes the timestamps of later writes.
    LearnedStateStore store{db, kKey, *clock};
    StrictGPUClockFloor::Cache cache;

    std::string text(const std::string& sql) {
        SQLiteStatement query = db.prepare(sql);
        // An EXPECT and not an ASSERT, because fatal assertions need a function that returns void.
        // Only the first column of the first row is returned, so a query over several rows must
        // narrow itself.
        EXPECT_EQ(query.step(), SQLiteStatement::Step::row) << sql;
        return query.columnText(0);
    }

    // The machine's parameter row as given, without normalisers.
    void writeParams(const Json& params) {
        SQLiteStatement write = db.prepare(
            "INSERT OR REPLACE INTO adaptive_parameter_state(machine_key, params_json, "
            "normalizers_json, updated_at) VALUES(?, ?, NULL, 0)");
        write.bindText(1, kKey);
        write.bindText(2, params.dump());
        ASSERT_EQ(write.step(), SQLiteStatement::Step::done);
    }

    // Busy samples that teach a floor ratio of 0.9.
    void teachFloorRatio() {
        // Indices 0 to 8 run at 900 and the rest at 1000; the repair test expects 0.9 to be learnt
        // from this.
        throttleFreeRuns([](int i) { return i < 9 ? 900.0 : 1000.0; });
    }
};

TEST_F(LearnedStateStoreTest, HistoryInsertsAddARowEachAndReturnItsID) {
    const std::int64_t first = store.insertThrottleBoundaryHistory(7, estimate(92));
    // Moving the clock gives the second row its own creation time, which is checked below.
    clock->advance(Seconds(5));
    const std::int64_t second = store.insertThrottleBoundaryHistory(7, estimate(93));
    EXPECT_EQ(second, first + 1);
    // Each history table numbers its rows by itself, so the snapshots start at 1 although two
    // estimates have already been stored.
    EXPECT_EQ(store.insertContextSnapshot(7, snapshot(45)), 1);
    EXPECT_EQ(store.insertContextSnapshot(8, snapshot(46)), 2);
    EXPECT_EQ(count("throttle_boundary_history"), 2);
    EXPECT_EQ(count("context_snapshots"), 2);

    // Joining key and run id checks both columns with one query.
    EXPECT_EQ(text("SELECT machine_key || '/' || run_id FROM context_snapshots WHERE id = 2"),
              "mac14,6/8");
    EXPECT_EQ(std::stod(text("SELECT created_at FROM throttle_boundary_history WHERE id = " +
                             std::to_string(second))),
              unixSeconds(clock->now()));
    // Dates inside the JSON count seconds since 2001, not 1970.
    EXPECT_EQ(parseJSON(text("SELECT estimate_json FROM throttle_boundary_history LIMIT 1"))
                  .at("updatedAt")
                  .get<double>(),
              800'000'000.0);
}

TEST_F(LearnedStateStoreTest, LatestReadsGiveThisMachinesNewestRow) {
    EXPECT_EQ(store.latestThrottleBoundaryEstimate(), std::nullopt);
    EXPECT_EQ(store.latestControlContextSnapshot(), std::nullopt);

    store.insertThrottleBoundaryHistory(1, estimate(91));
    store.insertContextSnapshot(1, snapshot(44));
    clock->advance(Seconds(60));
    store.insertThrottleBoundaryHistory(2, estimate(93));
    store.insertContextSnapshot(2, snapshot(47));
    clock->advance(Seconds(60));
    // The other machine writes last and so owns the newest rows in both tables. A read that forgot
    // to filter by machine key would return its 99 and 60.
    LearnedStateStore other(db, "other", *clock);
    other.insertThrottleBoundaryHistory(3, estimate(99));
    other.insertContextSnapshot(3, snapshot(60));

    EXPECT_EQ(store.latestThrottleBoundaryEstimate(), estimate(93));
    EXPECT_EQ(store.latestControlContextSnapshot(), snapshot(47));
}

// Three kinds of damage are tried: valid JSON that lacks required fields, an SQL NULL, and text
// that is no JSON at all. None of them may throw.
TEST_F(LearnedStateStoreTest, StoredJSONThatNoLongerDecodesReadsAsAbsent) {
    store.insertThrottleBoundaryHistory(1, estimate(91));
    store.insertContextSnapshot(1, snapshot(44));
    store.upsertAdaptiveParameterState(parameters(0.8, 2), normalizers(7.5));
    db.executeChecked("UPDATE throttle_boundary_history SET estimate_json = '{\"meanTempC\": 1}'");
    db.executeChecked("UPDATE context_snapshots SET snapshot_json = NULL");
    db.executeChecked("UPDATE adaptive_parameter_state SET params_json = 'not json'");

    EXPECT_EQ(store.latestThrottleBoundaryEstimate(), std::nullopt);
    EXPECT_EQ(store.latestControlContextSnapshot(), std::nullopt);
    // Parameters and normalisers are decoded separately, so damaged parameters do not take the
    // intact normalisers of the same row with them.
    const AdaptiveParameterState state = store.latestAdaptiveParameterState(cache);
    EXPECT_EQ(state.params, std::nullopt);
    EXPECT_EQ(state.normalizers, normalizers(7.5));
}

// The second write differs in both halves and comes 30 seconds later, so a stale column of any
// kind would show.
TEST_F(LearnedStateStoreTest, TheParameterStateIsReplacedOnEveryWrite) {
    store.upsertAdaptiveParameterState(parameters(0.8, 2), normalizers(7.5));
    clock->advance(Seconds(30));
    store.upsertAdaptiveParameterState(parameters(0.7, 3), normalizers(8.5));
    EXPECT_EQ(count("adaptive_parameter_state"), 1);
    EXPECT_EQ(std::stod(text("SELECT updated_at FROM adaptive_parameter_state")),
              unixSeconds(clock->now()));
    const AdaptiveParameterState state = store.latestAdaptiveParameterState(cache);
    EXPECT_EQ(state.params, parameters(0.7, 3));
    EXPECT_EQ(state.normalizers, normalizers(8.5));
}

// JSON has no form for NaN or infinity, so encoding has to fail before a row is written. The zero
// counts at the end prove that no partly filled row stays behind.
TEST_F(LearnedStateStoreTest, ANonFiniteNumberFailsTheWriteAndWritesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(store.insertThrottleBoundaryHistory(1, estimate(nan)), JSONEncodingError);
    EXPECT_THROW(store.insertContextSnapshot(1, snapshot(std::numeric_limits<double>::infinity())),
                 JSONEncodingError);
    EXPECT_THROW(store.upsertAdaptiveParameterState(parameters(0.8, 2), normalizers(nan)),
                 JSONEncodingError);
    // Here the bad number sits inside the weight map, which shows that nested values are checked
    // as well as plain fields.
    AdaptiveControllerParameters badWeights = parameters(0.8, 2);
    badWeights.riskFeatureWeights["gpuUtilWeight"] = nan;
    EXPECT_THROW(store.upsertAdaptiveParameterState(badWeights, normalizers(7)), JSONEncodingError);
    EXPECT_EQ(count("throttle_boundary_history"), 0);
    EXPECT_EQ(count("context_snapshots"), 0);
    EXPECT_EQ(count("adaptive_parameter_state"), 0);
}

// A ratio could be learnt from these samples, yet the cache stays invalid: with no parameter row
// there is nothing to repair and the floor is not looked up.
TEST_F(LearnedStateStoreTest, WithoutAParameterRowTheCacheIsLeftEmpty) {
    teachFloorRatio();
    EXPECT_EQ(store.latestAdaptiveParameterState(cache), AdaptiveParameterState{});
    EXPECT_FALSE(cache.isValid());
}

// A stored ratio of 0 or 1 counts as missing and is replaced by the learnt one, if there is one;
// 0.7 stays. A multiplier below 1 becomes 2.0, while exactly 1.0 is kept. The cache is filled in
// each case, even where the stored ratio wins.
TEST_F(LearnedStateStoreTest, TheParameterReadRepairsTheRatioAndTheMultiplier) {
    const struct {
        const char* name;
        double storedRatio;
        double storedMultiplier;
        bool learnable;
        double ratio;
        double multiplier;
    } cases[] = {
        {"no ratio stored, none learnt", 0, 0.5, false, 0, 2.0},
        {"no ratio stored, one learnt", 0, 1.0, true, 0.9, 1.0},
        {"a stored ratio stays", 0.7, 3.0, true, 0.7, 3.0},
        {"a ratio of 1 is none; a multiplier below 1 is none", 1.0, 0.99, true, 0.9, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so samples taught for an earlier case must go before the
        // next one runs.
        db.executeChecked("DELETE FROM run_outcomes");
        db.executeChecked("DELETE FROM profiling_runs");
        db.executeChecked("DELETE FROM samples");
        if (c.learnable) {
            teachFloorRatio();
        }
        writeParams(Json(parameters(c.storedRatio, c.storedMultiplier)));

        // Starting from an empty cache, isValid() proves that this very read filled it.
        StrictGPUClockFloor::Cache fresh;
        const AdaptiveParameterState state = store.latestAdaptiveParameterState(fresh);
        ASSERT_TRUE(state.params.has_value());
        EXPECT_DOUBLE_EQ(state.params->strictGPUClockFloorRatio, c.ratio);
        EXPECT_EQ(state.params->lowLoadRampDownMultiplier, c.multiplier);
        EXPECT_EQ(state.normalizers, std::nullopt);
        EXPECT_TRUE(fresh.isValid());
        EXPECT_EQ(fresh.cached().has_value(), c.learnable);
    }
}

// The erased values, 0.8 and 1.5, would both have survived the repair, so 0 and 2.0 can only come
// from the missing keys.
TEST_F(LearnedStateStoreTest, MissingOptionalParameterKeysGetTheirDefaultsBeforeTheRepair) {
    Json params = Json(parameters(0.8, 1.5));
    params.erase("strictGPUClockFloorRatio");
    params.erase("lowLoadRampDownMultiplier");
    writeParams(params);
    const auto state = store.latestAdaptiveParameterState(cache);
    EXPECT_EQ(state.params->strictGPUClockFloorRatio, 0);
    EXPECT_EQ(state.params->lowLoadRampDownMultiplier, 2.0);
    // Valid but without a value means that the floor was looked up and nothing could be learnt,
    // which differs from a cache that was never filled.
    EXPECT_TRUE(cache.isValid());
    EXPECT_EQ(cache.cached(), std::nullopt);
}

// Neither the usable stored ratio of 0.8 nor an already filled cache spares the read its floor
// query, so dropping the table makes it throw. The earlier 0.42 has to survive, as the cache may
// change only after a query that succeeded.
TEST_F(LearnedStateStoreTest, AFailedFloorQueryFailsTheReadAndLeavesTheCache) {
    store.upsertAdaptiveParameterState(parameters(0.8, 2), normalizers(7.5));
    cache.store(0.42);
    db.executeChecked("DROP TABLE run_outcomes");
    EXPECT_THROW(store.latestAdaptiveParameterState(cache), ProfilingServiceError);
    EXPECT_EQ(cache.cached(), 0.42);
}

// The same operations fail in two ways. First the tables exist but reject writes, so the error
// arises when the statement runs; then the tables are gone and it arises when the statement is
// prepared. The wording differs between the two, so a message tells which step failed.
TEST_F(LearnedStateStoreTest, FailuresNameTheStepAndSQLitesMessage) {
    failWritesTo("context_snapshots");
    failWritesTo("throttle_boundary_history");
    failWritesTo("adaptive_parameter_state");
    // Each lambda has a type of its own; std::function lets one array hold them all.
    const struct {
        std::function<void()> operation;
        const char* text;
    } writes[] = {
        {[&] { store.insertContextSnapshot(1, snapshot(40)); },
         "failed to persist context snapshot: boom"},
        {[&] { store.insertThrottleBoundaryHistory(1, estimate(90)); },
         "failed to persist throttle boundary history: boom"},
        {[&] { store.upsertAdaptiveParameterState(parameters(0.8, 2), normalizers(7)); },
         "failed to persist adaptive parameter state: boom"},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.text);
        // EXPECT_THROW checks only the type, so the inner handler compares the message and then
        // rethrows. Without the rethrow the outer check would see no exception and fail.
        EXPECT_THROW(
            {
                try {
                    c.operation();
                } catch (const ProfilingServiceError& error) {
                    EXPECT_EQ(std::string(error.what()),
                              std::string("Profiling database error: ") + c.text);
                    throw;
                }
            },
            ProfilingServiceError);
    }

    // This must follow the loop above, which needs the tables in place to reach the writing step.
    for (const char* table :
         {"context_snapshots", "throttle_boundary_history", "adaptive_parameter_state"}) {
        db.executeChecked(std::string("DROP TABLE ") + table);
    }
    // The three reads join the list here, since a missing table stops them at preparation just
    // like the writes.
    const struct {
        std::function<void()> operation;
        const char* text;
    } prepares[] = {
        {[&] { store.insertContextSnapshot(1, snapshot(40)); },
         "failed to insert context snapshot: no such table: context_snapshots"},
        {[&] { store.insertThrottleBoundaryHistory(1, estimate(90)); },
         "failed to insert throttle boundary history: no such table: throttle_boundary_history"},
        {[&] { store.upsertAdaptiveParameterState(parameters(0.8, 2), normalizers(7)); },
         "failed to write adaptive parameter state: no such table: adaptive_parameter_state"},
        {[&] { store.latestThrottleBoundaryEstimate(); },
         "failed to query throttle boundary estimate: no such table: throttle_boundary_history"},
        {[&] { store.latestControlContextSnapshot(); },
         "failed to query control context snapshot: no such table: context_snapshots"},
        {[&] { store.latestAdaptiveParameterState(cache); },
         "failed to query adaptive parameter state: no such table: adaptive_parameter_state"},
    };
    for (const auto& c : prepares) {
        SCOPED_TRACE(c.text);
        try {
            c.operation();
            // Without this line an operation that threw nothing would pass unnoticed, as the
            // message is compared only in the handler.
            ADD_FAILURE() << "no error";
        } catch (const ProfilingServiceError& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("Profiling database error: ") + c.text);
        }
    }
}

}  // namespace
}  // namespace ordax
