#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iokit/IOKit.hpp"
#include "shared/Clock.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
using test::SimulatedHardware;

Bytes flt(double value) {
    return *SMCBridge::encodeDouble(value, "flt");
}

// A performance report that answers what the test sets.
class FixedReport final : public IOReportSampling {
  public:
    IOReportSample next = IOReportSample::zero();
    IOReportSample sample() override { return next; }
};

// A real bridge that counts enumeration calls.
class CountingBridge final : public SMCKeyValueAccess {
  public:
    SMCKeyValue readKey(const std::string& key) override { return bridge.readKey(key); }
    void writeKey(const std::string& key, const std::string& type, const Bytes& bytes) override {
        bridge.writeKey(key, type, bytes);
    }
    std::int64_t keyCount() override {
        ++enumerations;
        return bridge.keyCount();
    }
    std::string key(std::int64_t index) override {
        ++enumerations;
        return bridge.key(index);
    }

    SMCBridge bridge;
    int enumerations = 0;
};

// The real bridge with a gap in its index list: the index of one key answers an error, as an
// SMC can for an index it lists but cannot name; or every index does, while the key count still
// reads. Each reading of the key count starts a discovery; its time on the clock is kept.
class GapBridge final : public SMCKeyValueAccess {
  public:
    GapBridge(std::shared_ptr<const Clock> clock, std::string gap, bool everyIndexFails = false)
        : gap(std::move(gap)), everyIndexFails(everyIndexFails), clock_(std::move(clock)) {}

    SMCKeyValue readKey(const std::string& key) override { return bridge.readKey(key); }
    void writeKey(const std::string& key, const std::string& type, const Bytes& bytes) override {
        bridge.writeKey(key, type, bytes);
    }
    std::int64_t keyCount() override {
        discoveries.push_back(clock_->monotonicNow());
        return bridge.keyCount();
    }
    std::string key(std::int64_t index) override {
        if (everyIndexFails) {
            throw SMCBridgeError::kernelFailure("key(at:)", platform::kIOReturnError);
        }
        std::string found = bridge.key(index);
        if (found == gap) {
            throw SMCBridgeError::kernelFailure("key(at:)", platform::kIOReturnError);
        }
        return found;
    }

    // The seconds from each discovery to the next.
    std::vector<double> intervals() const {
        std::vector<double> seconds;
        for (std::size_t i = 1; i < discoveries.size(); ++i) {
            seconds.push_back((discoveries[i] - discoveries[i - 1]).count());
        }
        return seconds;
    }

    std::string gap;  // empty: none
    bool everyIndexFails = false;
    SMCBridge bridge;
    std::vector<Instant> discoveries;

  private:
    std::shared_ptr<const Clock> clock_;
};

struct Sampler {
    explicit Sampler(std::vector<std::string> options = {})
        : hardware(std::move(options)), bridge(std::make_shared<SMCBridge>()) {}

    AppleSMCSnapshotSampler& sampler() {
        if (!built) {
            built = std::make_unique<AppleSMCSnapshotSampler>(bridge, report);
        }
        return *built;
    }
    double number(const std::string& key) {
        return SMCBridge::decodeDouble(bridge->readKey(key)).value_or(-1);
    }
    double mean(const Strings& keys) {
        double sum = 0;
        for (const auto& key : keys) {
            sum += number(key);
        }
        return sum / keys.size();
    }

    SimulatedHardware hardware;
    std::shared_ptr<SMCBridge> bridge;
    std::shared_ptr<FixedReport> report = std::make_shared<FixedReport>();
    std::unique_ptr<AppleSMCSnapshotSampler> built;
};

TEST(AppleSMCSnapshotSamplerTest, DiscoversAndSortsTheMachinesTemperatureKeys) {
    Sampler s;
    EXPECT_EQ(s.sampler().cpuTempKeys(), (Strings{"Te05", "Te0L", "Tp01", "Tp05", "Tp09", "Tp0D"}));
    EXPECT_EQ(s.sampler().gpuTempKeys(), (Strings{"Tg0f", "Tg0j"}));
    // "TA0P" (sp78) and "TB0T" (ui8) are not temperatures; "Ts0P" and "TW0P" belong to no class.
    EXPECT_EQ(s.sampler().allTempKeys(), (Strings{"TW0P", "Te05", "Te0L", "Tg0f", "Tg0j", "Tp01",
                                                  "Tp05", "Tp09", "Tp0D", "Ts0P"}));
}

