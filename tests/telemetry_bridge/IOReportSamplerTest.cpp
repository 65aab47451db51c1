/*
 * Drives the sampler that turns native report records into samples, mostly with native calls that
 * answer from a script, and twice through the real report layer with a clock the test moves. A
 * call to sample() initialises the native side if that has not yet succeeded, has it fill a
 * record, and converts the record when the status is success and the record is marked valid;
 * otherwise the last good sample is the answer, or zero if there is none. The remaining tests
 * check that conversion field by field, the handling of fixed-size texts and JSON maps, and that
 * concurrent callers are served in turn.
 */
#include "telemetry_bridge/IOReportSampler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/iokit/IOKit.hpp"
#include "support/IOReportScript.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using platform::kIOReturnError;
using platform::kIOReturnSuccess;
using platform::kIOReturnUnsupported;

// Native calls that answer what the test scripted: a status per initialisation
// and, per sample, either a status or a record to hand out.
class ScriptedNative {
  public:
    // One scripted answer to a native sample call. Status and record are independent, so a failing
    // call can still leave data behind in the caller's record.
    struct Sample {
        ordax_io_return_t status = kIOReturnSuccess;
        std::shared_ptr<ordax_ioreport_record> record;  // null: the record stays zero
    };

    // Statuses handed out in order, one per initialisation. Once the queue is empty each further
    // initialisation succeeds, so tests that don't care about it leave this alone.
    std::deque<ordax_io_return_t> initializations;
    // Needs one entry for every native sample call the test provokes, because the front is taken
    // without a check for an empty queue.
    std::deque<Sample> samples;
    int initializeCalls = 0;
    int sampleCalls = 0;
    int shutdownCalls = 0;

    // The returned functions hold a pointer to this object, and the sampler calls the last of them
    // when it is destroyed. The script must therefore be declared before the sampler, so that it
    // is destroyed after it.
    IOReportNativeCalls calls() {
        return {
            [this] {
                ++initializeCalls;
                auto status = initializations.empty() ? kIOReturnSuccess : initializations.front();
                if (!initializations.empty()) {
                    initializations.pop_front();
                }
                return status;
            },
            [this](ordax_ioreport_record* record) {
                ++sampleCalls;
                Sample next = samples.front();
                samples.pop_front();
                // Clearing the whole record wipes what the previous call left, so a null scripted
                // record reads as valid == false with every field zero.
                std::memset(record, 0, sizeof *record);
                if (next.record) {
                    // The copy happens whatever the status is. A scripted failure can thus put
                    // plausible values in the record, which shows whether the sampler looks at the
                    // status before it uses them.
                    std::memcpy(record, next.record.get(), sizeof *record);
                }
                return next.status;
            },
            [this] { ++shutdownCalls; },
        };
    }
};

// Builds a record the sampler will accept: everything zero except the GPU power and the valid
// flag. Tests set further fields through the shared pointer before the sample call copies them.
std::shared_ptr<ordax_ioreport_record> validRecord(double gpuPowerW) {
    auto record = std::make_shared<ordax_ioreport_record>();
    std::memset(record.get(), 0, sizeof *record);
    record->gpuPowerW = gpuPowerW;
    record->valid = true;
    return record;
}

TEST(IOReportSampler, FirstSampleIsZeroAndTheSecondIsMeasured) {
    // The library at its compiled-in place, driven by a script, with a clock the test moves.
    test::IOReportScript script;
    const auto gpu = script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    // Energy counters accumulate, so power comes from the difference of two readings: 1500 - 1000
    // = 500 mJ, or 0.5 J, over the 0.25 s the clock moves is 2 W.
    script.frame().value(gpu, 1000);
    script.frame().value(gpu, 1500);
    auto clock = std::make_shared<ManualClock>();
    NativeIOReport layer({ioReportLibraryPath(), clock, nullptr});
    IOReportSampler sampler(IOReportNativeCalls::of(layer));

    // The first reading has nothing to be compared with, so it serves as the base for the next one
    // and yields no power.
    EXPECT_EQ(sampler.sample(), IOReportSample::zero());
    // The clock must move between the two samples, since the elapsed time is the divisor of the
    // power.
    clock->advance(Seconds(0.25));
    const IOReportSample measured = sampler.sample();
    EXPECT_DOUBLE_EQ(measured.gpuPowerW, 2.0);
    // The same 2 W also appears among the raw channels, under a key joined from the lower-cased
    // group and channel names.
    EXPECT_DOUBLE_EQ(measured.experimentalProbes.rawPowerChannelsW.at("energy_model__gpu_energy"),
                     2.0);
}

