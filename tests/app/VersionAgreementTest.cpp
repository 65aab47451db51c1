// Every program built here and the settings window name one version: the project version CMake
// was given and the one build number beside it. The application used to say "1.4 (343)" while
// the project's version, compiled into the rest, was 0.3.0.

#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSettings>
#include <string>

#include "BuildPaths.hpp"
#include "app/AppUpdater.hpp"
#include "shared/BuildVersion.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/ProgramRun.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST(VersionAgreementTest, TheProgramsAndTheSettingsWindowPrintTheProjectVersionAndBuild) {
    const std::string expected =
        std::string(ORDAX_TEST_PROJECT_VERSION) + " (" + ORDAX_TEST_BUILD_NUMBER + ")";
    EXPECT_EQ(versionWithBuild(), expected);

    // The application answers without a display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(variable);
    }
    QProcess application;
    application.setProcessEnvironment(environment);
    application.start(test::ordaxProgram(), {"--version"});
    ASSERT_TRUE(application.waitForFinished(60'000));
    EXPECT_EQ(firstLine(application.readAllStandardOutput().toStdString()), "Ordax " + expected);

    const test::ProgramOutcome helper =
        test::runProgram(test::FanControlHelperProcess::programPath(), {"--version"});
    EXPECT_EQ(helper.output, "OrdaxFanControlHelper " + expected + "\n");
    const test::ProgramOutcome machine =
        test::runProgram(test::SimulatedHardware::programPath(), {"--version"});
    EXPECT_EQ(machine.output, "ordax-hwsim " + expected + "\n");

    // The settings window made as the application makes it.
    test::TemporaryDirectory folder;
    QSettings settings(QString::fromStdString((folder / "settings.ini").string()),
                       QSettings::IniFormat);
    PackageManagedUpdater updater(settings, kShortVersion, kBuildNumber);
    UpdaterSettingsView pane(updater);
    pane.checkNowButton()->click();
    EXPECT_TRUE(pane.reportLabel()->text().startsWith(
        QString::fromStdString("Ordax " + expected + " is installed.")))
        << pane.reportLabel()->text().toStdString();
}

}  // namespace
}  // namespace ordax