TEST(AppleSMCSnapshotSamplerTest, ClassesWithoutKeysFallBackToTheBuiltInLists) {
    Sampler s;
    for (const auto& key : {"Tg0f", "Tg0j"}) {
        s.hardware.removeKey(key);
    }
    EXPECT_EQ(s.sampler().gpuTempKeys().size(), 12u);
    EXPECT_EQ(s.sampler().gpuTempKeys().front(), "Tf14");
    // No built-in GPU key exists on this machine: the mean is 0 and the SoC is the CPU.
    SMCSnapshot snapshot = s.sampler().sample();
    EXPECT_EQ(snapshot.gpuTempC, 0.0);
    EXPECT_EQ(snapshot.socTempC, snapshot.cpuTempC);
}

TEST(AppleSMCSnapshotSamplerTest, WithoutAnySMCEveryListIsBuiltInAndTheSnapshotIsEmpty) {
    test::ScopedHwsimSocket nowhere("/nonexistent/hwsim.sock");
    auto report = std::make_shared<FixedReport>();
    report->next.cpuPowerW = 4;
    AppleSMCSnapshotSampler sampler(std::make_shared<SMCBridge>(), report);
    EXPECT_EQ(sampler.cpuTempKeys(), [] {
        Strings keys = AppleSMCSnapshotSampler::builtInCPUKeys();
        std::sort(keys.begin(), keys.end());
        return keys;
    }());
    EXPECT_EQ(sampler.allTempKeys().size(), 24u);
    SMCSnapshot snapshot = sampler.sample();
    EXPECT_EQ(snapshot.cpuTempC, 0.0);
    EXPECT_EQ(snapshot.totalPowerW, 4.0);
    EXPECT_TRUE(snapshot.fanActualRPM.empty());
}

TEST(AppleSMCSnapshotSamplerTest, ASnapshotMatchesTheMachinesKeys) {
    Sampler s;
    s.hardware.setLoad(0.8, 0.4);
    s.hardware.advance(30);
    SMCSnapshot snapshot = s.sampler().sample();

    const Strings cpuKeys = {"Te05", "Te0L", "Tp01", "Tp05", "Tp09", "Tp0D"};
    EXPECT_DOUBLE_EQ(snapshot.cpuTempC, s.mean(cpuKeys));
    double peak = 0;
    for (const auto& key : cpuKeys) {
        peak = std::max(peak, s.number(key));
    }
    EXPECT_EQ(snapshot.cpuPeakTempC, peak);
    EXPECT_DOUBLE_EQ(snapshot.gpuTempC, s.mean({"Tg0f", "Tg0j"}));
    EXPECT_EQ(snapshot.socTempC, std::max(snapshot.cpuTempC, snapshot.gpuTempC));
    EXPECT_EQ(snapshot.totalPowerW, s.number("PSTR"));
    EXPECT_EQ(snapshot.fanActualRPM, (std::vector<double>{s.number("F0Ac"), s.number("F1Ac")}));
    EXPECT_EQ(snapshot.fanTargetRPM, (std::vector<double>{s.number("F0Tg"), s.number("F1Tg")}));
    EXPECT_EQ(snapshot.fanMaxRPM, (std::vector<double>{6000.0, 6500.0}));
    EXPECT_EQ(snapshot.experimentalProbes.rawSMCTemperaturesC.size(), 10u);
    EXPECT_EQ(snapshot.experimentalProbes.rawSMCTemperaturesC.at("Ts0P"), s.number("Ts0P"));
}

TEST(AppleSMCSnapshotSamplerTest, ReadingsOutsideThePlausibleWindowAreDropped) {
    struct Case {
        double reading;
        bool kept;
    };
    for (const Case& c : {Case{0.0, false}, Case{140.0, false}, Case{150.0, false},
                          Case{-5.0, false}, Case{139.9, true}, Case{0.5, true}}) {
        Sampler s;
        s.hardware.setKey("Tp01", "flt ", flt(c.reading), false);
        SMCSnapshot snapshot = s.sampler().sample();
        const Strings others = {"Te05", "Te0L", "Tp05", "Tp09", "Tp0D"};
        EXPECT_EQ(snapshot.experimentalProbes.rawSMCTemperaturesC.count("Tp01") == 1, c.kept)
            << c.reading;
        double expected = c.kept ? (s.mean(others) * 5 + s.number("Tp01")) / 6 : s.mean(others);
        EXPECT_NEAR(snapshot.cpuTempC, expected, 1e-9) << c.reading;
    }
}