// A library path that doesn't exist must not throw or end the sampling. The loop repeats the call
// because a failed initialisation is tried again each time, and each attempt has to end in zero as
// well.
TEST(IOReportSampler, WithoutTheLibraryEverySampleIsZero) {
    test::TemporaryDirectory folder;
    NativeIOReport layer(
        {(folder / "missing.so").string(), std::make_shared<ManualClock>(), nullptr});
    IOReportSampler sampler(IOReportNativeCalls::of(layer));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sampler.sample(), IOReportSample::zero());
    }
}

TEST(IOReportSampler, AnswersTheLastGoodSampleWhenNoNewOneCanBeTaken) {
    ScriptedNative native;
    native.samples = {
        {kIOReturnSuccess, nullptr},         // priming: valid false
        {kIOReturnSuccess, validRecord(3)},  // good
        {kIOReturnError, validRecord(99)},   // failed status: record ignored
        {kIOReturnSuccess, nullptr},         // succeeded but not valid
        {kIOReturnSuccess, validRecord(4)},  // good again
    };
    IOReportSampler sampler(native.calls());
    // The first 0 is the answer before any good sample exists. The 3 is then held through a failed
    // status, whose record says 99, and through a success without a valid record, until the 4
    // replaces it.
    const double expected[] = {0, 3, 3, 3, 4};
    for (double watts : expected) {
        EXPECT_DOUBLE_EQ(sampler.sample().gpuPowerW, watts);
    }
}

TEST(IOReportSampler, TheLastGoodSampleIsAnsweredWholeAfterEveryFailure) {
    // The failed calls write into the sampler's own record: the answer must
    // not be read from what they left there.
    auto good = validRecord(3);
    good->eFreqMHz = 1284;
    std::strcpy(good->gpuPowerZone, "ZONE_1");
    std::strcpy(good->rawPowerJSON, R"({"energy_model__gpu_energy":2.5})");
    std::strcpy(good->rawTemperatureJSON, R"({"temperature__soc_temp":41.25})");
    auto other = validRecord(7);
    ScriptedNative native;
    // After the good sample come three kinds of failure: an error with another valid record, a
    // success with a zeroed one, and an error with a zeroed one. The last pair swaps the roles:
    // once the other record is accepted, a failure writes the first record's data, which must not
    // bring its 3 W back.
    native.samples = {
        {kIOReturnSuccess, good},  {kIOReturnError, other},   {kIOReturnSuccess, nullptr},
        {kIOReturnError, nullptr}, {kIOReturnSuccess, other}, {kIOReturnError, good},
    };
    IOReportSampler sampler(native.calls());
    const IOReportSample first = sampler.sample();
    EXPECT_EQ(first.experimentalProbes.rawPowerChannelsW.at("energy_model__gpu_energy"), 2.5);
    EXPECT_EQ(first.experimentalProbes.gpuPowerZone, "ZONE_1");
    // Comparing whole samples covers the text and the maps too, not just the GPU power.
    for (int failure = 0; failure < 3; ++failure) {
        EXPECT_EQ(sampler.sample(), first) << failure;
    }
    const IOReportSample second = sampler.sample();
    EXPECT_DOUBLE_EQ(second.gpuPowerW, 7);
    EXPECT_EQ(sampler.sample(), second);
}

