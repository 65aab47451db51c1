/*
 * Drives NativeIOReport with scripted energy, GPU and CPU channels, a clock moved by hand and
 * made-up registry devices, then checks the record it fills. ReportHarness joins these parts: a
 * test scripts channels and frames, and sampleOver takes a priming sample, moves the clock and
 * takes the measured one. Power is the energy difference over the interval, while utilisation and
 * clock come from state residencies and the voltage blocks of the registry. Further tests cover
 * failed loading and subscribing, sampling from several threads, the process-wide functions and
 * the plain parsing helpers.
 */
#include "telemetry_bridge/NativeIOReport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/iokit/IOKit.hpp"
#include "support/CommaDecimalLocale.hpp"
#include "support/IOReportScript.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using test::IOReportScript;

// Builds a block of eight bytes per entry, the clock first and least significant byte first:
// 600000000 is 0x23C34600 and is stored as 00 46 C3 23. The unit is up to the caller, since the
// parser tells Hz from kHz by the size of the numbers.
std::vector<std::uint8_t> voltageStates(const std::vector<std::uint32_t>& clocks) {
    std::vector<std::uint8_t> block;
    for (std::uint32_t clock : clocks) {
        for (int shift = 0; shift < 32; shift += 8) {
            block.push_back(static_cast<std::uint8_t>(clock >> shift));
        }
        // The second number of an entry is the voltage, which the clock tables ignore.
        for (std::uint8_t byte : {0x20, 0x03, 0x00, 0x00}) {
            block.push_back(byte);
        }
    }
    return block;
}

// Serves devices that have both a name and properties; cases where either is absent build a
// RegistryDevice themselves with std::nullopt.
RegistryDevice device(const char* name, std::vector<RegistryDataProperty> properties) {
    return RegistryDevice{name, std::move(properties)};
}

// A report layer over the stand-in at its compiled-in place, with a clock the
// test moves and a registry the test writes.
class ReportHarness {
  public:
    // The reader hands out the same device list on each call. The default is a registry that
    // answers with no devices, which differs from std::nullopt, the sign that it did not answer
    // and should be asked again later.
    explicit ReportHarness(std::vector<RegistryDevice> registry = {})
        : clock_(std::make_shared<ManualClock>()),
          record_(std::make_unique<ordax_ioreport_record>()),
          layer_(NativeIOReport::Environment{
              ioReportLibraryPath(), clock_, [devices = std::move(registry)] {
                  return std::optional<std::vector<RegistryDevice>>(devices);
              }}) {}

    IOReportScript& script() { return script_; }
    NativeIOReport& layer() { return layer_; }
    ManualClock& clock() { return *clock_; }
    const ordax_ioreport_record& record() const { return *record_; }

    // Each call writes into the one record of the harness, so a reference from record() or
    // sampleOver shows the latest sample, not the one it was obtained after.
    ordax_io_return_t sample() { return layer_.sample(record_.get()); }

    // The priming sample, then one more after the given interval.
    const ordax_ioreport_record& sampleOver(double seconds) {
        // Expects a layer without a previous sample, either new or just shut down. On one already
        // primed this first call would be valid and the check below would fail.
        EXPECT_EQ(sample(), platform::kIOReturnSuccess);
        EXPECT_FALSE(record_->valid);
        clock_->advance(Seconds(seconds));
        EXPECT_EQ(sample(), platform::kIOReturnSuccess);
        EXPECT_TRUE(record_->valid);
        return *record_;
    }

  private:
    // Members are built in this order, and the layer comes last because its environment takes the
    // clock. On destruction the layer therefore goes first, while the script still exists.
    IOReportScript script_;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<ordax_ioreport_record> record_;
    NativeIOReport layer_;
};

// Scripts one energy channel that reports `energy` over the interval.
void scriptEnergy(IOReportScript& script, const char* name, const char* unit, std::int64_t energy) {
    // The counter starts at 1000 so that only the difference can give the expected power. A
    // negative energy makes the counter fall, for example from 1000 to 500.
    const auto channel = script.simple("Energy Model", nullptr, name, unit);
    script.frame().value(channel, 1000);
    script.frame().value(channel, 1000 + energy);
}

// Every number and short text zero, both raw texts empty, not valid: what a reader of the
// record can see of an all-zero one.
bool allZero(const ordax_ioreport_record& record) {
    // memset also clears padding, which memcmp compares along with the fields up to rawPowerJSON.
    // Of the two raw texts only the first byte is looked at, so whatever follows the terminator
    // does not matter.
    ordax_ioreport_record zero;
    std::memset(static_cast<void*>(&zero), 0, sizeof zero);
    return std::memcmp(&record, &zero, offsetof(ordax_ioreport_record, rawPowerJSON)) == 0 &&
           record.rawPowerJSON[0] == '\0' && record.rawTemperatureJSON[0] == '\0' && !record.valid;
}