TEST(AppleSMCSnapshotSamplerTest, DiscoveryEnumeratesKeysOnceNotPerSample) {
    SimulatedHardware hardware;
    auto bridge = std::make_shared<CountingBridge>();
    AppleSMCSnapshotSampler sampler(bridge, std::make_shared<FixedReport>());
    const int afterDiscovery = bridge->enumerations;
    EXPECT_GT(afterDiscovery, 10);
    hardware.setKey("Tp0Z", "flt ", flt(50));  // appears later: never read
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sampler.sample().experimentalProbes.rawSMCTemperaturesC.count("Tp0Z"), 0u);
    }
    EXPECT_EQ(bridge->enumerations, afterDiscovery);
}

// Built while no SMC answered, the sampler kept the built-in lists, and the simulated machine
// has none of the built-in GPU keys: its GPU temperature stayed 0 for as long as it ran. A
// discovery that missed the SMC is made again, paced by the clock, until one reaches it; from
// then on samples enumerate nothing.
TEST(AppleSMCSnapshotSamplerTest, AnSMCThatAnswersLaterIsDiscoveredThenNeverEnumeratedAgain) {
    test::TemporaryDirectory folder;
    const std::string path = (folder / "hwsim.sock").string();
    test::ScopedHwsimSocket pointer(path);
    auto clock = std::make_shared<ManualClock>();
    auto bridge = std::make_shared<CountingBridge>();
    AppleSMCSnapshotSampler sampler(bridge, std::make_shared<FixedReport>(), clock);
    Strings builtIn = AppleSMCSnapshotSampler::builtInGPUKeys();
    std::sort(builtIn.begin(), builtIn.end());
    EXPECT_EQ(sampler.gpuTempKeys(), builtIn);
    EXPECT_EQ(bridge->enumerations, 1) << "the key count, which failed";

    // Without an SMC: one attempt per interval, however often it samples.
    const Seconds interval = AppleSMCSnapshotSampler::kRediscoveryInterval;
    for (int i = 0; i < 4; ++i) {
        sampler.sample();
        clock->advance(interval / 4);
    }
    sampler.sample();
    EXPECT_EQ(bridge->enumerations, 2);

    test::LateSimulatedMachine machine(path, {}, SimulatedHardware::Time::stepped);
    clock->advance(interval);
    const SMCSnapshot snapshot = sampler.sample();
    EXPECT_EQ(sampler.gpuTempKeys(), (Strings{"Tg0f", "Tg0j"}));
    EXPECT_EQ(sampler.cpuTempKeys(), (Strings{"Te05", "Te0L", "Tp01", "Tp05", "Tp09", "Tp0D"}));
    EXPECT_GT(snapshot.gpuTempC, 0.0);
    EXPECT_EQ(snapshot.experimentalProbes.rawSMCTemperaturesC.size(), 10u);

    const int afterDiscovery = bridge->enumerations;
    for (int i = 0; i < 5; ++i) {
        clock->advance(interval);
        EXPECT_GT(sampler.sample().gpuTempC, 0.0);
    }
    EXPECT_EQ(bridge->enumerations, afterDiscovery);
}

// A machine that is there but does not answer is no SMC either: the keys come once it does.
TEST(AppleSMCSnapshotSamplerTest, AMachineThatDoesNotRespondAtFirstIsDiscoveredOnceItDoes) {
    SimulatedHardware hardware;
    auto clock = std::make_shared<ManualClock>();
    hardware.setAvailable(false);
    AppleSMCSnapshotSampler sampler(std::make_shared<SMCBridge>(), std::make_shared<FixedReport>(),
                                    clock);
    EXPECT_EQ(sampler.gpuTempKeys().size(), 12u);
    hardware.setAvailable(true);
    clock->advance(AppleSMCSnapshotSampler::kRediscoveryInterval);
    EXPECT_GT(sampler.sample().gpuTempC, 0.0);
    EXPECT_EQ(sampler.gpuTempKeys(), (Strings{"Tg0f", "Tg0j"}));
}

