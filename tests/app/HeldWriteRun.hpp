#pragma once

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MachineFanModes.hpp"
#include "OrdaxProgram.hpp"
#include "app/AppRuntime.hpp"
#include "app/dashboard/AppPresentationStore.hpp"

// What the program tests share in which the simulated machine holds one of the helper's fan
// writes while Ordax drives the fans, then lets it land: each case's programs, and the minute of
// watching the fans after the write landed.

namespace ordax::test {

// One case's programs: a simulated machine, the helper that reaches it, a session bus and Ordax,
// launched in Quiet with the case's arguments.
class HeldWriteRun {
  public:
    HeldWriteRun(const char* name, QStringList arguments, qint64 recoveryBoundMs)
        : watch(recoveryBoundMs),
          name_(name),
          arguments_(std::move(arguments)),
          started_(FanPath::helper) {
        giveDefaultSignals(program_);
    }
    virtual ~HeldWriteRun() {
        // A write still held would keep the helper, and with it Ordax's way out, waiting.
        try {
            if (started_.machine.isHoldingWrite()) {
                started_.machine.releaseHeldWrite();
            }
        } catch (const std::exception&) {
        }
        PrivateSessionBus::stop(program_);
    }
    HeldWriteRun(const HeldWriteRun&) = delete;
    HeldWriteRun& operator=(const HeldWriteRun&) = delete;

    bool hasBus() const { return started_.hasBus(); }
    const char* name() const { return name_; }
    SimulatedHardware& machine() { return started_.machine; }
    FanModes modes() { return fanModesOf(started_.machine); }
    bool running() const { return program_.state() == QProcess::Running; }
    std::string output() { return program_.readAllStandardError().toStdString(); }

    bool launchInQuiet() { return launchIn(QStringLiteral("quiet"), started_.environment); }
    QString savedMode() const {
        return QSettings(settingsPath(), QSettings::IniFormat)
            .value(AppRuntime::modeKey)
            .toString();
    }

    void release() {
        started_.machine.releaseHeldWrite();
        sinceRelease_.start();
    }
    qint64 sinceRelease() const { return sinceRelease_.elapsed(); }
    void read() { watch.read(sinceRelease(), modes()); }

    // What the reads after the release showed.
    AutomaticFansWatch watch;
    // Whether every fan read automatic before the held write was let go.
    bool handedBackWhileStuck = false;

  protected:
    QProcess& program() { return program_; }
    ProgramOnTheMachine& started() { return started_; }
    const ProgramOnTheMachine& started() const { return started_; }
    QString settingsPath() const {
        return QString::fromStdString(
            (started_.folder / "config" / "Ordax" / "Ordax.conf").string());
    }
    bool launchIn(const QString& mode, const QProcessEnvironment& environment) {
        QSettings(settingsPath(), QSettings::IniFormat).setValue(AppRuntime::modeKey, mode);
        program_.setProcessEnvironment(environment);
        program_.setWorkingDirectory(QString::fromStdString(started_.folder.path().string()));
        program_.start(ordaxProgram(), arguments_);
        return program_.waitForStarted(10'000);
    }
    // Launched in `mode` on an X display of its own (the run's display is shared with other
    // tests, which look for a window of this name on it), showing the capture surface.
    bool launchOnDisplayIn(const QString& mode, const QString& display) {
        QProcessEnvironment environment = started().environment;
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("DISPLAY", display);
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(AppPresentationStore::surfaceSelectionKey, QStringLiteral("capture"));
        return launchIn(mode, environment);
    }

  private:
    const char* name_;
    QStringList arguments_;
    ProgramOnTheMachine started_;
    QProcess program_;
    QElapsedTimer sinceRelease_;
};

// Holds the helper's next switch of a fan to manual in the machine, and waits until it came.
inline void holdTheHelpersNextModeWrite(HeldWriteRun& run) {
    run.machine().holdNextWrite("FS! ");
    ASSERT_TRUE(waitSampling([&] { return run.machine().isHoldingWrite(); }, 60'000))
        << "the helper wrote no fan mode while Ordax drove the fans";
}

// Every case's run, ended last to first: each machine points this process at itself while it
// lives, and gives the place back that it found.
template <class Run>
struct HeldWriteRuns {
    std::vector<std::unique_ptr<Run>> all;
    ~HeldWriteRuns() {
        while (!all.empty()) {
            all.pop_back();
        }
    }

    // Starts every case's programs; false when there is no dbus-daemon to start.
    template <class Cases>
    bool start(const Cases& cases) {
        for (const auto& c : cases) {
            all.push_back(std::make_unique<Run>(c));
            if (!all.back()->hasBus()) {
                return false;
            }
        }
        return true;
    }

    // Launches every Ordax in Quiet and waits until each drives every fan.
    void launchUntilDriving() {
        for (auto& run : all) {
            ASSERT_TRUE(run->launchInQuiet()) << run->name();
        }
        for (auto& run : all) {
            SCOPED_TRACE(run->name());
            const bool driven =
                waitSampling([&] { return !run->running() || run->modes().every(true); }, 120'000);
            ASSERT_TRUE(run->running()) << "the program ended early: " << run->output();
            ASSERT_TRUE(driven) << "Ordax never drove the fans in Quiet: " << run->modes().text();
        }
    }

    // For one run after the other: holds the helper's next switch of a fan to manual in the
    // machine, then takes the case's step, which ends with the held write let go.
    template <class Step>
    void eachHolding(Step step) {
        for (auto& run : all) {
            SCOPED_TRACE(run->name());
            holdTheHelpersNextModeWrite(*run);
            if (testing::Test::HasFatalFailure()) {
                return;
            }
            step(*run);
            if (testing::Test::HasFatalFailure()) {
                return;
            }
            // What the landed write did, before the next case takes its turn.
            run->read();
        }
    }

    // Reads every machine until each was read until `endMs` after its release.
    void watchUntil(qint64 endMs) {
        waitSampling(
            [&] {
                bool watching = false;
                for (auto& run : all) {
                    if (run->sinceRelease() <= endMs) {
                        run->read();
                        watching = true;
                    }
                }
                return !watching;
            },
            static_cast<int>(3 * endMs));
    }
};

}  // namespace ordax::test