TEST(IOReportSampler, AFailedInitialisationIsTriedAgainAtTheNextSample) {
    ScriptedNative native;
    // The first sample call meets the failure, the second initialises again and goes on to sample
    // within the same call, and the third finds the layer ready. That makes two initialisations
    // for three samples.
    native.initializations = {kIOReturnUnsupported, kIOReturnSuccess};
    native.samples = {{kIOReturnSuccess, validRecord(5)}, {kIOReturnSuccess, validRecord(6)}};
    {
        IOReportSampler sampler(native.calls());
        EXPECT_EQ(native.initializeCalls, 0) << "construction leaves the native layer alone";
        EXPECT_EQ(sampler.sample(), IOReportSample::zero());
        // After a failed initialisation the native sample function isn't called, so the scripted 5
        // W record is still there for the next call.
        EXPECT_EQ(native.sampleCalls, 0);
        EXPECT_DOUBLE_EQ(sampler.sample().gpuPowerW, 5);
        EXPECT_DOUBLE_EQ(sampler.sample().gpuPowerW, 6);
        EXPECT_EQ(native.initializeCalls, 2) << "initialised once it succeeded";
        EXPECT_EQ(native.shutdownCalls, 0);
    }
    // The sampler lives in an inner block so that its destructor has run before this count is
    // read.
    EXPECT_EQ(native.shutdownCalls, 1) << "destruction shuts the native layer down";
}

TEST(IOReportSampler, RecordFieldsReachTheirSampleAndProbeFields) {
    auto record = validRecord(2);
    record->cpuPowerW = 1;
    record->anePowerW = 3;
    record->dramPowerW = 4;
    record->avePowerW = 5;
    record->gpuSramPowerW = 6;
    record->gpuUtilPct = 7;
    record->eClusterUtilPct = 8;
    record->pClusterUtilPct = 9;
    record->eFreqMHz = 10;
    record->pFreqMHz = 11;
    record->eMaxFreqMHz = 12;
    record->pMaxFreqMHz = 13;
    record->gpuFreqMHz = 14;
    record->gpuMaxFreqMHz = 15;
    // A negative level must keep its sign, and the next value is the largest a 32-bit level can
    // hold; both have to survive the widening to 64 bits in the probes.
    record->gpuBoostRequestedDominantLevel = -7;
    record->gpuCLTMLevel = 2147483647;
    // 2^40 doesn't fit in 32 bits, so a counter narrowed on the way would arrive as 0.
    record->gpuThrottleCounterTotal = 1LL << 40;
    record->gpuUVWarnInstances = 17;
    std::strcpy(record->gpuPowerZone, "ZONE_2");
    // The second channel is exactly 0 and must still appear in the map: a zero reading is
    // different from an absent channel.
    std::strcpy(record->rawPowerJSON, R"({"energy_model__gpu_energy":2.5,"energy_model__ane0":0})");
    std::strcpy(record->rawTemperatureJSON, R"({"temperature__soc_temp":41.25})");

    ScriptedNative native;
    native.samples = {{kIOReturnSuccess, record}};
    IOReportSampler sampler(native.calls());
    const IOReportSample sample = sampler.sample();
    const ExperimentalTelemetryProbes& probes = sample.experimentalProbes;

    // ANE and DRAM power are listed twice because one record field feeds both the sample and its
    // probes.
    const std::pair<double, double> pairs[] = {
        {sample.cpuPowerW, 1},       {sample.gpuPowerW, 2},       {sample.anePowerW, 3},
        {sample.dramPowerW, 4},      {probes.anePowerW, 3},       {probes.dramPowerW, 4},
        {probes.avePowerW, 5},       {probes.gpuSramPowerW, 6},   {sample.gpuUtilPct, 7},
        {sample.eClusterUtilPct, 8}, {sample.pClusterUtilPct, 9}, {sample.eFreqMHz, 10},
        {sample.pFreqMHz, 11},       {sample.eMaxFreqMHz, 12},    {sample.pMaxFreqMHz, 13},
        {sample.gpuFreqMHz, 14},     {sample.gpuMaxFreqMHz, 15},
    };
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
        EXPECT_EQ(pairs[i].first, pairs[i].second) << "pair " << i;
    }
    EXPECT_EQ(probes.gpuBoostRequestedDominantLevel, -7);
    EXPECT_EQ(probes.gpuCLTMLevel, 2147483647);
    EXPECT_EQ(probes.gpuThrottleCounterTotal, 1LL << 40);
    EXPECT_EQ(probes.gpuUVWarnInstances, 17);
    EXPECT_EQ(probes.gpuPowerZone, "ZONE_2");
    // This text was never set, so its bytes are all zero and it reads as empty.
    EXPECT_EQ(probes.gpuLostPerformanceReason, "");
    EXPECT_EQ(probes.rawPowerChannelsW,
              (std::map<std::string, double>{{"energy_model__ane0", 0},
                                             {"energy_model__gpu_energy", 2.5}}));
    EXPECT_EQ(probes.rawIOReportTemperaturesC,
              (std::map<std::string, double>{{"temperature__soc_temp", 41.25}}));
    EXPECT_TRUE(probes.rawSMCTemperaturesC.empty()) << "the SMC snapshot fills that one";
}