// A sampler on the simulated machine whose index of "Tp05" (or every index) keeps failing,
// sampled once a second on a manual clock.
struct GapSampler {
    explicit GapSampler(bool everyIndexFails = false)
        : bridge(std::make_shared<GapBridge>(clock, "Tp05", everyIndexFails)),
          sampler(bridge, std::make_shared<FixedReport>(), clock) {}

    void sampleFor(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock->advance(Seconds(1.0));
            sampler.sample();
        }
    }

    SimulatedHardware hardware;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<GapBridge> bridge;
    AppleSMCSnapshotSampler sampler;
};

const Strings kCPUKeysWithoutTheGap = {"Te05", "Te0L", "Tp01", "Tp09", "Tp0D"};
const Strings kCPUKeys = {"Te05", "Te0L", "Tp01", "Tp05", "Tp09", "Tp0D"};

Strings sortedBuiltIn(Strings keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

// An SMC with a gap in its index list answered every other index, yet each walk missed one:
// it walked every key every 2 s for as long as it ran. One whose key count reads but whose
// indices all fail was taken for a missing SMC and walked as often: 300 walks in ten minutes.
// The walk's keys (the built-in ones when it found none) are kept, and the walk is made again
// ever more rarely, at last once a minute.
TEST(AppleSMCSnapshotSamplerTest, ADiscoveryThatMissesIndicesKeepsItsKeysAndBacksOffToOnceAMinute) {
    struct Case {
        const char* name;
        bool everyIndexFails;
        Strings cpuKeys;
        Strings gpuKeys;
        std::size_t temperaturesRead;
    };
    const std::vector<Case> cases = {
        {"one index fails", false, kCPUKeysWithoutTheGap, {"Tg0f", "Tg0j"}, 9},
        // Of the built-in keys, the machine has "Te05" alone.
        {"every index fails", true, sortedBuiltIn(AppleSMCSnapshotSampler::builtInCPUKeys()),
         sortedBuiltIn(AppleSMCSnapshotSampler::builtInGPUKeys()), 1},
    };
    for (const Case& c : cases) {
        GapSampler s(c.everyIndexFails);
        EXPECT_EQ(s.sampler.cpuTempKeys(), c.cpuKeys) << c.name;
        EXPECT_EQ(s.sampler.gpuTempKeys(), c.gpuKeys) << c.name;

        s.sampleFor(10 * 60);
        EXPECT_EQ(s.bridge->intervals(),
                  (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60, 60, 60}))
            << c.name;
        EXPECT_EQ(s.sampler.cpuTempKeys(), c.cpuKeys) << c.name;
        EXPECT_EQ(s.sampler.sample().experimentalProbes.rawSMCTemperaturesC.size(),
                  c.temperaturesRead)
            << c.name;
    }
}

// However long the gap lasted, the first walk after it heals finds every key, and that walk is
// the last: once the SMC listed every key, samples enumerate nothing. The same when the SMC
// stopped answering for a while: its probes keep the keys the gapped walks found.
TEST(AppleSMCSnapshotSamplerTest, AGapThatHealsIsWalkedOnceMoreWithinAMinuteThenNeverAgain) {
    struct Case {
        const char* name;
        bool everyIndexFails;
        bool smcAway;  // between the gapped walks and the heal
    };
    for (const Case& c :
         {Case{"gap heals", false, false}, Case{"SMC away, then back whole", false, true},
          Case{"every index failed, then all answer", true, false}}) {
        GapSampler s(c.everyIndexFails);
        s.sampleFor(5 * 60);
        if (c.smcAway) {
            s.hardware.setAvailable(false);
            s.sampleFor(2 * 60);
            // A probe that finds no SMC is one request: it is made every 2 s.
            const std::vector<double> intervals = s.bridge->intervals();
            ASSERT_GE(intervals.size(), 10U) << c.name;
            EXPECT_EQ(std::vector<double>(intervals.end() - 10, intervals.end()),
                      std::vector<double>(10, 2.0))
                << c.name;
            EXPECT_EQ(s.sampler.cpuTempKeys(), kCPUKeysWithoutTheGap) << c.name;
            EXPECT_EQ(s.sampler.gpuTempKeys(), (Strings{"Tg0f", "Tg0j"})) << c.name;
            s.hardware.setAvailable(true);
        }
        s.bridge->gap.clear();
        s.bridge->everyIndexFails = false;
        const std::size_t healedAt = s.bridge->discoveries.size();
        s.sampleFor(60);
        EXPECT_EQ(s.bridge->discoveries.size(), healedAt + 1) << c.name;
        EXPECT_EQ(s.sampler.cpuTempKeys(), kCPUKeys) << c.name;
        EXPECT_EQ(s.sampler.sample().experimentalProbes.rawSMCTemperaturesC.size(), 10u) << c.name;

        s.bridge->gap = "Tp05";
        s.sampleFor(10 * 60);
        EXPECT_EQ(s.bridge->discoveries.size(), healedAt + 1) << c.name;
        EXPECT_EQ(s.sampler.cpuTempKeys(), kCPUKeys) << c.name;
    }
}

