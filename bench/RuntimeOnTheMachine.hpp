#pragma once

// The product's own core objects in this process, as the application builds them (real samplers
// and the default fan controller), against a simulated machine on real time and, when asked, the
// real helper program: what the benchmarks of the running application share. Run them under a
// session bus.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/AppCoreFactory.hpp"
#include "app/AppRuntime.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::bench {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "OrdaxBench";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static QApplication instance(argc, argv);
    return instance;
}

// Runs the main thread's events for `seconds` of wall time.
inline void runEventsFor(double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < static_cast<qint64>(seconds * 1000)) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
}

// Runs the main thread's events until `done`; throws `what` after a minute.
template <typename Condition>
void runEventsUntil(Condition done, const char* what) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60'000) {
            throw std::runtime_error(what);
        }
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
}

// The runtime over a private simulated machine on real time, with the helper listening for it or
// with none there at all; its settings, data and service folder in a temporary folder.
class RuntimeOnTheMachine {
  public:
    explicit RuntimeOnTheMachine(bool helperListening)
        : services_("ORDAX_XPC_DIR", prepareServices(helperListening)),
          settings_(QString::fromStdString((folder_ / "settings.ini").string()),
                    QSettings::IniFormat) {
        application();
        AppBuildEnvironment environment;
        environment.bundleInfo = {{"CFBundleShortVersionString", "1.4"},
                                  {"CFBundleVersion", "343"}};
        environment.executablePath = folder_ / "Ordax";
        environment.bundlePath = folder_.path();
        environment.applicationSupportDirectory = folder_ / "data";
        environment.currentDirectory = folder_ / "work";
        environment.environmentValue = [](const std::string&) { return std::nullopt; };
        AppRuntime::Setup setup{settings_,
                                AppBuildInfo(environment),
                                {"Ordax"},
                                std::make_shared<ProductCoreFactory>()};
        runtime_ = std::make_unique<AppRuntime>(std::move(setup));
    }
    ~RuntimeOnTheMachine() { quit(); }
    RuntimeOnTheMachine(const RuntimeOnTheMachine&) = delete;
    RuntimeOnTheMachine& operator=(const RuntimeOnTheMachine&) = delete;

    AppRuntime& runtime() { return *runtime_; }
    test::SimulatedHardware& machine() { return machine_; }
    // Absent when the runtime was started without one.
    std::optional<test::FanControlHelperProcess>& helper() { return helper_; }
    std::filesystem::path database() const { return folder_ / "data" / "Ordax" / "ordax.sqlite"; }

    // As the application quits: the fans are handed back, then the runtime goes.
    void quit() {
        if (runtime_) {
            runtime_->handBack();
            runtime_.reset();
        }
    }

  private:
    std::string prepareServices(bool helperListening) {
        std::filesystem::create_directories(folder_ / "work");
        std::filesystem::create_directories(folder_ / "no-helper");
        std::ofstream(folder_ / "Ordax") << "program";
        if (!helperListening) {
            return (folder_ / "no-helper").string();
        }
        helper_.emplace();
        return helper_->directory().path.string();
    }

    test::TemporaryDirectory folder_;
    test::SimulatedHardware machine_{{}, test::SimulatedHardware::Time::real};
    std::optional<test::FanControlHelperProcess> helper_;
    test::ScopedEnvironmentValue services_;
    QSettings settings_;
    std::unique_ptr<AppRuntime> runtime_;
};

}  // namespace ordax::bench