TEST(NativeIOReport, FirstSampleOnlyPrimesAndTheSecondReportsTheInterval) {
    ReportHarness harness;
    scriptEnergy(harness.script(), "GPU Energy", "mJ", 500);

    ASSERT_EQ(harness.sample(), platform::kIOReturnSuccess);
    // Priming succeeds but has no interval to report, so callers must look at valid and not just
    // at the return code.
    EXPECT_TRUE(allZero(harness.record()));

    harness.clock().advance(Seconds(0.25));
    ASSERT_EQ(harness.sample(), platform::kIOReturnSuccess);
    EXPECT_TRUE(harness.record().valid);
    // 500 mJ over 0.25 s is 0.5 J / 0.25 s = 2 W.
    EXPECT_DOUBLE_EQ(harness.record().gpuPowerW, 2.0);
}

TEST(NativeIOReport, ShutdownMakesTheNextSamplePrimeAgain) {
    ReportHarness harness;
    auto& script = harness.script();
    const auto gpu = script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    // Each sample takes the next frame: the first pair covers 0 to 500, and the two samples after
    // the shutdown cover 1000 to 1500.
    for (std::int64_t energy : {0, 500, 1000, 1500}) {
        script.frame().value(gpu, energy);
    }
    harness.sampleOver(0.25);

    // Drops the stored sample. If it were kept, the next call would be valid and measure across
    // the shutdown, from 500 to 1000.
    harness.layer().shutdown();
    ASSERT_EQ(harness.sample(), platform::kIOReturnSuccess);
    EXPECT_FALSE(harness.record().valid);
    harness.clock().advance(Seconds(0.5));
    ASSERT_EQ(harness.sample(), platform::kIOReturnSuccess);
    EXPECT_TRUE(harness.record().valid);
    // The new interval is 0.5 s long, so the same 500 mJ now gives 1 W.
    EXPECT_DOUBLE_EQ(harness.record().gpuPowerW, 1.0);
}

TEST(NativeIOReport, EnergyBecomesWattsByUnitLabel) {
    struct Case {
        const char* unit;
        std::int64_t energy;
        double seconds;
        double watts;
    };
    // The label scales the number to joules: 500 nJ over 0.25 s is 0.000002 W, and 500 without a
    // label is 500 microjoules, 0.002 W. A falling counter gives negative power and is not
    // clamped. With the 1 ms floor, 0.5 J / 0.001 s = 500 W even when the clock has not moved.
    const Case cases[] = {
        {"mJ", 500, 0.25, 2.0},
        {"nJ", 500, 0.25, 0.000002},
        {nullptr, 500, 0.25, 0.002},
        {"uJ", 500, 0.25, 0.002},
        {"J", 500, 0.25, 0.002},  // any other label counts as microjoules
        {"mJ", -500, 0.25, -2.0},
        // Calls closer together than 1 ms count as 1 ms apart.
        {"mJ", 500, 0.0004, 500.0},
        {"mJ", 500, 0.0, 500.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unit ? c.unit : "no unit") + " over " +
                     std::to_string(c.seconds));
        ReportHarness harness;
        scriptEnergy(harness.script(), "GPU Energy", c.unit, c.energy);
        // The tolerance is relative to the expected power, because the cases range from millionths
        // of a watt to hundreds.
        EXPECT_NEAR(harness.sampleOver(c.seconds).gpuPowerW, c.watts, std::abs(c.watts) * 1e-12);
    }
}