// Each record field set to a value of its own, so that a field copied into
// the wrong probe shows as a wrong value.
TEST(IOReportSampler, EveryProbeTakesTheRecordFieldOfItsName) {
    // Pairs a record field with its probe through pointers to members, so one loop can write all
    // records' fields and another can compare them. The name is there to identify a row when it
    // fails.
    struct DoubleField {
        const char* name;
        double ordax_ioreport_record::*record;
        double ExperimentalTelemetryProbes::*probe;
    };
    using R = ordax_ioreport_record;
    using P = ExperimentalTelemetryProbes;
    const DoubleField doubles[] = {
        {"dramPowerW", &R::dramPowerW, &P::dramPowerW},
        {"anePowerW", &R::anePowerW, &P::anePowerW},
        {"avePowerW", &R::avePowerW, &P::avePowerW},
        {"ispPowerW", &R::ispPowerW, &P::ispPowerW},
        {"displayPowerW", &R::displayPowerW, &P::displayPowerW},
        {"displayExtPowerW", &R::displayExtPowerW, &P::displayExtPowerW},
        {"pciePowerW", &R::pciePowerW, &P::pciePowerW},
        {"gpuSramPowerW", &R::gpuSramPowerW, &P::gpuSramPowerW},
        {"gpuPowerTargetPct", &R::gpuPowerTargetPct, &P::gpuPowerTargetPct},
        {"gpuBoostRequestedAvgLevel", &R::gpuBoostRequestedAvgLevel, &P::gpuBoostRequestedAvgLevel},
        {"gpuBoostRequestedOffPct", &R::gpuBoostRequestedOffPct, &P::gpuBoostRequestedOffPct},
        {"gpuSoftwareGrantedAvgLevel", &R::gpuSoftwareGrantedAvgLevel,
         &P::gpuSoftwareGrantedAvgLevel},
        {"gpuSoftwareGrantedOffPct", &R::gpuSoftwareGrantedOffPct, &P::gpuSoftwareGrantedOffPct},
        {"gpuGrantDeficitLevel", &R::gpuGrantDeficitLevel, &P::gpuGrantDeficitLevel},
        {"gpuPowerControllerWeightedIndex", &R::gpuPowerControllerWeightedIndex,
         &P::gpuPowerControllerWeightedIndex},
        {"gpuCLTMConstrainedPct", &R::gpuCLTMConstrainedPct, &P::gpuCLTMConstrainedPct},
        {"gpuLostPerformancePct", &R::gpuLostPerformancePct, &P::gpuLostPerformancePct},
        {"gpuPowerZonePct", &R::gpuPowerZonePct, &P::gpuPowerZonePct},
        {"gpuThrottleIVDMMaxPct", &R::gpuThrottleIVDMMaxPct, &P::gpuThrottleIVDMMaxPct},
        {"gpuThrottleIVDMMinActivePct", &R::gpuThrottleIVDMMinActivePct,
         &P::gpuThrottleIVDMMinActivePct},
    };
    // Levels are 32 bits wide in the record and 64 in the probes, which is why they need a row
    // type apart from the counters.
    struct LevelField {
        const char* name;
        std::int32_t ordax_ioreport_record::*record;
        std::int64_t ExperimentalTelemetryProbes::*probe;
    };
    const LevelField levels[] = {
        {"gpuBoostRequestedDominantLevel", &R::gpuBoostRequestedDominantLevel,
         &P::gpuBoostRequestedDominantLevel},
        {"gpuSoftwareGrantedDominantLevel", &R::gpuSoftwareGrantedDominantLevel,
         &P::gpuSoftwareGrantedDominantLevel},
        {"gpuPowerControllerDominantIndex", &R::gpuPowerControllerDominantIndex,
         &P::gpuPowerControllerDominantIndex},
        {"gpuCLTMLevel", &R::gpuCLTMLevel, &P::gpuCLTMLevel},
    };
    struct CounterField {
        const char* name;
        std::int64_t ordax_ioreport_record::*record;
        std::int64_t ExperimentalTelemetryProbes::*probe;
    };
    const CounterField counters[] = {
        {"gpuThrottleCounterTotal", &R::gpuThrottleCounterTotal, &P::gpuThrottleCounterTotal},
        {"gpuThrottleCounterDPE", &R::gpuThrottleCounterDPE, &P::gpuThrottleCounterDPE},
        {"gpuThrottleCounterHWPI", &R::gpuThrottleCounterHWPI, &P::gpuThrottleCounterHWPI},
        {"gpuThrottleCounterIVDM", &R::gpuThrottleCounterIVDM, &P::gpuThrottleCounterIVDM},
        {"gpuThrottleCounterMisc", &R::gpuThrottleCounterMisc, &P::gpuThrottleCounterMisc},
        {"gpuUVWarnActive", &R::gpuUVWarnActive, &P::gpuUVWarnActive},
        {"gpuUVWarnInstances", &R::gpuUVWarnInstances, &P::gpuUVWarnInstances},
    };

    auto record = validRecord(0);
    // One running number feeds all three loops, so no two rows share a value: the 20 doubles get
    // 100.5 to 119.5, the 4 levels -120 to -123, and the 7 counters 2^40 + 124 to 2^40 + 130.
    int next = 100;
    for (const auto& field : doubles) {
        (*record).*field.record = next++ + 0.5;
    }
    for (const auto& field : levels) {
        (*record).*field.record = -(next++);
    }
    for (const auto& field : counters) {
        (*record).*field.record = (std::int64_t{1} << 40) + next++;
    }
    std::strcpy(record->gpuLostPerformanceReason, "REASON");
    std::strcpy(record->gpuPowerZone, "ZONE");

    ScriptedNative native;
    native.samples = {{kIOReturnSuccess, record}};
    IOReportSampler sampler(native.calls());
    const ExperimentalTelemetryProbes probes = sampler.sample().experimentalProbes;

    // Exact comparison is sound here, because a value ending in .5 of this size has an exact
    // double representation and is copied without arithmetic.
    for (const auto& field : doubles) {
        EXPECT_EQ(probes.*field.probe, (*record).*field.record) << field.name;
    }
    for (const auto& field : levels) {
        EXPECT_EQ(probes.*field.probe, (*record).*field.record) << field.name;
    }
    for (const auto& field : counters) {
        EXPECT_EQ(probes.*field.probe, (*record).*field.record) << field.name;
    }
    EXPECT_EQ(probes.gpuLostPerformanceReason, "REASON");
    EXPECT_EQ(probes.gpuPowerZone, "ZONE");
}