TEST(AppleSMCSnapshotSamplerTest, ReportValuesAreCleanedAndSumWhenThereIsNoSystemPower) {
    Sampler s;
    s.hardware.removeKey("PSTR");
    IOReportSample& io = s.report->next;
    io.gpuUtilPct = 104;
    io.eClusterUtilPct = -3;
    io.pClusterUtilPct = std::nan("");
    io.cpuPowerW = -1;
    io.gpuPowerW = 5;
    io.pFreqMHz = std::nan("");
    io.gpuFreqMHz = 900;
    io.experimentalProbes.dramPowerW = 1;
    io.experimentalProbes.anePowerW = 2;
    io.experimentalProbes.avePowerW = 0.25;
    io.experimentalProbes.ispPowerW = 0.5;
    io.experimentalProbes.displayPowerW = 0.125;
    io.experimentalProbes.displayExtPowerW = 3;
    io.experimentalProbes.pciePowerW = 4;
    io.experimentalProbes.gpuSramPowerW = 100;  // never part of the total
    io.experimentalProbes.rawSMCTemperaturesC = {{"stale", 1.0}};

    SMCSnapshot snapshot = s.sampler().sample();
    EXPECT_EQ(snapshot.gpuUtilPct, 100.0);
    EXPECT_EQ(snapshot.eClusterUtilPct, 0.0);
    EXPECT_EQ(snapshot.pClusterUtilPct, 0.0);
    EXPECT_EQ(snapshot.cpuPowerW, 0.0);
    EXPECT_EQ(snapshot.gpuPowerW, 5.0);
    EXPECT_EQ(snapshot.pFreqMHz, 0.0);
    EXPECT_EQ(snapshot.gpuFreqMHz, 900.0);
    // The negative CPU power enters the sum as delivered.
    EXPECT_EQ(snapshot.totalPowerW, -1 + 5 + 1 + 2 + 0.25 + 0.5 + 0.125 + 3 + 4);
    EXPECT_EQ(snapshot.experimentalProbes.gpuSramPowerW, 100.0);
    EXPECT_EQ(snapshot.experimentalProbes.rawSMCTemperaturesC.count("stale"), 0u);
}

TEST(AppleSMCSnapshotSamplerTest, SystemPowerWinsWhenAboveZero) {
    struct Case {
        double pstr;
        double expected;
    };
    for (const Case& c : {Case{23.5, 23.5}, Case{0.0, 7.0}}) {
        Sampler s;
        s.hardware.setKey("PSTR", "flt ", flt(c.pstr), false);
        s.report->next.cpuPowerW = 3;
        s.report->next.gpuPowerW = 4;
        EXPECT_EQ(s.sampler().sample().totalPowerW, c.expected) << c.pstr;
    }
}

TEST(AppleSMCSnapshotSamplerTest, AFailedFanReadLeavesNoFansButEverythingElse) {
    Sampler s;
    s.hardware.setKey("FNum", "ui8 ", {0}, false);
    SMCSnapshot snapshot = s.sampler().sample();
    EXPECT_TRUE(snapshot.fanActualRPM.empty());
    EXPECT_TRUE(snapshot.fanTargetRPM.empty());
    EXPECT_TRUE(snapshot.fanMaxRPM.empty());
    EXPECT_GT(snapshot.cpuTempC, 0.0);
    EXPECT_GT(snapshot.totalPowerW, 0.0);
}

TEST(FallbackSMCSnapshotSamplerTest, AnswersZerosAndNoFans) {
    FallbackSMCSnapshotSampler sampler;
    SMCSnapshot snapshot = sampler.sample();
    EXPECT_EQ(snapshot, SMCSnapshot{});
    EXPECT_EQ(snapshot.experimentalProbes, ExperimentalTelemetryProbes::zero());
}

}  // namespace
}  // namespace ordax
