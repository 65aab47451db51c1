/*
 * Exercises the registry that stores adaptive models per machine key and decides which one is
 * active, against a real SQLite schema. Reading the active model follows the pointer kept for the
 * key, else adopts a pointer left under another key, else inserts the default. The model found is
 * then judged by the guardrails; a rejected one is quarantined and replaced by the best stored
 * fallback or, failing that, the default. The tests arrange rows and pointers, trigger one read,
 * then compare statuses, notes, the pointer and the recorded events.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "learning/AdaptiveModelRegistry.hpp"
#include "learning/LearningDatabase.hpp"
#include "shared/Defaults.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax {
namespace {

constexpr const char* kKey = "mac15,8";
constexpr const char* kBootstrapEvent =
    "Adaptive model bootstrap applied: activated default mixed-feature predictor";
constexpr const char* kMigrationEvent = "Adaptive model identity migrated to stable machine key";

// Starts from the default model, which passes the guardrails, so the result is valid and the name
// is enough to tell rows apart.
AdaptiveLeadModel named(std::string name, std::vector<std::int64_t> runs = {1, 2, 3}) {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.predictorName = std::move(name);
    model.trainedRunIDs = std::move(runs);
    return model;
}

// Fails only the plateau rule: an even ramp met at its middle.
AdaptiveLeadModel invalid(std::string name) {
    AdaptiveLeadModel model = named(std::move(name));
    // These knots and the threshold below yield exactly one rejection reason, the plateau text
    // that several tests compare word for word. Changing either may add or remove reasons and
    // alter those messages.
    model.fanCurveKnots = {{0, 0.2}, {0.25, 0.4}, {0.5, 0.6}, {0.75, 0.8}, {1, 1}};
    model.warningThreshold = 0.5;
    return model;
}

// A stored model's bookkeeping as the table holds it, read past the registry. The note comes from
// quarantine_reason, a column that also carries the bootstrap note of an active row.
struct Row {
    std::string machineKey;
    std::string status;
    std::optional<std::string> note;
    double createdAt = 0;
};

// Gives each test a registry on the inherited database, clock and event log. Helpers that write
// SQL directly set up states the registry would not produce by itself, such as a dangling pointer
// or undecodable JSON.
class AdaptiveModelRegistryTest : public test::LearningDatabase {
  protected:
    AdaptiveModelRegistry registry{db, kKey, *clock, events};

    // Shares the database, clock and events with the main registry and differs only in its key, so
    // one test can play several machines.
    AdaptiveModelRegistry registryFor(std::string key) {
        return AdaptiveModelRegistry(db, std::move(key), *clock, events);
    }

    // Inserts one model a second after the previous insert, so creation times differ.
    std::int64_t store(AdaptiveModelStatus status, const AdaptiveLeadModel& model,
                       AdaptiveModelRegistry* under = nullptr) {
        // Inserting never moves the pointer, even with status active. A test that wants the model
        // to be read must also call setActiveModelState or setPointer.
        clock->advance(Seconds(1));
        return (under ? *under : registry).insertAdaptiveModel(status, model, std::nullopt);
    }

    Row row(std::int64_t id) {
        SQLiteStatement query = db.prepare(
            "SELECT machine_key, status, quarantine_reason, created_at FROM adaptive_models "
            "WHERE id = ?");
        query.bindInt64(1, id);
        // An ASSERT cannot be used in a function that returns a value, so a missing row is
        // recorded as a failure and the code runs on. The selected columns must stay in the order
        // of Row's fields, since the return fills them by position.
        EXPECT_EQ(query.step(), SQLiteStatement::Step::row) << "no row " << id;
        return {query.columnText(0), query.columnText(1), query.optionalText(2),
                query.columnDouble(3)};
    }

    std::optional<std::int64_t> pointer(const std::string& key) {
        return registryFor(key).exactActiveModelID();
    }

    // Writes the table directly so that the test chooses the update time, which decides between
    // several pointers under other keys.
    void setPointer(const std::string& key, std::int64_t id, double updatedAt) {
        SQLiteStatement write = db.prepare(
            "INSERT OR REPLACE INTO active_model_state(machine_key, active_model_id, updated_at) "
            "VALUES(?, ?, ?)");
        write.bindText(1, key);
        write.bindInt64(2, id);
        write.bindDouble(3, updatedAt);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(write.step(), SQLiteStatement::Step::done);
    }

    // Replaces the text behind the registry's back, because an insert only ever stores JSON that
    // it encoded from a model.
    void setModelJSON(std::int64_t id, const std::optional<std::string>& json) {
        SQLiteStatement write =
            db.prepare("UPDATE adaptive_models SET model_json = ? WHERE id = ?");
        write.bindOptionalText(1, json);
        write.bindInt64(2, id);
        ASSERT_EQ(write.step(), SQLiteStatement::Step::done);
    }
};

// The default as the registry stores it, with no trained run IDs. Both the bootstrap and the
// last-resort replacement are compared with this.
AdaptiveLeadModel storedDefault() {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.trainedRunIDs.clear();
    return model;
}

TEST_F(AdaptiveModelRegistryTest, AnEmptyRegistryBootstrapsTheDefault) {
    const StoredAdaptiveModel active = registry.activeAdaptiveModel();

    EXPECT_EQ(active.model, storedDefault());
    EXPECT_EQ(active.model.predictorName, "mixed-feature");
    EXPECT_EQ(pointer(kKey), active.id);
    const Row stored = row(active.id);
    EXPECT_EQ(stored.machineKey, kKey);
    EXPECT_EQ(stored.status, "active");
    // The bootstrap explains itself in the note although the row is active. A default inserted
    // after a quarantine carries no note.
    EXPECT_EQ(stored.note, "bootstrap default adaptive model");
    // Exact equality works because the test clock moves only when it is advanced.
    EXPECT_EQ(stored.createdAt, unixSeconds(clock->now()));
    EXPECT_EQ(eventMessages(), std::vector<std::string>{kBootstrapEvent});
    EXPECT_EQ(events.latest()->type, RuntimeEventType::modelResetApplied);
    EXPECT_EQ(events.latest()->level, EventLevel::info);

    // A second read finds the same model and writes nothing.
    EXPECT_EQ(registry.activeAdaptiveModel(), active);
    EXPECT_EQ(count("adaptive_models"), 1);
    EXPECT_EQ(events.snapshot().size(), 1u);
}

TEST_F(AdaptiveModelRegistryTest, StoresTheModelItsMetricsAndRunIDsAsJSON) {
    AdaptiveLeadModel model = named("candidate", {4, 7});
    model.version = 7;
    model.metrics.objectiveScore = 12.5;
    const std::int64_t id =
        registry.insertAdaptiveModel(AdaptiveModelStatus::previous, model, std::string("why"));

    SQLiteStatement query = db.prepare(
        "SELECT model_json, metrics_json, trained_run_ids, model_version, quarantine_reason "
        "FROM adaptive_models WHERE id = ?");
    query.bindInt64(1, id);
    ASSERT_EQ(query.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(decodeJSONText<AdaptiveLeadModel>(query.columnText(0)), model);
    EXPECT_EQ(decodeJSONText<AdaptiveModelScoreMetrics>(query.columnText(1)), model.metrics);
    // The text is compared literally, so the run IDs must be written as a compact array without
    // spaces.
    EXPECT_EQ(query.columnText(2), "[4,7]");
    EXPECT_EQ(query.columnInt64(3), 7);
    EXPECT_EQ(query.optionalText(4), "why");
    EXPECT_EQ(registry.adaptiveModel(id), model);
    // An unknown id is an empty result, not an error.
    EXPECT_EQ(registry.adaptiveModel(id + 100), std::nullopt);

    // A model without runs must store an empty array rather than NULL or an empty string.
    const std::int64_t empty =
        registry.insertAdaptiveModel(AdaptiveModelStatus::active, storedDefault(), std::nullopt);
    SQLiteStatement runs = db.prepare("SELECT trained_run_ids FROM adaptive_models WHERE id = ?");
    runs.bindInt64(1, empty);
    ASSERT_EQ(runs.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(runs.columnText(0), "[]");
}

TEST_F(AdaptiveModelRegistryTest, APointerUnderAnotherKeyIsMigrated) {
    // This key differs from the registry's own only in the case of its first letter. Keys are
    // compared exactly: otherwise the pointer set to "older" below would be found directly and
    // nothing would migrate.
    AdaptiveModelRegistry legacy = registryFor("Mac15,8");
    const std::int64_t older = store(AdaptiveModelStatus::active, named("older"), &legacy);
    const std::int64_t newer = store(AdaptiveModelStatus::active, named("newer"), &legacy);
    const std::int64_t quarantined =
        store(AdaptiveModelStatus::quarantined, named("quarantined"), &legacy);
    // The most recently updated pointer with a usable model wins. Of the times 100, 200 and 300,
    // the last is passed over for its quarantined model, so 200 and "newer" are chosen. Creation
    // time and the model's own machine key play no part.
    setPointer("Mac15,8", older, 100);
    setPointer("old-key", newer, 200);
    setPointer("older-key", quarantined, 300);  // newest, but its model is quarantined

    const StoredAdaptiveModel active = registry.activeAdaptiveModel();

    EXPECT_EQ(active.id, newer);
    EXPECT_EQ(active.model.predictorName, "newer");
    EXPECT_EQ(pointer(kKey), newer);
    EXPECT_EQ(pointer("old-key"), newer);  // the old row stays
    EXPECT_EQ(eventMessages(), std::vector<std::string>{kMigrationEvent});
    EXPECT_EQ(events.latest()->type, RuntimeEventType::generic);
    // The migrated pointer is stamped with the current time, not with the 200 of the row it came
    // from.
    SQLiteStatement updated =
        db.prepare("SELECT updated_at FROM active_model_state WHERE machine_key = ?");
    updated.bindText(1, kKey);
    ASSERT_EQ(updated.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(updated.columnDouble(0), unixSeconds(clock->now()));
}

TEST_F(AdaptiveModelRegistryTest, AMigratedModelStillFacesTheGuardrails) {
    AdaptiveModelRegistry legacy = registryFor("old-key");
    const std::int64_t bad = store(AdaptiveModelStatus::active, invalid("bad"), &legacy);
    setPointer("old-key", bad, 100);

    // The pointer is migrated before the model is judged, hence two events in that order. The
    // rejected row belongs to the old key, yet its status still changes, and with no fallback
    // under the new key the default takes over.
    const StoredAdaptiveModel active = registry.activeAdaptiveModel();

    EXPECT_EQ(active.model, storedDefault());
    EXPECT_EQ(row(bad).status, "quarantined");
    EXPECT_EQ(eventMessages(),
              (std::vector<std::string>{kMigrationEvent,
                                        "Adaptive model quarantined: high-flat plateau across "
                                        "fan curve; reverted to mixed-feature"}));
}

TEST_F(AdaptiveModelRegistryTest, OnlyQuarantinedLegacyPointersBootstrapTheDefault) {
    AdaptiveModelRegistry legacy = registryFor("old-key");
    // A legacy pointer to a quarantined model counts as no pointer at all, so the bootstrap runs
    // without a migration event.
    setPointer("old-key", store(AdaptiveModelStatus::quarantined, named("gone"), &legacy), 100);

    const StoredAdaptiveModel active = registry.activeAdaptiveModel();

    EXPECT_EQ(active.model, storedDefault());
    EXPECT_EQ(eventMessages(), std::vector<std::string>{kBootstrapEvent});
}

TEST_F(AdaptiveModelRegistryTest, APointerToAMissingRowIsOverwrittenByTheBootstrap) {
    // No row has id 99. The read treats such a pointer as absent instead of failing, and the
    // bootstrap then replaces it.
    setPointer(kKey, 99, 100);

    const StoredAdaptiveModel active = registry.activeAdaptiveModel();

    EXPECT_NE(active.id, 99);
    EXPECT_EQ(pointer(kKey), active.id);
    EXPECT_EQ(count("adaptive_models"), 1);
    EXPECT_EQ(eventMessages(), std::vector<std::string>{kBootstrapEvent});
}

TEST_F(AdaptiveModelRegistryTest, AQuarantinedPointerIsJudgedAgain) {
    // A pointer under the registry's own key is followed even when its model is quarantined,
    // unlike one under another key. The stored status is ignored and the guardrails decide afresh.
    const std::int64_t good = store(AdaptiveModelStatus::quarantined, named("good"));
    setPointer(kKey, good, 100);

    // Valid: returned as it is, nothing written.
    EXPECT_EQ(registry.activeAdaptiveModel(), (StoredAdaptiveModel{good, named("good")}));
    EXPECT_EQ(row(good).status, "quarantined");
    EXPECT_TRUE(events.snapshot().empty());

    // Invalid: quarantined again, its old note replaced by the new reasons.
    const std::int64_t bad = store(AdaptiveModelStatus::quarantined, invalid("bad"));
    registry.updateAdaptiveModelStatus(bad, AdaptiveModelStatus::quarantined, "old note");
    setPointer(kKey, bad, 200);
    const StoredAdaptiveModel replacement = registry.activeAdaptiveModel();
    EXPECT_EQ(row(bad).note, "high-flat plateau across fan curve");
    EXPECT_EQ(replacement.model, storedDefault());  // "good" is quarantined: no fallback
}

TEST_F(AdaptiveModelRegistryTest, AThermalOnlyModelIsResetEvenWhenValid) {
    const std::int64_t fallback = store(AdaptiveModelStatus::previous, named("earlier"));
    // The match on thermal-only ignores case and finds the words anywhere in the name. Apart from
    // its name this model is valid, so the name alone causes the reset.
    const std::int64_t thermal = store(AdaptiveModelStatus::active, named("Quiet-THERMAL-Only v3"));
    registry.setActiveModelState(thermal);

    const StoredAdaptiveModel active = registry.activeAdaptiveModel();

    EXPECT_EQ(active.id, fallback);
    EXPECT_EQ(row(fallback).status, "active");
    EXPECT_EQ(row(thermal).status, "quarantined");
    EXPECT_EQ(row(thermal).note, "thermal-only promoted profile reset to remove banding");
    EXPECT_EQ(pointer(kKey), fallback);
    const auto recorded = events.snapshot();
    // A thermal-only reset records two events, the quarantine first and the reset second. A plain
    // guardrail rejection records just the quarantine.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].message,
              "Adaptive model quarantined: thermal-only promoted profile reset to remove banding; "
              "reverted to earlier");
    EXPECT_EQ(recorded[0].type, RuntimeEventType::modelQuarantined);
    EXPECT_EQ(recorded[0].level, EventLevel::warning);
    EXPECT_EQ(
        recorded[1].message,
        "Adaptive model reset applied: thermal-only promoted profile reset to remove banding");
    EXPECT_EQ(recorded[1].type, RuntimeEventType::modelResetApplied);
    EXPECT_EQ(recorded[1].level, EventLevel::warning);
}

// The field initialisers insert the rows while the fixture is built, once the base's registry
// exists. They run in order of declaration, so moving a field changes the creation times that the
// tests depend on.
class FallbackChoice : public AdaptiveModelRegistryTest {
  protected:
    // B is the oldest, C in the middle, A the newest; one invalid row is newest of all.
    std::int64_t b = store(AdaptiveModelStatus::previous, named("B"));
    std::int64_t c = store(AdaptiveModelStatus::active, named("C"));
    std::int64_t a = store(AdaptiveModelStatus::inactive, named("A"));
    std::int64_t bad = store(AdaptiveModelStatus::active, invalid("bad"));

    // Points the registry at the invalid row and reads, which forces a quarantine and with it the
    // choice of a fallback.
    StoredAdaptiveModel startUp() {
        registry.setActiveModelState(bad);
        return registry.activeAdaptiveModel();
    }
};

TEST_F(FallbackChoice, PrefersPreviousThenActiveThenInactive) {
    // Status outranks age. B wins as the previous model although it is the oldest, while A, the
    // newest valid row, would come last for being inactive.
    const StoredAdaptiveModel active = startUp();
    EXPECT_EQ(active.id, b);
    EXPECT_EQ(pointer(kKey), b);
    EXPECT_EQ(row(bad).status, "quarantined");
    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"Adaptive model quarantined: high-flat plateau across fan "
                                       "curve; reverted to B"});
}

TEST_F(FallbackChoice, PassesOverRowsThatDoNotDecodeOrFailTheGuardrails) {
    // The name has the wrong JSON type, so B cannot be decoded. While looking for a fallback this
    // only skips the row, and C, next by status, is taken.
    setModelJSON(b, "{\"predictorName\": 3}");
    EXPECT_EQ(startUp().id, c);
}

TEST_F(FallbackChoice, ClearsTheNoteOfTheRowItActivates) {
    // Gives A a note first, so that the test can tell a cleared note from one that was never set.
    // B and C are then made unreadable to leave A as the last choice.
    registry.updateAdaptiveModelStatus(a, AdaptiveModelStatus::inactive, "rolled back");
    setModelJSON(b, std::nullopt);
    setModelJSON(c, "not json");
    EXPECT_EQ(startUp().id, a);
    EXPECT_EQ(row(a).status, "active");
    EXPECT_EQ(row(a).note, std::nullopt);
}

TEST_F(FallbackChoice, WithoutAnyCandidateInsertsTheDefaultWithoutANote) {
    // With these three quarantined and the invalid row rejected by the read, nothing is left to
    // fall back on. The four rows plus the inserted default make the five counted below.
    for (std::int64_t id : {a, b, c}) {
        registry.updateAdaptiveModelStatus(id, AdaptiveModelStatus::quarantined, "q");
    }
    const StoredAdaptiveModel active = startUp();
    EXPECT_EQ(active.model, storedDefault());
    EXPECT_EQ(row(active.id).status, "active");
    EXPECT_EQ(row(active.id).note, std::nullopt);
    EXPECT_EQ(count("adaptive_models"), 5);
}

TEST_F(FallbackChoice, TheQuarantinedModelIsNeverItsOwnFallback) {
    // The newest "previous" row is the one being quarantined.
    const std::int64_t newestPrevious = store(AdaptiveModelStatus::previous, named("P"));
    // Calls the recovery directly, without a pointer or a guardrail check. P would win as the
    // newest previous row if its id were not excluded, so B, the next one, is taken. The reasons
    // are joined with "; " into one note.
    const StoredAdaptiveModel replacement =
        registry.quarantineModelAndRecover(newestPrevious, {"r1", "r2"});
    EXPECT_EQ(replacement.id, b);
    EXPECT_EQ(row(newestPrevious).note, "r1; r2");
    EXPECT_EQ(registry.previousAdaptiveModel(), std::nullopt);  // b is active now
}

TEST_F(FallbackChoice, RowsOfOtherMachinesAreNoCandidates) {
    AdaptiveModelRegistry other = registryFor("other");
    const std::int64_t foreign = store(AdaptiveModelStatus::previous, named("foreign"), &other);
    // The argument is the id to leave out, and 0 matches no row. The foreign row is a newer
    // previous row than B, so it would win here if the machine key were not part of the search.
    EXPECT_EQ(registry.latestValidAdaptiveModel(bad)->id, b);
    EXPECT_EQ(other.latestValidAdaptiveModel(0)->id, foreign);
}

TEST_F(AdaptiveModelRegistryTest, PreviousModelIsTheNewestPreviousRow) {
    EXPECT_EQ(registry.previousAdaptiveModel(), std::nullopt);
    store(AdaptiveModelStatus::previous, named("first"));
    const std::int64_t second = store(AdaptiveModelStatus::previous, invalid("second"));
    store(AdaptiveModelStatus::active, named("active"));
    // Not validated: the rollback decides what to do with it.
    EXPECT_EQ(registry.previousAdaptiveModel(), (StoredAdaptiveModel{second, invalid("second")}));
    // The newest previous row is the answer even when it cannot be decoded: the call throws rather
    // than going back to "first".
    setModelJSON(second, "[1, 2]");
    EXPECT_THROW(registry.previousAdaptiveModel(), JSONDecodingError);
}

TEST_F(AdaptiveModelRegistryTest, APointedModelThatNoLongerDecodesFailsTheReadAndStaysPut) {
    const std::int64_t broken = store(AdaptiveModelStatus::active, named("broken"));
    registry.setActiveModelState(broken);
    // Valid JSON that lacks the model's other fields. A pointed model that fails to decode raises
    // an error instead of being quarantined, whereas a fallback candidate in that state is
    // skipped.
    setModelJSON(broken, "{\"version\": 2}");

    EXPECT_THROW(registry.activeAdaptiveModel(), JSONDecodingError);

    // The error leaves the read before anything is written, so status, pointer, row count and
    // events are as they were.
    EXPECT_EQ(row(broken).status, "active");
    EXPECT_EQ(pointer(kKey), broken);
    EXPECT_EQ(count("adaptive_models"), 1);
    EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(AdaptiveModelRegistryTest, AModelHoldingANonFiniteNumberIsNotStored) {
    AdaptiveLeadModel model = named("nan");
    model.hotTempWeight = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(registry.insertAdaptiveModel(AdaptiveModelStatus::active, model, std::nullopt),
                 JSONEncodingError);
    // Restores a finite weight so that the second failure can come only from the infinite metric.
    // JSON has no form for either value, and encoding fails before a row is added.
    model.hotTempWeight = 0.2;
    model.metrics.fanCost = std::numeric_limits<double>::infinity();
    EXPECT_THROW(registry.insertAdaptiveModel(AdaptiveModelStatus::active, model, std::nullopt),
                 JSONEncodingError);
    EXPECT_EQ(count("adaptive_models"), 0);
}

// Compares the kind and the whole message, so a reworded step name fails the test. An exception of
// another type is not caught here and fails the calling test.
void expectDatabaseError(const std::function<void()>& operation, const std::string& text) {
    try {
        operation();
        ADD_FAILURE() << "no error; expected " << text;
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::databaseError);
        EXPECT_EQ(std::string(error.what()), text);
    }
}

TEST_F(AdaptiveModelRegistryTest, WriteFailuresNameTheStepAndSQLitesMessage) {
    // The row has to be stored before the failures are switched on, since the update needs
    // something to act on.
    const std::int64_t id = store(AdaptiveModelStatus::active, named("m"));
    failWritesTo("adaptive_models", "INSERT");
    failWritesTo("adaptive_models", "UPDATE");
    failWritesTo("active_model_state", "INSERT");

    expectDatabaseError(
        [&] {
            registry.insertAdaptiveModel(AdaptiveModelStatus::active, named("x"), std::nullopt);
        },
        "Profiling database error: failed to persist adaptive model: boom");
    expectDatabaseError(
        [&] {
            registry.updateAdaptiveModelStatus(id, AdaptiveModelStatus::inactive, std::nullopt);
        },
        "Profiling database error: failed to set adaptive model status: boom");
    expectDatabaseError([&] { registry.setActiveModelState(id); },
                        "Profiling database error: failed to persist active model state: boom");
    // A bootstrap whose insert fails leaves no pointer and no event.
    expectDatabaseError([&] { registry.activeAdaptiveModel(); },
                        "Profiling database error: failed to persist adaptive model: boom");
    EXPECT_EQ(pointer(kKey), std::nullopt);
    EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(AdaptiveModelRegistryTest, AQuarantineWhosePointerWriteFailsKeepsWhatItDid) {
    const std::int64_t fallback = store(AdaptiveModelStatus::previous, named("fallback"));
    const std::int64_t bad = store(AdaptiveModelStatus::active, invalid("bad"));
    registry.setActiveModelState(bad);
    // The pointer already exists, so moving it counts as an update and the failure must be set on
    // UPDATE. In the test above there was no pointer yet and INSERT was the one to fail.
    failWritesTo("active_model_state", "UPDATE");

    expectDatabaseError([&] { registry.activeAdaptiveModel(); },
                        "Profiling database error: failed to persist active model state: boom");
    // The recovery quarantines the bad row, activates the fallback, moves the pointer and only
    // then records the event. Steps done before the failure are not rolled back. The pointer still
    // names the quarantined row, which the next read would judge again.
    EXPECT_EQ(row(bad).status, "quarantined");
    EXPECT_EQ(row(fallback).status, "active");
    EXPECT_EQ(pointer(kKey), bad);
    EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(AdaptiveModelRegistryTest, QueriesThatCannotBePreparedNameTheirStep) {
    // Without the tables the statements fail while being prepared, before any step runs. These
    // errors have their own wording: "failed to write active model state" here, against "failed to
    // persist active model state" when the step fails.
    db.executeChecked("DROP TABLE adaptive_models");
    db.executeChecked("DROP TABLE active_model_state");
    const struct {
        std::function<void()> operation;
        const char* text;
    } cases[] = {
        {[&] { registry.exactActiveModelID(); },
         "failed to query active model: no such table: active_model_state"},
        {[&] { registry.latestKnownActiveModelID(); },
         "failed to query legacy active model: no such table: active_model_state"},
        {[&] { registry.setActiveModelState(1); },
         "failed to write active model state: no such table: active_model_state"},
        {[&] { registry.adaptiveModel(1); },
         "failed to read adaptive model: no such table: adaptive_models"},
        {[&] { registry.updateAdaptiveModelStatus(1, AdaptiveModelStatus::active, std::nullopt); },
         "failed to update adaptive model status: no such table: adaptive_models"},
        {[&] {
             registry.insertAdaptiveModel(AdaptiveModelStatus::active, named("x"), std::nullopt);
         },
         "failed to insert adaptive model: no such table: adaptive_models"},
        {[&] { registry.latestValidAdaptiveModel(1); },
         "failed to query fallback adaptive model: no such table: adaptive_models"},
        {[&] { registry.previousAdaptiveModel(); },
         "failed to query previous model: no such table: adaptive_models"},
        {[&] { registry.activeAdaptiveModel(); },
         "failed to query active model: no such table: active_model_state"},
    };
    for (const auto& c : cases) {
        // Adds the expected text to a failure's output, which shows which of the cases went wrong.
        SCOPED_TRACE(c.text);
        expectDatabaseError(c.operation, std::string("Profiling database error: ") + c.text);
    }
}

}  // namespace
}  // namespace ordax
