#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/AppCoreFactory.hpp"
#include "app/AppRuntime.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "shared/Error.hpp"
#include "shared/TelemetrySample.hpp"
#include "store/SQLiteStore.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// The runtime's core objects for tests: a telemetry provider the test feeds,
// fans in memory, a capture database in a temporary folder, a clock that moves
// only when told (so the loop's own task never ticks: tests tick it).
class TestCoreFactory : public AppCoreFactory {
  public:
    explicit TestCoreFactory(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::shared_ptr<const Clock> clock() override { return clock_; }
    std::shared_ptr<HardwareCapabilityTracker> makeCapabilityTracker() override {
        return std::make_shared<HardwareCapabilityTracker>(
            nullptr, [] { return MachineCapabilityIdentity{"TestMac1,1"}; });
    }
    std::shared_ptr<TelemetryProvider> makeTelemetryProvider() override { return telemetry_; }
    std::shared_ptr<FanController> makeFanController(const LaunchOptions& options) override {
        chosen_ = options.fanControllerChoice();
        return fans_;
    }
    std::shared_ptr<PersistentStore> makeStore(const std::filesystem::path& database) override {
        databaseAskedFor_ = database;
        return std::make_shared<SQLiteStore>(folder_ / "capture.sqlite", clock_);
    }
    std::shared_ptr<ProfilingService> makeProfilingService(std::shared_ptr<EventRing> events,
                                                           const std::filesystem::path&) override {
        return std::make_shared<ProfilingService>(std::move(events), folder_ / "capture.sqlite",
                                                  clock_);
    }
    LearntAdaptiveState readLearntAdaptiveState(ProfilingService& service) override {
        learntStateReads_.fetch_add(1);
        if (learntStateFailure_) {
            throw Error(*learntStateFailure_);
        }
        if (readsTheServicesLearntState_) {
            return AppCoreFactory::readLearntAdaptiveState(service);
        }
        return learntState_;
    }

    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(dateFromUnixSeconds(1'700'000'000.0));
    std::shared_ptr<FakeTelemetryProvider> telemetry_ = std::make_shared<FakeTelemetryProvider>();
    std::shared_ptr<FakeFanController> fans_ = std::make_shared<FakeFanController>();
    std::optional<FanControllerChoice> chosen_;
    LearntAdaptiveState learntState_;
    std::optional<std::string> learntStateFailure_;
    // The product's reads of the temporary database instead of learntState_.
    bool readsTheServicesLearntState_ = false;
    std::atomic<int> learntStateReads_{0};
    std::filesystem::path databaseAskedFor_;

  private:
    std::filesystem::path folder_;
};

// A runtime over the test factory, with its own settings file, application
// folder and program file.
class RuntimeFixture {
  public:
    RuntimeFixture() {
        std::filesystem::create_directories(folder_ / "work");
        std::ofstream(folder_ / "Ordax") << "program";
    }

    AppBuildEnvironment environment(std::map<std::string, std::string> bundleInfo = {
                                        {"CFBundleShortVersionString", "1.4"},
                                        {"CFBundleVersion", "343"}}) const {
        AppBuildEnvironment result;
        result.bundleInfo = std::move(bundleInfo);
        result.executablePath = folder_ / "Ordax";
        result.bundlePath = folder_.path();
        result.applicationSupportDirectory = folder_ / "data";
        result.currentDirectory = folder_ / "work";
        result.environmentValue = [](const std::string&) { return std::nullopt; };
        return result;
    }

    std::unique_ptr<AppRuntime> start(std::vector<std::string> arguments = {"Ordax"},
                                      QDBusConnection bus = QDBusConnection::sessionBus(),
                                      QString notificationService = QString(),
                                      std::shared_ptr<AppCoreFactory> factory = nullptr) {
        AppRuntime::Setup setup{settings_, AppBuildInfo(environment()), std::move(arguments),
                                factory ? std::move(factory) : factory_};
        setup.bus = std::move(bus);
        if (!notificationService.isEmpty()) {
            setup.notificationService = notificationService;
        }
        return std::make_unique<AppRuntime>(std::move(setup));
    }

    TemporaryDirectory folder_;
    QSettings settings_{QString::fromStdString((folder_ / "settings.ini").string()),
                        QSettings::IniFormat};
    std::shared_ptr<TestCoreFactory> factory_ = std::make_shared<TestCoreFactory>(folder_.path());
};

// Runs the main thread's event loop until `done` holds; false after `patience` ms. The default
// only matters when something is broken: a crowded computer can take longer than 10 s to show
// what a quiet one shows at once.
inline bool waitUntil(const std::function<bool()>& done, int patience = 60'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > patience) {
            return false;
        }
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    return true;
}

// Ticks the loop `count` times, a quarter of a second apart on the factory's
// clock, with a warming machine whose fans turn: what a capture records.
inline void tickCaptureSamples(AppRuntime& runtime, TestCoreFactory& factory, int count) {
    for (int tick = 0; tick < count; ++tick) {
        factory.clock_->advance(Seconds(0.25));
        TelemetrySample sample;
        sample.timestamp = factory.clock_->now();
        sample.cpuTempC = 55 + tick;
        sample.fanActualRPM = {2000, 2000};
        sample.fanTargetRPM = {2000, 2000};
        sample.fanMaxRPM = {6000, 6000};
        runtime.controlLoop().tickNow(sample);
    }
}

// Lets every core call and every task it posted back run to the end.
inline bool settle(const AppRuntime& runtime) {
    int quietRounds = 0;
    return waitUntil([&] {
        quietRounds = runtime.idle() ? quietRounds + 1 : 0;
        return quietRounds >= 3;
    });
}

}  // namespace ordax::test
