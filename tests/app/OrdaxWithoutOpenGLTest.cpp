// The program itself on a display without OpenGL: it starts, shows its
// dashboard with everything but the chart's drawing, and keeps serving.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <optional>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "OrdaxProgram.hpp"
#include "QtTestApplication.hpp"
#include "Screenshot.hpp"
#include "app/SingleInstance.hpp"
#include "app/dashboard/TrendChartBlock.hpp"
#include "app/dashboard/TrendChartSurface.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

TEST(OrdaxProgramWithoutOpenGLTest, StartsAndShowsItsDashboard) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs an X display (Xvfb)";
    }
    if (!test::canFindWindows()) {
        GTEST_SKIP() << "needs xwininfo to find the window";
    }
    test::TemporaryDirectory folder;
    test::PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    test::SimulatedHardware machine({}, test::SimulatedHardware::Time::real);
    QProcessEnvironment environment =
        test::ordaxProgramOnThisDisplay(folder, bus.address(), machine);
    environment.insert("QT_XCB_GL_INTEGRATION", "none");

    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(test::ordaxProgram(), {"--harness-simulated-fans"});
    ASSERT_TRUE(program.waitForStarted(10'000));

    std::optional<test::ShownWindow> window;
    const bool shown = test::waitUntil(
        [&] {
            if (program.state() != QProcess::Running) {
                return true;
            }
            window = test::shownWindowNamed(QStringLiteral("Ordax"));
            return window.has_value();
        },
        120'000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended: " << program.readAllStandardError().toStdString();
    ASSERT_TRUE(shown);
    EXPECT_GT(window->width, 400);
    EXPECT_GT(window->height, 300);

    // The program still answers once its window has been shown and painted:
    // the request is served by the same event loop that paints.
    QDBusConnection probe = QDBusConnection::connectToBus(bus.address(), "ordax-no-gl-probe");
    ASSERT_TRUE(probe.isConnected());
    const QDBusMessage answer =
        probe.call(QDBusMessage::createMethodCall(
                       SingleInstance::defaultServiceName, SingleInstance::objectPath,
                       SingleInstance::interfaceName, QStringLiteral("ShowDashboard")),
                   QDBus::Block, 60'000);
    EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    EXPECT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();

    EXPECT_TRUE(test::saveWindowScreenshot(window->id, "dashboard-without-opengl"));

    test::PrivateSessionBus::stop(program);
    QDBusConnection::disconnectFromBus("ordax-no-gl-probe");
}

// Without OpenGL the chart block showed its axes around an empty box and nothing said why. Where
// this process can make a context, the test runs itself again on the same display with OpenGL
// turned off.
TEST(TrendChartWithoutOpenGLTest, ThePlotSaysTheChartNeedsOpenGLAndWhereTheValuesAre) {
    if (TrendChartSurface::canMakeContext()) {
        if (!test::hasRealDisplay()) {
            GTEST_SKIP() << "needs an X display (Xvfb)";
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("QT_XCB_GL_INTEGRATION", "none");
        // The shard of the run and its report belong to this process: the one case must run
        // there whichever shard this is.
        for (const char* variable : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT"}) {
            environment.remove(variable);
        }
        QProcess again;
        again.setProcessEnvironment(environment);
        again.setProcessChannelMode(QProcess::MergedChannels);
        again.start(QStringLiteral("/proc/self/exe"),
                    {"--gtest_filter=TrendChartWithoutOpenGLTest.*", "--gtest_brief=0"});
        ASSERT_TRUE(again.waitForFinished(120'000));
        const QString output = QString::fromUtf8(again.readAll());
        EXPECT_EQ(again.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
        return;
    }
    TrendChartBlock block;
    block.resize(640, block.height());
    block.show();
    QApplication::processEvents();
    EXPECT_EQ(block.chartView()->surface(), nullptr);
    const QLabel* notice = block.unavailableNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), "The trend chart needs OpenGL. Live values are on Advanced.");
    // Over the whole plot, and its text whole inside it.
    const ViewRect& plot = block.blockLayout().plotFrame;
    EXPECT_TRUE(notice->geometry().contains(
        QRect(static_cast<int>(plot.x), static_cast<int>(plot.y), static_cast<int>(plot.width),
              static_cast<int>(plot.height))));
    EXPECT_GE(notice->height(), notice->heightForWidth(notice->width()));
    EXPECT_FALSE(test::saveScreenshot(block, "trend-chart-without-opengl").isEmpty());
}

}  // namespace
}  // namespace ordax