TEST(NativeIOReport, EnergyChannelsFeedTheirPowerFieldsByName) {
    ReportHarness harness;
    auto& script = harness.script();
    // Each channel reports its number in millijoules over one second, so in mW.
    const std::vector<std::pair<const char*, std::int64_t>> channels = {
        {"ECPU CPU Energy", 100},
        {"PCPU CPU Energy", 200},
        {"GPU Energy", 300},
        {"GPU SRAM", 4},
        {"ANE0", 5},
        {"AVE", 6},
        {"ISP", 7},
        {"DISP", 8},
        {"DISPEXT", 9},
        {"DISP0", 1000},
        {"DRAM0", 11},
        {"PCIe Port 0", 12},
        {"apcie1", 13},
        {"SOC AON", 2000},
    };
    // The ids line up with the channels by index, which the value loop below relies on.
    std::vector<std::int32_t> ids;
    for (const auto& [name, energy] : channels) {
        ids.push_back(script.simple("Energy Model", nullptr, name, "mJ"));
    }
    script.frame();
    script.frame();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        script.value(ids[i], channels[i].second);
    }
    const auto& record = harness.sampleOver(1.0);
    // Both CPU channels add up: 100 + 200 mW. The 2000 mW of SOC AON belong to none of these
    // fields, and its size would make a wrong match obvious.
    EXPECT_DOUBLE_EQ(record.cpuPowerW, 0.3);
    EXPECT_DOUBLE_EQ(record.gpuPowerW, 0.3);
    EXPECT_DOUBLE_EQ(record.gpuSramPowerW, 0.004);
    EXPECT_DOUBLE_EQ(record.anePowerW, 0.005);
    EXPECT_DOUBLE_EQ(record.avePowerW, 0.006);
    EXPECT_DOUBLE_EQ(record.ispPowerW, 0.007);
    EXPECT_DOUBLE_EQ(record.displayPowerW, 0.008);  // "DISP0" is not display power
    EXPECT_DOUBLE_EQ(record.displayExtPowerW, 0.009);
    EXPECT_DOUBLE_EQ(record.dramPowerW, 0.011);
    // Two differently named channels share this field, 12 + 13 mW.
    EXPECT_DOUBLE_EQ(record.pciePowerW, 0.025);
}

TEST(NativeIOReport, RawPowerTextListsEveryEnergyChannelInWatts) {
    ReportHarness harness;
    auto& script = harness.script();
    const auto gpu = script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    const auto other = script.simple("Energy Model", nullptr, "SOC AON", "mJ");
    // A channel of another group, scripted to show that the power text takes energy channels
    // alone.
    script.simple("CPU Stats", "CPU Core Performance States", "ECPU0", nullptr);
    script.frame();
    script.frame().value(gpu, 500).value(other, 25);
    const auto& record = harness.sampleOver(0.25);
    // Channels without a power field of their own are listed too: SOC AON has 25 mJ over 0.25 s,
    // 0.1 W.
    EXPECT_STREQ(ordax_ioreport_sample_raw_power_json(&record),
                 R"({"energy_model__gpu_energy":2.000000,"energy_model__soc_aon":0.100000})");
    // The text accessors accept a null record and pass the null on.
    EXPECT_EQ(ordax_ioreport_sample_raw_power_json(nullptr), nullptr);
    EXPECT_EQ(ordax_ioreport_sample_raw_temperature_json(nullptr), nullptr);
}

TEST(NativeIOReport, GpuResidencyGivesUtilisationAndWeightedClock) {
    ReportHarness harness({device(
        "pmgr", {{"voltage-states9-sram", voltageStates({600000000, 1000000000, 1400000000})}})});
    auto& script = harness.script();
    script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    const auto gpuph =
        script.states("GPU Stats", "GPU Performance States", "GPUPH", {"OFF", "P1", "P2", "P3"});
    // Residencies are running totals, so this frame sets a baseline well away from zero that has
    // to be subtracted.
    script.frame().residencies(gpuph, {1000, 2000, 3000, 0});
    // Over the interval: OFF 50, P1 (600 MHz) 25, P2 (1000 MHz) 25, P3 0.
    script.frame().residencies(gpuph, {1050, 2025, 3025, 0});
    const auto& record = harness.sampleOver(0.25);
    // 50 of 100 ticks were active. OFF takes no place in the clock table, so P1 is its first
    // entry, and the mean runs over active time alone: (25 * 600 + 25 * 1000) / 50 = 800. The
    // maximum is the top of the table, although P3 was not entered.
    EXPECT_DOUBLE_EQ(record.gpuUtilPct, 50);
    EXPECT_DOUBLE_EQ(record.gpuFreqMHz, 800);
    EXPECT_DOUBLE_EQ(record.gpuMaxFreqMHz, 1400);
}

TEST(NativeIOReport, GpuClockNeedsAClockTable) {
    ReportHarness harness;
    auto& script = harness.script();
    script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    const auto gpuph =
        script.states("GPU Stats", "GPU Performance States", "GPUPH", {"IDLE", "P1"});
    script.frame().residencies(gpuph, {0, 0});
    script.frame().residencies(gpuph, {30, 10});
    const auto& record = harness.sampleOver(0.25);
    // Utilisation needs residencies alone, 10 of 40 ticks, so it is reported even when both clock
    // figures stay 0 for want of a table.
    EXPECT_DOUBLE_EQ(record.gpuUtilPct, 25);
    EXPECT_DOUBLE_EQ(record.gpuFreqMHz, 0);
    EXPECT_DOUBLE_EQ(record.gpuMaxFreqMHz, 0);
}

