/*
 * Drives a capability tracker with hand-made telemetry samples and compares the calibration it
 * holds with the one it hands to its store. Each ingest asks for the machine identity, loads a
 * stored calibration when the model is new, learns clocks and probe trust from the sample, and
 * writes when something learnt has changed. The fixture shares one recording store, one switchable
 * identity and one tracker within a test, so the order of ingests matters: streaks, candidates and
 * maxima carry over from sample to sample. The concurrency tests at the end check that snapshots
 * stay available during a write and that parallel ingests lose nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "policy/HardwareCapabilityQualification.hpp"
#include "policy/HardwareCapabilityTracker.hpp"
#include "shared/Json.hpp"
#include "support/HardwareCapabilitySamples.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

namespace Q = HardwareCapabilityQualification;
using test::cleanTopLoadSample;

// Remembers what it was given, answers loads from its map.
class RecordingStore final : public HardwareCapabilityStateStoring {
  public:
    // The request is logged before the lookup, so misses count too. Tests use the length and order
    // of this log to prove that a model is loaded once and again only after a model change.
    std::optional<HardwareCapabilityCalibration> load(const std::string& modelIdentifier) override {
        std::lock_guard lock(mutex_);
        loads.push_back(modelIdentifier);
        auto found = stored.find(modelIdentifier);
        return found == stored.end() ? std::nullopt : std::optional(found->second);
    }
    // Keeps every write in order and also replaces the model's entry, so a later load returns what
    // the tracker last wrote. That is how a test can leave a model and come back to it.
    void upsert(const HardwareCapabilityCalibration& calibration) override {
        std::lock_guard lock(mutex_);
        upserts.push_back(calibration);
        stored[calibration.modelIdentifier] = calibration;
    }

    // Keyed by model identifier, not by signature. Tests touch these public members without the
    // mutex, which holds only while no other thread is ingesting: before the threads start or
    // after they are joined.
    std::map<std::string, HardwareCapabilityCalibration> stored;
    std::vector<std::string> loads;
    std::vector<HardwareCapabilityCalibration> upserts;

  private:
    std::mutex mutex_;
};

// An identity the test can change between ingests.
struct SwitchableIdentity {
    // Shared rather than held by value: the provider's lambda copies the pointer, so assigning a
    // new model through it reaches a tracker that was built earlier.
    std::shared_ptr<std::string> model = std::make_shared<std::string>("Mac14,6");
    HardwareCapabilityTracker::IdentityProvider provider() const {
        return [model = model] { return MachineCapabilityIdentity{*model}; };
    }
};

// A sample with nothing to teach beyond the GPU maximum: both units idle.
TelemetrySample idleSample(double seconds, double gpuMaxMHz = 1397.5) {
    TelemetrySample s;
    s.timestamp = dateFromUnixSeconds(1'700'000'000.0 + seconds);
    s.gpuMaxFreqMHz = gpuMaxMHz;
    s.pMaxFreqMHz = 3200;
    return s;
}

// A calibration of "Mac14,6" as an earlier process left it in the store.
HardwareCapabilityCalibration storedCalibration(std::string signature, double gpuHardwareMaxMHz,
                                                CPUClockCapabilityCalibration cpu = {}) {
    // The update time keeps its default, so a test that compares a whole calibration has to fill
    // it in from the sample it ingests.
    HardwareCapabilityCalibration stored;
    stored.sourceSignature = std::move(signature);
    stored.modelIdentifier = "Mac14,6";
    stored.cpu = cpu;
    stored.gpu.hardwareMaxFreqMHz = gpuHardwareMaxMHz;
    return stored;
}

// Works on a copy and replaces only the time, so one prepared sample can be ingested repeatedly at
// different moments. The base second matches idleSample, which keeps both on one time line.
TelemetrySample at(TelemetrySample s, double seconds) {
    s.timestamp = dateFromUnixSeconds(1'700'000'000.0 + seconds);
    return s;
}

// The tracker is built from the store and the identity, and members are initialised in declaration
// order, so it has to stay below both of them.
class HardwareCapabilityTrackerTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    SwitchableIdentity identity;
    HardwareCapabilityTracker tracker{store, identity.provider()};

    // A missing snapshot fails the test here but yields an empty calibration, so the caller's own
    // comparisons still run instead of ending in an exception.
    HardwareCapabilityCalibration current() const {
        auto snapshot = tracker.snapshot();
        EXPECT_TRUE(snapshot.has_value());
        return snapshot.value_or(HardwareCapabilityCalibration{});
    }
};

TEST_F(HardwareCapabilityTrackerTest, FirstSampleCreatesASignedCalibrationAndStoresIt) {
    EXPECT_FALSE(tracker.snapshot().has_value());
    tracker.ingest(idleSample(5));

    // Fields not set here must still hold their defaults, so the comparison also proves that an
    // idle sample teaches no low clock, high clock or evidence. The signature rounds 1397.5 to
    // 1398 while the stored maximum keeps its fraction.
    HardwareCapabilityCalibration expected;
    expected.sourceSignature = "Mac14,6|gpu-max:1398";
    expected.modelIdentifier = "Mac14,6";
    expected.gpu.hardwareMaxFreqMHz = 1397.5;
    expected.updatedAt = idleSample(5).timestamp;
    EXPECT_EQ(current(), expected);
    EXPECT_EQ(store->loads, std::vector<std::string>{"Mac14,6"});
    ASSERT_EQ(store->upserts.size(), 1u);
    EXPECT_EQ(store->upserts[0], expected);
}

TEST_F(HardwareCapabilityTrackerTest, SignatureRoundsHalvesAwayFromZero) {
    // The 0.5 row tells the rounding rules apart: half-to-even would give 0, while 1397.5 gives
    // 1398 under both. The negative row is signed as 0, and 1e12 must be written out in digits
    // rather than with an exponent.
    const std::vector<std::pair<double, std::string>> cases{
        {1397.5, "M|gpu-max:1398"}, {1397.49, "M|gpu-max:1397"}, {0.5, "M|gpu-max:1"},
        {-20, "M|gpu-max:0"},       {0, "M|gpu-max:0"},          {1e12, "M|gpu-max:1000000000000"},
    };
    for (const auto& [gpuMax, signature] : cases) {
        // A new tracker for each row, because a hardware maximum only grows: after 1397.5 the
        // smaller values would leave the signature unchanged. The null store is accepted and means
        // memory only.
        HardwareCapabilityTracker fresh(nullptr, [] { return MachineCapabilityIdentity{"M"}; });
        fresh.ingest(idleSample(0, gpuMax));
        EXPECT_EQ(fresh.snapshot().value().sourceSignature, signature) << gpuMax;
    }
}

TEST_F(HardwareCapabilityTrackerTest, AnUnusableGPUMaximumTeachesNothing) {
    // An infinite maximum kept as the hardware maximum could never be stored again.
    for (const double unusable : {std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), -5.0}) {
        HardwareCapabilityTracker fresh(nullptr, [] { return MachineCapabilityIdentity{"M"}; });
        fresh.ingest(idleSample(0, unusable));
        // A calibration exists even though the maximum was refused, so value() does not throw. The
        // maximum stays 0 and the signature is built from that 0, not from the raw reading.
        const HardwareCapabilityCalibration calibration = fresh.snapshot().value();
        EXPECT_EQ(calibration.gpu.hardwareMaxFreqMHz, 0) << unusable;
        EXPECT_EQ(calibration.sourceSignature, "M|gpu-max:0") << unusable;
        EXPECT_NO_THROW(encodeJSONText(calibration)) << unusable;
    }
}

TEST_F(HardwareCapabilityTrackerTest, UnchangedIngestWritesNothing) {
    tracker.ingest(idleSample(0));
    tracker.ingest(idleSample(1));
    // A maximum of 1200 is below the known 1397.5 and is ignored. Only the sample time differs
    // from what was stored, and time alone is no reason to write.
    tracker.ingest(idleSample(2, 1200));
    EXPECT_EQ(store->upserts.size(), 1u);
    // The calibration in memory still follows the latest sample's time.
    EXPECT_EQ(current().updatedAt, idleSample(2).timestamp);
    EXPECT_EQ(current().sourceSignature, "Mac14,6|gpu-max:1398");
    EXPECT_EQ(store->loads.size(), 1u);
}

TEST_F(HardwareCapabilityTrackerTest, LargerGPUMaximumResignsAndKeepsLearntValues) {
    // The braces give the CPU's lowest active clock, its learnt high clock and its evidence count,
    // in that order.
    HardwareCapabilityCalibration stored =
        storedCalibration("Mac14,6|gpu-max:1000", 1000, {1100, 3000, 3});
    stored.gpu.learnedHighQualifiedMHz = 990;
    stored.gpu.readinessEvidenceCount = 5;
    store->stored["Mac14,6"] = stored;

    tracker.ingest(idleSample(10, 1200.4));
    // Starting from the stored copy states the rule: a larger maximum changes the maximum, the
    // signature and the time, and every learnt value survives.
    HardwareCapabilityCalibration expected = stored;
    expected.sourceSignature = "Mac14,6|gpu-max:1200";
    expected.gpu.hardwareMaxFreqMHz = 1200.4;
    expected.updatedAt = idleSample(10).timestamp;
    EXPECT_EQ(current(), expected);
    ASSERT_EQ(store->upserts.size(), 1u);

    // A lower maximum leaves the signature signed with the larger one.
    tracker.ingest(idleSample(11, 800));
    EXPECT_EQ(current().sourceSignature, "Mac14,6|gpu-max:1200");
    EXPECT_EQ(store->upserts.size(), 1u);
}

TEST_F(HardwareCapabilityTrackerTest, ResigningAloneDoesNotWrite) {
    store->stored["Mac14,6"] = storedCalibration("old signature", 1398);

    // The maximum equals the stored 1398, so only the signature and the time differ. The signature
    // is corrected in memory and reaches the store with the next write that has another cause.
    tracker.ingest(idleSample(0, 1398));
    EXPECT_EQ(current().sourceSignature, "Mac14,6|gpu-max:1398");
    EXPECT_TRUE(store->upserts.empty());
}

TEST_F(HardwareCapabilityTrackerTest, ModelChangeDropsOrLoadsLearntValues) {
    TelemetrySample busy = cleanTopLoadSample();
    // Five qualifying samples are one more than the four needed for a learnt clock, so the stored
    // calibration of this model ends with an evidence count of 5.
    for (int i = 0; i < 5; ++i) {
        tracker.ingest(at(busy, i));
    }
    ASSERT_TRUE(current().gpu.learnedHighQualifiedMHz.has_value());

    *identity.model = "Mac15,3";
    // The store has no entry for the new model, so the tracker starts empty. Had the learnt values
    // been carried over, one machine would be judged by another's clocks.
    tracker.ingest(idleSample(10));
    HardwareCapabilityCalibration fresh = current();
    EXPECT_EQ(fresh.modelIdentifier, "Mac15,3");
    EXPECT_EQ(fresh.sourceSignature, "Mac15,3|gpu-max:1398");
    EXPECT_FALSE(fresh.gpu.learnedHighQualifiedMHz.has_value());
    EXPECT_EQ(fresh.gpu.readinessEvidenceCount, 0);
    EXPECT_FALSE(fresh.cpu.observedLowActiveMHz.has_value());

    // Back to the first model: its stored calibration comes back, streak restarted.
    *identity.model = "Mac14,6";
    // This sample is the first of a new streak, yet the count stays at the loaded 5: a shorter
    // streak does not lower the evidence already gathered.
    tracker.ingest(at(busy, 20));
    EXPECT_EQ(current().gpu.learnedHighQualifiedMHz, 1398);
    EXPECT_EQ(current().gpu.readinessEvidenceCount, 5);
    EXPECT_EQ(store->loads, (std::vector<std::string>{"Mac14,6", "Mac15,3", "Mac14,6"}));
}

TEST_F(HardwareCapabilityTrackerTest, WithoutAStoreAModelChangeForgetsEverything) {
    HardwareCapabilityTracker memoryOnly(nullptr, identity.provider());
    for (int i = 0; i < 5; ++i) {
        memoryOnly.ingest(at(cleanTopLoadSample(), i));
    }
    *identity.model = "Mac15,3";
    // With no store the first model's values are gone once this ingest replaces them, so switching
    // back finds nothing to load.
    memoryOnly.ingest(idleSample(10));
    *identity.model = "Mac14,6";
    memoryOnly.ingest(idleSample(11));
    EXPECT_FALSE(memoryOnly.snapshot().value().gpu.learnedHighQualifiedMHz.has_value());
}

TEST_F(HardwareCapabilityTrackerTest, GPUHighBandNeedsFourConsecutiveQualifyingSamples) {
    TelemetrySample busy = cleanTopLoadSample();
    double t = 0;
    // Three qualifying clocks in a row raise the evidence to 3 but teach no clock yet.
    for (double clock : {1390.0, 1392.0, 1395.0}) {
        busy.gpuFreqMHz = clock;
        tracker.ingest(at(busy, ++t));
    }
    EXPECT_EQ(current().gpu.readinessEvidenceCount, 3);
    EXPECT_FALSE(current().gpu.learnedHighQualifiedMHz.has_value());

    // The fourth sample completes the streak, and its own clock is learnt: 1380, although 1395 was
    // seen before. Clocks from the first three samples are not applied afterwards.
    busy.gpuFreqMHz = 1380;
    tracker.ingest(at(busy, ++t));
    EXPECT_EQ(current().gpu.learnedHighQualifiedMHz, 1380);
    // With the streak complete, each further qualifying sample can raise the learnt clock at once,
    // here from 1380 to 1396.
    busy.gpuFreqMHz = 1396;
    tracker.ingest(at(busy, ++t));
    EXPECT_EQ(current().gpu.learnedHighQualifiedMHz, 1396);
    EXPECT_EQ(current().gpu.readinessEvidenceCount, 5);
    EXPECT_TRUE(Q::gpuReadyForJudgment(current().gpu));

    // A break ends the streak but keeps the evidence: still ready to judge.
    TelemetrySample limited = busy;
    limited.graphicsPerformanceLimitPct = 50;
    tracker.ingest(at(limited, ++t));
    EXPECT_EQ(current().gpu.readinessEvidenceCount, 5);
    EXPECT_TRUE(Q::gpuReadyForJudgment(current().gpu));

    // The next three qualifying samples teach nothing new: the streak restarts at 1.
    busy.gpuFreqMHz = 1398;
    // Three samples at 1398 bring the new streak to 3, one short, so 1396 stands. The next one
    // reaches 4 and teaches 1398, while the evidence count remains at 5 because 4 is less.
    for (int i = 0; i < 3; ++i) {
        tracker.ingest(at(busy, ++t));
    }
    EXPECT_EQ(current().gpu.learnedHighQualifiedMHz, 1396);
    tracker.ingest(at(busy, ++t));
    EXPECT_EQ(current().gpu.learnedHighQualifiedMHz, 1398);
    EXPECT_EQ(current().gpu.readinessEvidenceCount, 5);
}

TEST_F(HardwareCapabilityTrackerTest, CPUHighBandLearntFromNearBestObservations) {
    TelemetrySample busy = cleanTopLoadSample();
    busy.experimentalProbes.reset();  // keep the GPU out of it
    auto ingestP = [&](double clock, double t) {
        busy.pFreqMHz = clock;
        tracker.ingest(at(busy, t));
        return current().cpu;
    };
    // The first clock becomes the candidate and the low active clock, with evidence 1. No high
    // clock is learnt before the count reaches 3.
    EXPECT_EQ(ingestP(3000, 1), (CPUClockCapabilityCalibration{3000, std::nullopt, 1}));
    EXPECT_EQ(ingestP(2950, 2), (CPUClockCapabilityCalibration{2950, std::nullopt, 2}));
    // 3010 is only about 0.3 % above the candidate 3000, so it raises the candidate and counts as
    // the third observation. The learnt value is the best clock seen, and the low clock stays at
    // 2950.
    EXPECT_EQ(ingestP(3010, 3), (CPUClockCapabilityCalibration{2950, 3010, 3}));
    EXPECT_TRUE(Q::cpuReadyForJudgment(current().cpu));

    // A clearly higher clock starts a new candidate: the learnt value stays but
    // is not ready again until two more near-best observations.
    EXPECT_EQ(ingestP(3100, 4), (CPUClockCapabilityCalibration{2950, 3010, 1}));
    // 3100 is about 3 % above 3010, enough to drop the count to 1. Readiness depends on that
    // count, so a learnt clock alone is not enough.
    EXPECT_FALSE(Q::cpuReadyForJudgment(current().cpu));
    EXPECT_EQ(ingestP(3050, 5), (CPUClockCapabilityCalibration{2950, 3010, 2}));
    // The third observation near 3100 teaches the candidate itself, 3100, and not the 3090 just
    // read.
    EXPECT_EQ(ingestP(3090, 6), (CPUClockCapabilityCalibration{2950, 3100, 3}));

    // A clock far below the candidate is no observation, and changes nothing stored.
    const auto writes = store->upserts.size();
    // 2000 lowers the low active clock, which causes one write. The evidence stays at 3, so a slow
    // moment does not weaken what was learnt.
    EXPECT_EQ(ingestP(2000, 7), (CPUClockCapabilityCalibration{2000, 3100, 3}));
    EXPECT_EQ(store->upserts.size(), writes + 1) << "only the lower active clock changed";
    // 2500 is neither a new low nor near 3100, so the calibration keeps its values and the store
    // is left alone.
    EXPECT_EQ(ingestP(2500, 8), (CPUClockCapabilityCalibration{2000, 3100, 3}));
    EXPECT_EQ(store->upserts.size(), writes + 1);
}

TEST_F(HardwareCapabilityTrackerTest, LoadedCalibrationSeedsTheCPUCandidate) {
    // If the stored high clock did not become the candidate, the 3150 below would start a new one
    // with evidence 1. Seeded with 3200, it counts as a fourth observation instead.
    store->stored["Mac14,6"] = storedCalibration("Mac14,6|gpu-max:1398", 1398, {1000, 3200, 3});

    TelemetrySample busy = cleanTopLoadSample();
    busy.experimentalProbes.reset();
    busy.pFreqMHz = 3150;  // near the stored 3200, not a new candidate
    tracker.ingest(busy);
    EXPECT_EQ(current().cpu, (CPUClockCapabilityCalibration{1000, 3200, 4}));
}

TEST_F(HardwareCapabilityTrackerTest, LowActiveClocksOnlyFromActiveSamples) {
    TelemetrySample s = cleanTopLoadSample();
    s.pFreqMHz = 1800;
    s.gpuFreqMHz = 700;
    tracker.ingest(at(s, 1));
    // Each unit is checked by its own load. The CPU's lower 1200 is refused because of its 10 %
    // utilisation, while the GPU's 900 is simply higher than the 700 already held.
    s.pFreqMHz = 1200;
    s.cpuUtilPct = 10;  // not active: ignored
    s.gpuFreqMHz = 900;
    tracker.ingest(at(s, 2));
    EXPECT_EQ(current().cpu.observedLowActiveMHz, 1800);
    EXPECT_EQ(current().gpu.observedLowActiveMHz, 700);
}

TEST_F(HardwareCapabilityTrackerTest, GrantedStateTrustFollowsObservations) {
    TelemetrySample coherent = cleanTopLoadSample();
    coherent.graphicsPerformanceLimitPct = 90;  // keeps the high band out of it
    // Three samples whose probes agree with the load give three coherent observations and a
    // trusted verdict.
    for (int i = 0; i < 3; ++i) {
        tracker.ingest(at(coherent, i));
    }
    EXPECT_EQ(current().gpu.grantedStateTrust,
              (GPUGrantedStateTrustCalibration{3, 0, GPUProbeTrustVerdict::trusted}));

    // Full clock under top demand with no granted state reported: incoherent.
    TelemetrySample incoherent = coherent;
    incoherent.experimentalProbes->gpuSoftwareGrantedAvgLevel = 0;
    incoherent.experimentalProbes->gpuSoftwareGrantedDominantLevel = 0;
    incoherent.experimentalProbes->gpuGrantDeficitLevel = 9;
    // One contradicting observation is counted beside the three coherent ones but does not
    // overturn the verdict.
    tracker.ingest(at(incoherent, 10));
    EXPECT_EQ(current().gpu.grantedStateTrust,
              (GPUGrantedStateTrustCalibration{3, 1, GPUProbeTrustVerdict::trusted}));
    // Far below the full-speed reference the probe cannot be judged.
    incoherent.gpuFreqMHz = 900;
    // At 900 MHz a missing granted state no longer contradicts the clock, so the incoherent count
    // stays at 1.
    tracker.ingest(at(incoherent, 11));
    EXPECT_EQ(current().gpu.grantedStateTrust.incoherentObservationCount, 1);
}

TEST_F(HardwareCapabilityTrackerTest, IdentityIsAskedOnEveryIngest) {
    std::atomic<int> calls = 0;
    HardwareCapabilityTracker counted(nullptr, [&calls] {
        ++calls;
        return MachineCapabilityIdentity{"M"};
    });
    for (int i = 0; i < 3; ++i) {
        counted.ingest(idleSample(i));
    }
    EXPECT_EQ(calls.load(), 3);
}

// A store whose write waits until the test lets it go.
class BlockingStore final : public HardwareCapabilityStateStoring {
  public:
    std::optional<HardwareCapabilityCalibration> load(const std::string&) override { return {}; }
    // Signals that the write has begun, then waits for the test. Each promise can be used once, so
    // a second upsert on the same store would throw; the test ingests a single sample for that
    // reason.
    void upsert(const HardwareCapabilityCalibration&) override {
        entered.set_value();
        release.get_future().wait();
    }
    std::promise<void> entered;
    std::promise<void> release;
};

TEST(HardwareCapabilityTrackerConcurrency, SnapshotSeesTheCalibrationWhileItIsBeingWritten) {
    auto store = std::make_shared<BlockingStore>();
    HardwareCapabilityTracker tracker(store, [] { return MachineCapabilityIdentity{"M"}; });
    // Taken before the thread starts, so the test has something to wait on however soon the write
    // begins.
    auto enteredFuture = store->entered.get_future();
    std::thread ingesting([&] { tracker.ingest(idleSample(3)); });
    enteredFuture.wait();
    // The write is still blocked at this point. If ingest held the lock that snapshot needs during
    // the write, this call would never return.
    const auto snapshot = tracker.snapshot();
    // The thread is released and joined before any assertion, because an ASSERT that returned with
    // the thread still joinable would end the whole process.
    store->release.set_value();
    ingesting.join();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->gpu.hardwareMaxFreqMHz, 1397.5);
    EXPECT_EQ(snapshot->updatedAt, idleSample(3).timestamp);
}

TEST(HardwareCapabilityTrackerConcurrency, IngestsFromManyThreadsStayConsistent) {
    auto store = std::make_shared<RecordingStore>();
    HardwareCapabilityTracker tracker(store, [] { return MachineCapabilityIdentity{"M"}; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&tracker, t] {
            TelemetrySample s = cleanTopLoadSample();
            for (int i = 0; i < 50; ++i) {
                // Clocks run from 1300 to 1334 (3 * 10 + 4 in the last thread). All of them
                // qualify, so no interleaving of the threads can break the streak.
                s.gpuFreqMHz = 1300 + t * 10 + i % 5;
                tracker.ingest(at(s, i));
                (void)tracker.snapshot();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto result = tracker.snapshot().value();
    // Four threads with 50 samples each form one streak of 200; a lost update would leave the
    // count lower.
    EXPECT_EQ(result.gpu.readinessEvidenceCount, 200);
    // The last thread reads 1334 ten times. At most three of those can fall into the samples
    // before the streak is complete, so the maximum is learnt in any order.
    EXPECT_EQ(result.gpu.learnedHighQualifiedMHz, 1334);
    EXPECT_EQ(store->loads.size(), 1u);
    // Every ingest raises the evidence and therefore writes. The last write must match memory
    // including its time, which fails if writes can overtake each other.
    EXPECT_EQ(store->stored.at("M"), result);
}

TEST(HardwareCapabilityTrackerIdentity, DefaultIdentityIsTheMachinesModel) {
    // Declared before the tracker so that the simulated machine is in place when the default
    // identity is asked for and outlives the tracker.
    test::SimulatedHardware machine({"--model", "Mac15,9"});
    HardwareCapabilityTracker tracker;
    tracker.ingest(idleSample(0, 1398));
    EXPECT_EQ(tracker.snapshot().value().modelIdentifier, "Mac15,9");
    EXPECT_EQ(tracker.snapshot().value().sourceSignature, "Mac15,9|gpu-max:1398");
}

}  // namespace
}  // namespace ordax
