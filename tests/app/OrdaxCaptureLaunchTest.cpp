// The Ordax program launched over captures an earlier process left: settings removed (so the
// one-time storage reset is due) and journal entries damaged. The reset deleted every run, the
// exported or not; the warnings about the damaged entries reached no one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QSettings>
#include <QString>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "OrdaxProgram.hpp"
#include "RunExports.hpp"
#include "app/AppBuildInfo.hpp"
#include "app/CaptureDatabaseReads.hpp"
#include "bench/CapturedRun.hpp"
#include "profiling/ProfilingService.hpp"
#include "shared/EventRing.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;
using test::waitUntil;

class OrdaxCaptureLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/zip", X_OK) != 0) {
            GTEST_SKIP() << "zip is not installed";
        }
        if (bus_.address().isEmpty()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
    }

    // Starts the program with the simulated machine and the helper; its error output is kept.
    void launch(QProcess& program) {
        program.setProcessEnvironment(
            test::ordaxProgramEnvironment(folder_, bus_.address(), machine_, helper_));
        program.setWorkingDirectory(QString::fromStdString(folder_.path().string()));
        program.start(test::ordaxProgram(), {QStringLiteral("--xpc-only-fans")});
        ASSERT_TRUE(program.waitForStarted(10'000));
    }

    fs::path application() const { return folder_ / "data" / AppBuildInfo::applicationFolderName; }
    fs::path database() const { return application() / AppBuildInfo::databaseFileName; }
    fs::path profiles() const { return application() / "profiles"; }
    fs::path entry(std::int64_t runID) const {
        return application() / "PendingCaptureExports" / ("run-" + std::to_string(runID) + ".json");
    }
    QString settingsFile() const {
        return QString::fromStdString((folder_ / "config" / "Ordax" / "Ordax.conf").string());
    }

    std::vector<fs::path> exportsOf(std::int64_t runID) const {
        return test::exportsOfRun(profiles(), runID);
    }

    test::SimulatedHardware machine_;
    test::TemporaryDirectory folder_;
    test::FanControlHelperProcess helper_;
    test::PrivateSessionBus bus_;
};

TEST_F(OrdaxCaptureLaunchTest, RemovedSettingsCostNoCaptureAndDamagedEntriesAreReported) {
    // Ended runs of a few samples each, as a capture stopped by a kill before its export leaves
    // them; the first was exported before.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    fs::create_directories(application());
    std::vector<std::int64_t> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(bench::writeCapturedRun(database(), now - 3600 + i * 60, 40));
    }
    {
        auto clock = std::make_shared<SystemClock>();
        ProfilingService(std::make_shared<EventRing>(160, 300, clock), database(), clock)
            .markRunExported(runs[0]);
    }
    // Each unexported run's journal entry damaged another way.
    const std::vector<std::function<void(const fs::path&)>> damages = {
        [](const fs::path& file) { std::ofstream(file) << R"({"packageBundle":true,"runID":)"; },
        [](const fs::path& file) { std::ofstream(file) << "\x7f\x45\x4c\x46 not json at all"; },
        [](const fs::path& file) { fs::create_directories(file / "inside"); },
    };
    fs::create_directories(entry(0).parent_path());
    for (std::size_t i = 0; i < damages.size(); ++i) {
        damages[i](entry(runs[i + 1]));
    }
    // No settings at all: the reset is due.
    ASSERT_FALSE(fs::exists(settingsFile().toStdString()));

    QProcess program;
    launch(program);
    const auto exportedOnce = [&] {
        for (std::size_t i = 1; i < runs.size(); ++i) {
            const auto found = exportsOf(runs[i]);
            if (found.size() != 1 || !fs::exists(found[0].string() + ".zip")) {
                return false;
            }
        }
        return true;
    };
    // Until every export is noted in the database too: a stop before that leaves the next
    // launch to finish it.
    const bool exported = waitUntil(
        [&] { return exportedOnce() && CaptureDatabaseReads::unexportedRuns(database()) == 0; },
        300'000);
    test::PrivateSessionBus::stop(program);
    const std::string output = QString::fromUtf8(program.readAllStandardError()).toStdString();
    ASSERT_TRUE(exported) << output;
    EXPECT_TRUE(exportsOf(runs[0]).empty()) << "the run exported before is not exported again";
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_NE(output.find("Ordax: Capture export journal entry " + entry(runs[i]).string() +
                              " could not be read ("),
                  std::string::npos)
            << entry(runs[i]) << "\n"
            << output;
    }
    EXPECT_FALSE(QSettings(settingsFile(), QSettings::IniFormat)
                     .value(AppBuildInfo::resetMarkerKey)
                     .isValid())
        << "the reset waits for a launch that finds every run exported";

    // That launch resets, and exports nothing more.
    QProcess again;
    launch(again);
    const bool reset = waitUntil(
        [&] {
            return QSettings(settingsFile(), QSettings::IniFormat)
                       .value(AppBuildInfo::resetMarkerKey)
                       .toString() == AppBuildInfo::resetBuild;
        },
        120'000);
    test::PrivateSessionBus::stop(again);
    ASSERT_TRUE(reset) << QString::fromUtf8(again.readAllStandardError()).toStdString();
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_EQ(exportsOf(runs[i]).size(), 1U) << runs[i];
    }
}

}  // namespace
}  // namespace ordax
