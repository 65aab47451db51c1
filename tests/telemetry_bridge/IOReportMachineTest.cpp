#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/iokit/IOKit.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/NativeIOReport.hpp"

namespace ordax {
namespace {

using test::SimulatedHardware;

// The report layer over the stand-in library, reading the simulated machine's
// channels and registry, with the sampling clock moved in step with the machine.
class MachineReport {
  public:
    explicit MachineReport(SimulatedHardware& machine)
        : machine_(machine),
          clock_(std::make_shared<ManualClock>()),
          layer_({ioReportLibraryPath(), clock_, systemRegistryDeviceScan()}) {}

    ordax_io_return_t prime() { return layer_.sample(record_.get()); }

    const ordax_ioreport_record& sampleAfter(double seconds) {
        machine_.advance(seconds);
        clock_->advance(Seconds(seconds));
        EXPECT_EQ(layer_.sample(record_.get()), platform::kIOReturnSuccess);
        EXPECT_TRUE(record_->valid);
        return *record_;
    }

  private:
    SimulatedHardware& machine_;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<ordax_ioreport_record> record_ = std::make_unique<ordax_ioreport_record>();
    NativeIOReport layer_;
};

TEST(IOReportMachine, ClocksAndPowersFollowTheMachinesLoad) {
    SimulatedHardware machine;
    MachineReport report(machine);
    machine.setLoad(0.1, 0.05);
    machine.advance(1.0);
    ASSERT_EQ(report.prime(), platform::kIOReturnSuccess);
    const ordax_ioreport_record light = report.sampleAfter(0.25);

    machine.setLoad(0.9, 0.9);
    const ordax_ioreport_record& heavy = report.sampleAfter(0.25);

    // The machine draws 1.2 + 26 x load W on the CPU, 0.6 + 20 x load W on the
    // GPU (nine tenths of it in "GPU Energy", counted in nJ).
    EXPECT_NEAR(light.cpuPowerW, 1.2 + 26 * 0.1, 0.05);
    EXPECT_NEAR(heavy.cpuPowerW, 1.2 + 26 * 0.9, 0.05);
    EXPECT_NEAR(light.gpuPowerW, 0.9 * (0.6 + 20 * 0.05), 0.05);
    EXPECT_NEAR(heavy.gpuPowerW, 0.9 * (0.6 + 20 * 0.9), 0.05);
    EXPECT_NEAR(heavy.gpuSramPowerW, 0.1 * (0.6 + 20 * 0.9), 0.05);
    EXPECT_GT(heavy.dramPowerW, light.dramPowerW);
    EXPECT_NEAR(heavy.displayPowerW, 0.9, 0.01);

    // Clock tables from the machine's registry: tops of 2424, 3504 and 1398 MHz.
    for (const ordax_ioreport_record* record : {&light, &heavy}) {
        EXPECT_DOUBLE_EQ(record->eMaxFreqMHz, 2424);
        EXPECT_DOUBLE_EQ(record->pMaxFreqMHz, 3504);
        EXPECT_DOUBLE_EQ(record->gpuMaxFreqMHz, 1398);
        EXPECT_GT(record->eFreqMHz, 0);
        EXPECT_LE(record->pFreqMHz, 3504);
        EXPECT_LE(record->gpuFreqMHz, 1398);
    }
    EXPECT_GT(heavy.pFreqMHz, light.pFreqMHz + 1000);
    EXPECT_GT(heavy.eFreqMHz, light.eFreqMHz);
    EXPECT_GT(heavy.gpuFreqMHz, light.gpuFreqMHz + 500);
    EXPECT_GT(heavy.pClusterUtilPct, 80);
    EXPECT_LT(light.pClusterUtilPct, 20);
    EXPECT_GT(heavy.gpuUtilPct, 80);
    EXPECT_LT(light.gpuUtilPct, 20);
    EXPECT_GT(heavy.gpuPowerTargetPct, light.gpuPowerTargetPct);

    EXPECT_NE(std::strstr(heavy.rawPowerJSON, "\"energy_model__gpu_energy\":"), nullptr);
    EXPECT_NE(std::strstr(heavy.rawTemperatureJSON,
                          "\"thermal_stats__die_temperatures__cpu_die_temp_avg\":"),
              nullptr);
    EXPECT_NE(std::strstr(heavy.rawTemperatureJSON, "\"temperature__soc_temp\":"), nullptr);
}

TEST(IOReportMachine, WithoutTheMachineThereAreNoChannels) {
    test::TemporaryDirectory folder;
    test::ScopedHwsimSocket nowhere((folder / "absent.sock").string());
    NativeIOReport layer(
        {ioReportLibraryPath(), std::make_shared<ManualClock>(), systemRegistryDeviceScan()});
    auto record = std::make_unique<ordax_ioreport_record>();
    EXPECT_EQ(layer.sample(record.get()), platform::kIOReturnNoResources);
    EXPECT_FALSE(record->valid);
    EXPECT_EQ(record->gpuPowerW, 0);
}

// Without its machine the registry lists nothing: that is no answer, so the clock tables are
// asked for again once the machine is there.
TEST(IOReportMachine, TheRegistryAnswersOnlyWhileTheMachineIsThere) {
    {
        test::TemporaryDirectory folder;
        test::ScopedHwsimSocket nowhere((folder / "absent.sock").string());
        EXPECT_FALSE(systemRegistryDeviceScan()().has_value());
    }
    SimulatedHardware machine;
    const auto devices = systemRegistryDeviceScan()();
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ(devices->front().name, "pmgr");
    EXPECT_TRUE(devices->front().properties.has_value());
}

}  // namespace
}  // namespace ordax