TEST(IOReportSampler, FixedTextsStopAtTheirFirstZeroByteOrTheirEnd) {
    struct Case {
        const char* name;
        std::string bytes;  // the field's first bytes; the rest stay zero
        std::string expected;
    };
    // The first case passes its length of 12 explicitly; without it the string would end at the
    // embedded zero and the bytes after it would never reach the field. A lone 0xFF can't occur in
    // UTF-8, so it becomes U+FFFD, encoded as EF BF BD.
    const Case cases[] = {
        {"zero-terminated", std::string("THERMAL\0JUNK", 12), "THERMAL"},
        {"all 32 bytes, no zero", std::string(32, 'A'), std::string(32, 'A')},
        {"empty", "", ""},
        {"invalid UTF-8 replaced", "PWR\xff", "PWR\xEF\xBF\xBD"},
        {"UTF-8 kept", "Z\xC3\xA9", "Z\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto record = validRecord(1);
        // Copying by length carries the embedded zero along and lets 32 characters fill the field
        // with no terminator, neither of which strcpy could do.
        std::memcpy(record->gpuLostPerformanceReason, c.bytes.data(), c.bytes.size());
        ScriptedNative native;
        native.samples = {{kIOReturnSuccess, record}};
        IOReportSampler sampler(native.calls());
        EXPECT_EQ(sampler.sample().experimentalProbes.gpuLostPerformanceReason, c.expected)
            << c.name;
    }
}

TEST(IOReportSampler, SamplesFromSeveralThreadsRunOneAtATime) {
    // The sampler reuses one record and keeps one last sample: two samples at
    // once would tear both.
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> calls = 0;
    IOReportNativeCalls native{
        [] { return ordax_io_return_t{0}; },
        [&](ordax_ioreport_record* record) {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // thread is still inside this function.
            if (inside.fetch_add(1) != 0) {
                ++overlaps;
            }
            std::memset(record, 0, sizeof *record);
            // The count starts at 1, so every record has a positive power and a 0 seen by a thread
            // would mean a lost or torn sample.
            record->gpuPowerW = ++calls;
            record->valid = true;
            // Yielding while still counted as inside gives the other threads a chance to enter,
            // which makes a missing lock more likely to show.
            std::this_thread::yield();
            inside.fetch_sub(1);
            return ordax_io_return_t{0};
        },
        [] {},
    };
    IOReportSampler sampler(native);
    {
        // Leaving this block destroys the vector, and each jthread joins in its destructor. The
        // totals below are therefore read after all the threads have finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&sampler] {
                for (int i = 0; i < 50; ++i) {
                    const IOReportSample sample = sampler.sample();
                    EXPECT_GT(sample.gpuPowerW, 0);
                }
            });
        }
    }
    EXPECT_EQ(overlaps, 0);
    // 8 threads times 50 samples: each sample() makes exactly one native call, with none skipped
    // or answered from another thread's result.
    EXPECT_EQ(calls, 400);
}