TEST(NativeIOReport, VoltageStatesInHzAndKHzGiveTheSameClockTable) {
    struct Case {
        const char* what;
        std::vector<RegistryDevice> registry;
    };
    // Each registry has to end in the table [600, 1000]. Without a voltage-states9 block, the Hz
    // block with the lowest top is taken, 1000 against 3200; the kHz block and the property called
    // other are passed over. In the last case pmgr-extra is no match for pmgr, devices lacking a
    // name or properties are skipped, and the first usable device, clpc, wins over the later pmgr.
    const Case cases[] = {
        {"sram block in Hz",
         {device("pmgr", {{"voltage-states9-sram", voltageStates({600000000, 1000000000})}})}},
        {"plain block in kHz",
         {device("clpc", {{"voltage-states9", voltageStates({600000, 1000000})}})}},
        {"zero entries skipped",
         {device("pmgr", {{"voltage-states9", voltageStates({0, 600000000, 0, 1000000000})}})}},
        {"sram block preferred",
         {device("pmgr", {{"voltage-states9", voltageStates({300000000, 2000000000})},
                          {"voltage-states9-sram", voltageStates({600000000, 1000000000})}})}},
        {"Hz block with the lowest top",
         {device("pmgr", {{"voltage-states5", voltageStates({900000000, 3200000000u})},
                          {"voltage-states3", voltageStates({600000000, 1000000000})},
                          {"voltage-states4", voltageStates({600000, 1200000})},
                          {"other", voltageStates({100, 200})}})}},
        {"other devices skipped",
         {device("pmgr-extra", {{"voltage-states9", voltageStates({300000000, 400000000})}}),
          RegistryDevice{std::nullopt, std::vector<RegistryDataProperty>{}},
          RegistryDevice{"clpc", std::nullopt},
          device("clpc", {{"voltage-states9-sram", voltageStates({600000000, 1000000000})}}),
          device("pmgr", {{"voltage-states9-sram", voltageStates({300000000, 400000000})}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportHarness harness(c.registry);
        auto& script = harness.script();
        script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
        const auto gpuph =
            script.states("GPU Stats", "GPU Performance States", "GPUPH", {"P1", "P2"});
        script.frame().residencies(gpuph, {0, 0});
        script.frame().residencies(gpuph, {1, 1});
        const auto& record = harness.sampleOver(0.25);
        EXPECT_DOUBLE_EQ(record.gpuMaxFreqMHz, 1000);
        EXPECT_DOUBLE_EQ(record.gpuFreqMHz, 800);  // 600 and 1000 for equal times
    }
}

// The clock tables were read once, when the subscription was made: a registry that did not
// answer then (its machine went away in between) left every clock maximum 0 for good.
TEST(NativeIOReport, ARegistryThatDidNotAnswerIsAskedAgainPacedUntilItDoes) {
    // The reader below captures answers and scans by reference, so both are declared before the
    // layer and outlive it.
    IOReportScript script;
    script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    const auto gpuph = script.states("GPU Stats", "GPU Performance States", "GPUPH", {"P1", "P2"});
    // Each frame adds one tick to both states, so any two neighbouring frames give a usable
    // interval. Nine of the twelve are sampled.
    for (std::int64_t i = 0; i < 12; ++i) {
        script.frame().residencies(gpuph, {i, i});
    }
    bool answers = false;
    int scans = 0;
    auto clock = std::make_shared<ManualClock>();
    NativeIOReport layer(NativeIOReport::Environment{
        ioReportLibraryPath(), clock, [&]() -> std::optional<std::vector<RegistryDevice>> {
            ++scans;
            if (!answers) {
                return std::nullopt;
            }
            return std::vector<RegistryDevice>{
                device("pmgr", {{"voltage-states9-sram", voltageStates({600000000, 1000000000})}})};
        }});
    auto record = std::make_unique<ordax_ioreport_record>();
    // Half the retry interval, so that the steps can land on either side of the moment when a new
    // scan is due.
    const Seconds half(NativeIOReport::kRegistryRetryIntervalSeconds / 2);
    auto sampleAfter = [&](Seconds seconds) {
        clock->advance(seconds);
        EXPECT_EQ(layer.sample(record.get()), platform::kIOReturnSuccess);
        return record->gpuMaxFreqMHz;
    };

    EXPECT_EQ(sampleAfter(half), 0);  // priming, at the subscription's scan
    // A quarter of the retry interval has passed since the first scan.
    EXPECT_EQ(sampleAfter(half / 2), 0);
    EXPECT_EQ(scans, 1) << "not asked again before the interval";
    answers = true;
    // The registry would answer by now, but only three quarters of the interval have passed since
    // the scan. The next step brings it to one and a quarter, and the second scan follows.
    EXPECT_EQ(sampleAfter(half), 0);
    EXPECT_EQ(sampleAfter(half), 1000);
    EXPECT_EQ(scans, 2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sampleAfter(half * 2), 1000);
    }
    EXPECT_EQ(scans, 2) << "a registry that answered is not scanned again";
}

// The efficiency table [600, 900, 1200, 2000] and the performance table [700, 3200].
std::vector<RegistryDevice> cpuRegistry() {
    // The efficiency block is in kHz and the performance block in Hz, so the CPU cases exercise
    // both units.
    return {
        device("pmgr", {{"voltage-states1-sram", voltageStates({600000, 900000, 1200000, 2000000})},
                        {"voltage-states-sram", voltageStates({700000000, 3200000000u})}})};
}

struct CpuCase {
    const char* what;
    const char* channel;
    std::vector<std::string> states;
    std::vector<std::int64_t> residencies;  // over the interval
    std::vector<RegistryDevice> registry;
    // Expected utilisation, mean clock and table maximum, first for the efficiency cluster and
    // then for the performance cluster.
    double eUtil, eFreq, eMax, pUtil, pFreq, pMax;
};

TEST(NativeIOReport, CpuResidencyGivesClusterUtilisationAndClock) {
    // V3 is index 3 counted from 0, so it reads 2000. Names without a number use their position
    // among active states: A and B map to 700 and 3200, and (40 * 700 + 40 * 3200) / 80 = 1950. V9
    // lies beyond the four entries, so position 0 gives 600. A clock written in the name needs no
    // table: 800 MHz and 1600000 kHz average 1200.
    const CpuCase cases[] = {
        {"named voltage state on an efficiency channel",
         "ECPU",
         {"IDLE", "V3"},
         {50, 50},
         cpuRegistry(),
         50,
         2000,
         2000,
         0,
         0,
         0},
        {"position among active states",
         "PCPU",
         {"OFF", "A", "B"},
         {20, 40, 40},
         cpuRegistry(),
         0,
         0,
         0,
         80,
         1950,
         3200},
        {"named state beyond its table falls back to position",
         "ECPU",
         {"V9"},
         {10},
         cpuRegistry(),
         100,
         600,
         2000,
         0,
         0,
         0},
        {"clock written in the name, no tables",
         "PCPU1",
         {"IDLE", "1.2 GHz"},
         {25, 75},
         {},
         0,
         0,
         0,
         75,
         1200,
         0},
        {"names in MHz and kHz",
         "PCPU",
         {"800 MHz", "1600000 kHz"},
         {1, 1},
         {},
         0,
         0,
         0,
         100,
         1200,
         0},
        {"unknown unit gives no clock", "PCPU", {"2 parsecs"}, {4}, {}, 0, 0, 0, 100, 0, 0},
        {"states below one tick are skipped",
         "ECPU",
         {"V0", "V1"},
         {0, 10},
         cpuRegistry(),
         100,
         900,
         2000,
         0,
         0,
         0},
        // "PCPU0" contains "CPU0": both kinds, treated as efficiency.
        {"channel of both kinds", "PCPU0", {"V1"}, {10}, cpuRegistry(), 100, 900, 2000, 0, 0, 0},
        {"neither kind is skipped", "GPU0", {"V1"}, {10}, cpuRegistry(), 0, 0, 0, 0, 0, 0},
    };
    for (const CpuCase& c : cases) {
        SCOPED_TRACE(c.what);
        ReportHarness harness(c.registry);
        auto& script = harness.script();
        script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
        // The subgroup matters: cluster figures are taken from the complex states and not from the
        // per-core ones.
        const auto id =
            script.states("CPU Stats", "CPU Complex Performance States", c.channel, c.states);
        script.frame();
        script.frame().residencies(id, c.residencies);
        const auto& record = harness.sampleOver(0.25);
        EXPECT_DOUBLE_EQ(record.eClusterUtilPct, c.eUtil);
        EXPECT_DOUBLE_EQ(record.eFreqMHz, c.eFreq);
        // A cluster without a channel of its own keeps a maximum of 0, even though cpuRegistry
        // holds both tables. The GPU0 case shows this for both clusters.
        EXPECT_DOUBLE_EQ(record.eMaxFreqMHz, c.eMax);
        EXPECT_DOUBLE_EQ(record.pClusterUtilPct, c.pUtil);
        EXPECT_DOUBLE_EQ(record.pFreqMHz, c.pFreq);
        EXPECT_DOUBLE_EQ(record.pMaxFreqMHz, c.pMax);
    }
}

// A desktop program takes the user's locale at start; a clock written into a
// state name must read the same under it.
TEST(NativeIOReport, ClockInAStateNameReadsTheSameWhateverTheNumericLocale) {
    // Declared first so that it is in force while the layer reads the names. Under such a locale
    // strtod stops at the point and would read 1.2 as 1.
    test::CommaDecimalLocale locale;
    if (!locale.valid()) {
        GTEST_SKIP() << "no comma-decimal locale can be built here";
    }

    ReportHarness harness;
    auto& script = harness.script();
    script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    const auto id = script.states("CPU Stats", "CPU Complex Performance States", "PCPU",
                                  {"1.2 GHz", "800.5 MHz", ".5 GHz"});
    script.frame();
    script.frame().residencies(id, {1, 1, 2});
    const auto& record = harness.sampleOver(0.25);
    EXPECT_DOUBLE_EQ(record.pClusterUtilPct, 100);
    // The mean is 3000.5 / 4 = 750.125. The last name also shows that a number may start with its
    // decimal point.
    EXPECT_DOUBLE_EQ(record.pFreqMHz, (1200 + 800.5 + 500 * 2) / 4);
}

TEST(NativeIOReport, ClusterSumsSpanEveryChannelOfTheCluster) {
    ReportHarness harness(cpuRegistry());
    auto& script = harness.script();
    script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    const char* complex = "CPU Complex Performance States";
    const auto first = script.states("CPU Stats", complex, "PCPU", {"IDLE", "V0", "V1"});
    const auto second = script.states("CPU Stats", complex, "PCPU1", {"IDLE", "V0", "V1"});
    // Per-core channels of another subgroup are not part of the cluster figures.
    const auto core =
        script.states("CPU Stats", "CPU Core Performance States", "PCPU2", {"IDLE", "V0", "V1"});
    script.frame();
    script.frame()
        .residencies(first, {50, 50, 0})
        .residencies(second, {0, 0, 100})
        .residencies(core, {1000, 0, 0});
    const auto& record = harness.sampleOver(0.25);
    // Ticks are summed before dividing: 50 + 100 active out of 200. The 1000 idle ticks of the
    // per-core channel would pull this down to 12.5.
    EXPECT_DOUBLE_EQ(record.pClusterUtilPct, 75);
    // Weighted by time across both channels, about 2367; averaging the two channel means would
    // give 1950 instead.
    EXPECT_DOUBLE_EQ(record.pFreqMHz, (700.0 * 50 + 3200.0 * 100) / 150);
    EXPECT_DOUBLE_EQ(record.pMaxFreqMHz, 3200);
}

TEST(NativeIOReport, SamplesFromSeveralThreadsTakeTurns) {
    ReportHarness harness;
    auto& script = harness.script();
    const auto gpu = script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    constexpr int kThreads = 4;
    constexpr int kSamplesEach = 40;
    // One frame more than the 160 samples taken, each 500 mJ above the one before.
    for (int frame = 0; frame <= kThreads * kSamplesEach; ++frame) {
        script.frame().value(gpu, 500 * frame);
    }
    // Each thread has its own record; the layer's previous sample is shared, so
    // every delta still covers exactly one step of the script.
    std::vector<std::jthread> threads;
    std::atomic<int> failures{0};
    std::atomic<int> valid{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto record = std::make_unique<ordax_ioreport_record>();
            // If reading a frame and replacing the previous sample were not one step under the
            // layer's lock, a delta could span two frames or none and miss 500 W.
            for (int i = 0; i < kSamplesEach; ++i) {
                if (harness.layer().sample(record.get()) != platform::kIOReturnSuccess) {
                    ++failures;
                } else if (record->valid) {
                    ++valid;
                    // The clock stands still, so each interval counts as 1 ms.
                    if (record->gpuPowerW != 500.0) {
                        ++failures;
                    }
                }
            }
        });
    }
    // Destroying the jthreads joins them, so the counters below are final when they are read.
    threads.clear();
    EXPECT_EQ(failures, 0);
    // Of the 160 calls exactly one primes, whichever thread comes first, and the remaining 159 are
    // valid.
    EXPECT_EQ(valid, kThreads * kSamplesEach - 1);
}

TEST(NativeIOReport, MissingOptionalGroupsLeaveTheirFieldsZero) {
    ReportHarness harness;
    scriptEnergy(harness.script(), "GPU Energy", "mJ", 500);
    const auto& record = harness.sampleOver(0.25);
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(record.gpuUtilPct, 0);
    EXPECT_EQ(record.gpuFreqMHz, 0);
    EXPECT_EQ(record.eClusterUtilPct, 0);
    // A valid sample writes an empty map when there are no temperatures, whereas priming leaves
    // the text itself empty.
    EXPECT_STREQ(record.rawTemperatureJSON, "{}");
}

TEST(NativeIOReport, WithoutEnergyChannelsNothingIsKeptAndTheNextCallTriesAgain) {
    ReportHarness harness;
    auto& script = harness.script();
    script.simple("GPU Stats", "GPU Performance States", "GPUPH", nullptr);
    // A GPU channel alone is not enough to subscribe. Unlike a failed load, this result is not
    // kept, so the same layer succeeds once an energy channel exists.
    EXPECT_EQ(harness.layer().initialize(), platform::kIOReturnNoResources);
    EXPECT_EQ(harness.sample(), platform::kIOReturnNoResources);
    EXPECT_TRUE(allZero(harness.record()));

    const auto gpu = script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    script.frame();
    script.frame().value(gpu, 500);
    // initialize subscribes but takes no sample, which is why sampleOver still finds its first
    // call to be the priming one.
    EXPECT_EQ(harness.layer().initialize(), platform::kIOReturnSuccess);
    EXPECT_DOUBLE_EQ(harness.sampleOver(0.25).gpuPowerW, 2.0);
}

TEST(NativeIOReport, NullRecordIsABadArgument) {
    ReportHarness harness;
    // Nothing is scripted here, so a call that got as far as subscribing would answer
    // kIOReturnNoResources; the argument is checked before that.
    EXPECT_EQ(harness.layer().sample(nullptr), platform::kIOReturnBadArgument);
}

TEST(NativeIOReport, MissingLibraryIsUnsupportedAndNeverRetried) {
    test::TemporaryDirectory directory;
    const auto path = directory / "libOrdaxIOReportStandIn.so";
    NativeIOReport layer({path.string(), std::make_shared<ManualClock>(), nullptr});
    auto record = std::make_unique<ordax_ioreport_record>();
    // Filled with a pattern so that the check below proves that a failed sample clears the record
    // instead of leaving it untouched.
    std::memset(static_cast<void*>(record.get()), 0xab, sizeof *record);

    EXPECT_EQ(layer.initialize(), platform::kIOReturnUnsupported);
    EXPECT_EQ(layer.sample(record.get()), platform::kIOReturnUnsupported);
    EXPECT_TRUE(allZero(*record));

    // The library appearing later changes nothing: a failed load is final.
    IOReportScript script;
    // Gives the script a working energy channel, so a second attempt to load the library would
    // succeed and be noticed.
    scriptEnergy(script, "GPU Energy", "mJ", 500);
    std::filesystem::copy_file(test::ioReportStandInPath(), path);
    EXPECT_EQ(layer.initialize(), platform::kIOReturnUnsupported);
    EXPECT_EQ(layer.sample(record.get()), platform::kIOReturnUnsupported);
    EXPECT_TRUE(allZero(*record));
}

TEST(NativeIOReport, LibraryWithoutTheReportFunctionsIsUnsupported) {
    // Any shared library that opens but lacks the thirteen functions.
    NativeIOReport layer({"libm.so.6", std::make_shared<ManualClock>(), nullptr});
    // Opening the library is not enough: missing functions give the same answer as a missing file.
    EXPECT_EQ(layer.initialize(), platform::kIOReturnUnsupported);
}

TEST(NativeIOReport, ProcessWideLayerOpensTheCompiledInLibrary) {
    IOReportScript script;
    scriptEnergy(script, "GPU Energy", "mJ", 500);
    auto record = std::make_unique<ordax_ioreport_record>();
    // The process-wide layer outlives single tests, so it is shut down first to make sure that the
    // next sample primes, and again at the end to leave nothing primed behind.
    ordax_ioreport_shutdown();
    ASSERT_EQ(ordax_ioreport_initialize(), platform::kIOReturnSuccess);
    ASSERT_EQ(ordax_ioreport_sample(record.get()), platform::kIOReturnSuccess);
    EXPECT_FALSE(record->valid);
    ASSERT_EQ(ordax_ioreport_sample(record.get()), platform::kIOReturnSuccess);
    EXPECT_TRUE(record->valid);
    // This layer does not run on the test's clock, so the length of the interval is unknown and
    // only the sign of the power can be checked.
    EXPECT_GT(record->gpuPowerW, 0);
    ordax_ioreport_shutdown();
}

TEST(NativeIOReport, ParsesVoltageStateBlocks) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> clocks;
        std::vector<std::uint32_t> mhz;
    };
    const Case cases[] = {
        {"Hz", {600000000, 1000000000}, {600, 1000}},
        {"kHz", {600000, 1000000}, {600, 1000}},
        {"zeros skipped", {0, 600000, 0, 1000000}, {600, 1000}},
        // A block topping out below 1 GHz in kHz reads as Hz: its small entries vanish.
        {"below the kHz range", {600000, 900000}, {}},
        {"Hz entries below 1 MHz dropped", {500000, 600000000, 100000000}, {600, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto block = voltageStates(c.clocks);
        std::uint32_t table[kOrdaxFreqTableCapacity] = {};
        // Starts at a wrong number, so the case expecting no entries passes only if the parser
        // writes 0.
        std::int32_t count = 99;
        ordax_parse_freq_table(block.data(), block.size(), table, &count);
        // The table keeps the order of the block and is not sorted, as 600 before 100 shows.
        EXPECT_EQ(std::vector<std::uint32_t>(table, table + count), c.mhz);
    }
}

TEST(NativeIOReport, VoltageStateBlockEdges) {
    std::uint32_t table[kOrdaxFreqTableCapacity] = {7};
    std::int32_t count = 1;
    // An empty block leaves the table alone.
    ordax_parse_freq_table(nullptr, 0, table, &count);
    EXPECT_EQ(count, 1);
    // A block of zeros empties it.
    const auto zeros = voltageStates({0, 0});
    ordax_parse_freq_table(zeros.data(), zeros.size(), table, &count);
    EXPECT_EQ(count, 0);
    // At most 64 entries; a trailing partial entry is ignored.
    std::vector<std::uint32_t> many;
    for (std::uint32_t i = 1; i <= 70; ++i) {
        many.push_back(i * 10000000);
    }
    auto block = voltageStates(many);
    // One byte beyond the 70 whole entries, which is too short to form another.
    block.push_back(0xff);
    ordax_parse_freq_table(block.data(), block.size(), table, &count);
    ASSERT_EQ(count, 64);
    EXPECT_EQ(table[0], 10u);
    // The first 64 entries are kept, not the highest: entry 63 is 640 MHz although the block goes
    // on to 700.
    EXPECT_EQ(table[63], 640u);
}

TEST(NativeIOReport, NormalisesStateClocks) {
    struct Case {
        double value, tableMax, mhz;
    };
    // A tableMax of 0 stands for no table. Against 3200 a value of 4320, 1.35 times the maximum,
    // is kept, while 4400 is divided by ten. That is no general rescue: 900 against 500 gives 0
    // rather than 90, and 6500 against 5000 gives 0 as well. Zero, negative and non-finite values
    // give 0.
    const Case cases[] = {
        {32000, 3200, 3200}, {5000, 3200, 500}, {900, 500, 0},      {6500, 5000, 0},
        {7000, 0, 700},      {0, 3200, 0},      {-5, 3200, 0},      {NAN, 3200, 0},
        {INFINITY, 0, 0},    {1200, 0, 1200},   {4320, 3200, 4320}, {4400, 3200, 440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " against " + std::to_string(c.tableMax));
        EXPECT_DOUBLE_EQ(ordax_normalize_frequency_mhz(c.value, c.tableMax), c.mhz);
    }
}

TEST(NativeIOReport, InactiveStatesAreExactlyOffIdleAndDown) {
    for (const char* name : {"OFF", "IDLE", "DOWN"}) {
        EXPECT_TRUE(ordax_is_inactive_state(name)) << name;
    }
    // The match is on the whole name and on case, so a trailing space or digit already makes a
    // state active. SW_OFF is active here too, although the off share of the software level
    // channel counts it.
    for (const char* name : {"", "off", "OFF ", "IDLE0", "P1", "SW_OFF"}) {
        EXPECT_FALSE(ordax_is_inactive_state(name)) << name;
    }
}

}  // namespace
}  // namespace ordax
