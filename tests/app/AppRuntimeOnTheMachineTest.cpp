#include <gtest/gtest.h>

#include <memory>

#include "AppRuntimeHarness.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

using test::RuntimeFixture;
using test::waitUntil;

class AppRuntimeOnTheMachineTest : public ::testing::Test, protected RuntimeFixture {};

// The product's own factory, against a simulated machine: real samplers, the
// simulated fan controller over the machine's fans, the capture database in the
// application folder, the loop on the real clock.
TEST_F(AppRuntimeOnTheMachineTest, TheProductsCoreObjectsFeedTheDashboardFromTheMachine) {
    test::SimulatedHardware machine;
    const auto runtime = start({"Ordax", "--harness-simulated-fans"}, QDBusConnection::sessionBus(),
                               QString(), std::make_shared<ProductCoreFactory>());

    ASSERT_TRUE(waitUntil(
        [&] {
            const auto& latest = runtime->live().latestSample();
            return latest && !latest->fanActualRPM.empty() &&
                   runtime->live().sampleHistory().size() >= 2;
        },
        30'000));
    const TelemetrySample& latest = *runtime->live().latestSample();
    EXPECT_GT(latest.cpuTempC, 0);
    EXPECT_FALSE(latest.fanMaxRPM.empty());
    // The build identity is worked out by a start-up task of its own, which may land after the
    // samples on a loaded machine.
    EXPECT_TRUE(waitUntil(
        [&] { return runtime->live().buildVersionDetail() == "Backend simulated \u2022 Helper n/a"; },
        30'000))
        << runtime->live().buildVersionDetail();
    EXPECT_TRUE(std::filesystem::exists(folder_ / "data" / "Ordax" / "ordax.sqlite"));
    EXPECT_GE(runtime->live().trendRevision(), 2u);
}

}  // namespace
}  // namespace ordax
