#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QString>
#include <QUrl>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "app/FileRevealer.hpp"
#include "platform/stop_signals/StopSignals.hpp"
#include "support/ReportingProgram.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using test::TemporaryDirectory;
using test::waitUntil;

// A service name that nothing on the bus owns, so no file manager answers.
QString noFileManager() {
    return QStringLiteral("io.ordax.test.NoFileManager.p%1").arg(::getpid());
}

QUrl urlOf(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

class FileRevealerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "no session bus (run under dbus-run-session)";
        }
    }
};

TEST_F(FileRevealerTest, WithoutAFileManagerTheFolderOrTheFilesFolderIsOpened) {
    const TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "export");
    std::ofstream(folder / "export.zip") << "zip";
    std::vector<QUrl> opened;
    FileRevealer revealer(QDBusConnection::sessionBus(), noFileManager(),
                          [&](const QUrl& url) { opened.push_back(url); });
    revealer.reveal(folder / "export");
    revealer.reveal(folder / "export.zip");
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[0], urlOf(folder / "export"));
    EXPECT_EQ(opened[1], urlOf(folder.path()));
}

// Revealing runs in work posted to the main thread, where an exception would end the program. A
// path the system cannot look at (a name longer than a file name may be) is no folder: its own
// folder is opened.
TEST_F(FileRevealerTest, AnItemThatCannotBeLookedAtOpensTheFolderItNames) {
    const TemporaryDirectory folder;
    const std::filesystem::path tooLong = folder / std::string(300, 'x');
    std::vector<QUrl> opened;
    FileRevealer revealer(QDBusConnection::sessionBus(), noFileManager(),
                          [&](const QUrl& url) { opened.push_back(url); });
    EXPECT_NO_THROW(revealer.reveal(tooLong));
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0], urlOf(folder.path()));
}

// Ordax holds its stop signals blocked to read them from a descriptor. The desktop's opener (and
// the file manager it may become) must not inherit that, or a stop request, a logout's among
// them, would never end it.
TEST_F(FileRevealerTest, TheDesktopsOpenerStartsWithNoStopSignalBlocked) {
    const TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "an export");
    test::ReportingProgram opener(folder.path(), "xdg-open");
    const char* path = std::getenv("PATH");
    const test::ScopedEnvironmentValue onPath(
        "PATH", folder.path().string() + ":" + (path != nullptr ? path : ""));
    const platform::StopSignals stops;

    FileRevealer revealer(QDBusConnection::sessionBus(), noFileManager());
    revealer.reveal(folder / "an export");
    ASSERT_TRUE(waitUntil([&] { return opener.reported(); }, 30'000)) << "no opener started";
    const auto report = opener.awaitReport(std::chrono::milliseconds(0));
    ASSERT_TRUE(report);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_FALSE(test::ReportingProgram::holds(report->blockedSignals, signal)) << signal;
    }
    EXPECT_EQ(report->arguments,
              std::vector<std::string>{urlOf(folder / "an export").toEncoded().toStdString()});
    EXPECT_EQ(report->session, report->process) << "would end with our terminal's session";
    EXPECT_TRUE(test::ReportingProgram::awaitCollected(report->process, std::chrono::seconds(30)))
        << "left as a child nobody collects";
}

TEST_F(FileRevealerTest, AnOpenerThatCannotStartIsReportedWithItsReason) {
    const TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "export");
    const test::ScopedEnvironmentValue nowhere("PATH", (folder / "empty").string());
    std::vector<std::string> failures;
    FileRevealer revealer(QDBusConnection::sessionBus(), noFileManager(), {},
                          [&](const std::string& reason) { failures.push_back(reason); });
    revealer.reveal(folder / "export");
    ASSERT_TRUE(waitUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_NE(failures.front().find("xdg-open"), std::string::npos) << failures.front();
}

}  // namespace
}  // namespace ordax
