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
#include "FakeFileManager.hpp"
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
                          [&](const QUrl& url, const FileRevealer::OpenerDone& done) {
                              opened.push_back(url);
                              done(std::nullopt);
                          });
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
                          [&](const QUrl& url, const FileRevealer::OpenerDone& done) {
                              opened.push_back(url);
                              done(std::nullopt);
                          });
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

// The answer the card's text rests on: "revealed" only when a file manager showed the item or
// the desktop's opener said, by its exit status, that it opened the folder. xdg-open exits 3 with
// "no method available" on a desktop without a file manager; one that never ends tells nothing.
TEST_F(FileRevealerTest, TheAnswerIsTheOpenersExitStatus) {
    struct Case {
        const char* what;
        const char* script;
        bool revealed;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"an opener that succeeds", "exit 0", true, nullptr},
        {"no method available", "echo 'xdg-open: no method available' >&2\nexit 3", false,
         "xdg-open exited with status 3"},
        {"an opener killed by a signal", "kill -9 $$", false, "xdg-open exited with status"},
    };
    for (const Case& c : cases) {
        const TemporaryDirectory folder;
        std::filesystem::create_directories(folder / "export");
        std::filesystem::create_directories(folder / "bin");
        const std::filesystem::path opener = folder / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\n" << c.script << "\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        const test::ScopedEnvironmentValue onPath(
            "PATH", (folder / "bin").string() + ":" + (path != nullptr ? path : ""));
        std::vector<std::string> failures;
        std::vector<bool> answers;
        FileRevealer revealer(QDBusConnection::sessionBus(), noFileManager(), {},
                              [&](const std::string& reason) { failures.push_back(reason); });

        revealer.reveal(folder / "export", [&](bool revealed) { answers.push_back(revealed); });

        ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }, 30'000)) << c.what;
        EXPECT_EQ(answers, std::vector<bool>{c.revealed}) << c.what;
        if (c.failure != nullptr) {
            ASSERT_EQ(failures.size(), 1u) << c.what;
            EXPECT_EQ(failures.front().rfind(c.failure, 0), 0u)
                << c.what << ": " << failures.front();
        } else {
            EXPECT_TRUE(failures.empty()) << c.what << ": " << failures.front();
        }
    }
}

// A file manager that takes the call and never answers held the reveal for the bus library's
// 25 s before the folder was opened instead. The call now waits the revealer's patience, 10 s in
// the application and shortened here, then the opener shows the folder.
TEST_F(FileRevealerTest, AFileManagerThatNeverAnswersGivesWayToTheOpenerAfterThePatience) {
    EXPECT_EQ(FileRevealer::patienceMilliseconds, 10'000);
    test::FileManagerOnTheBus onTheBus(
        QStringLiteral("io.ordax.test.SilentFileManager.p%1").arg(::getpid()));
    ASSERT_TRUE(onTheBus.registered());
    onTheBus.fileManager.holdsAnswers = true;
    const TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "export");
    std::vector<QUrl> opened;
    std::vector<bool> answers;
    FileRevealer revealer(
        QDBusConnection::sessionBus(), onTheBus.name(),
        [&](const QUrl& url, const FileRevealer::OpenerDone& done) {
            opened.push_back(url);
            done(std::nullopt);
        },
        {}, 200);

    revealer.reveal(folder / "export", [&](bool revealed) { answers.push_back(revealed); });

    // Far below the bus library's own 25 s.
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }, 15'000)) << "still waiting";
    EXPECT_EQ(onTheBus.fileManager.shown.size(), 1u) << "the file manager was asked first";
    EXPECT_EQ(opened, std::vector<QUrl>{urlOf(folder / "export")});
    EXPECT_EQ(answers, std::vector<bool>{true});
}

// With no file manager and no opener to start, nothing was shown.
TEST_F(FileRevealerTest, WithoutAnOpenerToStartTheItemIsNotRevealed) {
    const TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "export");
    const test::ScopedEnvironmentValue nowhere("PATH", (folder / "empty").string());
    std::vector<bool> answers;
    FileRevealer revealer(QDBusConnection::sessionBus(), noFileManager());
    revealer.reveal(folder / "export", [&](bool revealed) { answers.push_back(revealed); });
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<bool>{false});
}

}  // namespace
}  // namespace ordax