TEST(ReadDoubleDictionaryJSON, ReadsOnlyAnObjectOfNumbers) {
    using Map = std::map<std::string, double>;
    struct Case {
        const char* name;
        std::string json;
        Map expected;
    };
    // Reading is all or nothing: one value that isn't a number, or any text after the object,
    // empties the whole map instead of dropping that entry. 1e400 is beyond the range of a double
    // and counts as such a failure, while 18446744073709551615 is accepted and rounded to the
    // nearest double. Of a repeated key the last value stays.
    const Case cases[] = {
        {"numbers", R"({"a":1,"b":-2.5,"c":1e-05})", Map{{"a", 1}, {"b", -2.5}, {"c", 1e-05}}},
        {"empty text", "", Map{}},
        {"empty object", "{}", Map{}},
        {"one value not a number", R"({"a":1,"b":"2"})", Map{}},
        {"null value", R"({"a":null})", Map{}},
        {"boolean value", R"({"a":true})", Map{}},
        {"unfinished object", R"({"a":1,)", Map{}},
        {"an array", "[1,2]", Map{}},
        {"a bare number", "3", Map{}},
        {"nested object", R"({"a":{"b":1}})", Map{}},
        {"number too large for a double", R"({"a":1e400})", Map{}},
        {"large integer", R"({"a":18446744073709551615})", Map{{"a", 18446744073709551615.0}}},
        {"negative integer", R"({"a":-7})", Map{{"a", -7}}},
        {"blanks around", " { \"a\" : 1 }\n", Map{{"a", 1}}},
        {"repeated key", R"({"a":1,"a":2})", Map{{"a", 2}}},
        {"text after the object", R"({"a":1} {"b":2})", Map{}},
        {"nested array", R"({"a":1,"b":[2]})", Map{}},
        {"long keys", R"({"energy_model__ecpu_cpu_energy":0.25,"thermal_stats__die_temp":41})",
         Map{{"energy_model__ecpu_cpu_energy", 0.25}, {"thermal_stats__die_temp", 41}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readDoubleDictionaryJSON(c.json), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace ordax
