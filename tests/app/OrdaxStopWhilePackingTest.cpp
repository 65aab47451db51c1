// The Ordax program stopped from its terminal while it packs a capture's export: Ctrl-C sends
// SIGINT to the whole foreground process group, the hang-up at logout SIGHUP. The zip it was
// running died with it, the run's export was left without its archive, and the archive never
// came: the failure was taken for a packaging failure and the run's rows kept with no retry.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "OrdaxProgram.hpp"
#include "app/AppBuildInfo.hpp"
#include "bench/CapturedRun.hpp"
#include "profiling/CaptureExportJournal.hpp"
#include "support/ChildProcesses.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;
using test::waitUntil;

// A one-hour capture: an export large enough that zip is still at work when the test sees it.
constexpr int kSamples = 14'400;

// Whether a process has ended: gone, or a zombie nobody has collected yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The archive's entries as unzip lists them, sorted; empty when unzip finds it incomplete.
std::vector<std::string> testedEntries(const fs::path& archive) {
    QProcess unzip;
    unzip.start("/usr/bin/unzip", {"-tqq", QString::fromStdString(archive.string())});
    if (!unzip.waitForFinished(60'000) || unzip.exitStatus() != QProcess::NormalExit ||
        unzip.exitCode() != 0) {
        return {};
    }
    unzip.start("/usr/bin/unzip", {"-Z1", QString::fromStdString(archive.string())});
    if (!unzip.waitForFinished(60'000) || unzip.exitCode() != 0) {
        return {};
    }
    std::vector<std::string> entries;
    for (const QString& line : QString::fromUtf8(unzip.readAllStandardOutput()).split('\n')) {
        if (!line.isEmpty()) {
            entries.push_back(line.toStdString());
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The entries a complete archive of `folder` holds: the folder and everything under it.
std::vector<std::string> expectedEntries(const fs::path& folder) {
    const std::string top = folder.filename().string() + "/";
    std::vector<std::string> entries{top};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(top + fs::relative(entry.path(), folder).string() +
                          (entry.is_directory() ? "/" : ""));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class OrdaxStopWhilePackingTest : public ::testing::TestWithParam<int> {
  protected:
    // Written once for the suite and copied: the rows take seconds to write.
    static void SetUpTestSuite() {
        seeded_ = std::make_unique<test::TemporaryDirectory>();
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        seededRunID_ = bench::writeCapturedRun(*seeded_ / AppBuildInfo::databaseFileName,
                                               now - 600 - kSamples * 0.25, kSamples);
    }
    static void TearDownTestSuite() { seeded_.reset(); }

    void SetUp() override {
        if (::access("/usr/bin/zip", X_OK) != 0 || ::access("/usr/bin/unzip", X_OK) != 0) {
            GTEST_SKIP() << "zip and unzip are not installed";
        }
        if (bus_.address().isEmpty()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        // The storage reset of a first launch would remove the capture database made below.
        QSettings settings(
            QString::fromStdString((folder_ / "config" / "Ordax" / "Ordax.conf").string()),
            QSettings::IniFormat);
        settings.setValue(AppBuildInfo::resetMarkerKey, QString(AppBuildInfo::resetBuild));
        settings.sync();
    }

    // An ended capture whose stop asked for a packed export, as a process killed right after
    // the stop leaves it: the next launch finishes it.
    std::int64_t seedStoppedCapture() {
        fs::create_directories(application());
        fs::copy(seeded_->path(), application(), fs::copy_options::recursive);
        journal().record({seededRunID_, true, std::nullopt, {}});
        return seededRunID_;
    }

    // Starts the program in a process group of its own, as a shell starts a job, so that the
    // group's signal reaches neither this test nor its neighbours.
    void launch(QProcess& program) {
        program.setProcessEnvironment(
            test::ordaxProgramEnvironment(folder_, bus_.address(), machine_, helper_));
        program.setWorkingDirectory(QString::fromStdString(folder_.path().string()));
        program.setChildProcessModifier([] {
            test::restoreDefaultSignals();
            ::setpgid(0, 0);
        });
        program.start(test::ordaxProgram(), {QStringLiteral("--xpc-only-fans")});
        ASSERT_TRUE(program.waitForStarted(10'000));
    }

    fs::path application() const { return folder_ / "data" / AppBuildInfo::applicationFolderName; }
    fs::path profiles() const { return application() / "profiles"; }
    CaptureExportJournal journal() const {
        return CaptureExportJournal(application() / "PendingCaptureExports");
    }

    static inline std::unique_ptr<test::TemporaryDirectory> seeded_;
    static inline std::int64_t seededRunID_ = 0;

    test::SimulatedHardware machine_;
    test::TemporaryDirectory folder_;
    test::FanControlHelperProcess helper_;
    test::PrivateSessionBus bus_;
};

TEST_P(OrdaxStopWhilePackingTest, TheArchiveIsCompleteAfterTheStopOrAfterTheNextLaunch) {
    const int signal = GetParam();
    const std::int64_t runID = seedStoppedCapture();

    QProcess program;
    launch(program);
    std::optional<pid_t> zip;
    const bool packingOrEnded = waitUntil(
        [&] {
            const auto found =
                test::childrenRunning(static_cast<pid_t>(program.processId()), "zip");
            if (!found.empty()) {
                zip = found.front();
            }
            return zip.has_value() || program.state() != QProcess::Running;
        },
        300'000);
    ASSERT_TRUE(packingOrEnded && zip)
        << "the program never packed the export (still running: "
        << (program.state() == QProcess::Running)
        << ", export still owed: " << journal().find(runID).has_value()
        << ", in the profiles folder: " << testing::PrintToString(namesIn(profiles()))
        << "): " << program.readAllStandardError().toStdString();
    // Held while the signal goes out, so that it lands half-way through the archive however
    // quickly zip would otherwise finish.
    ::kill(*zip, SIGSTOP);
    ASSERT_EQ(::kill(-static_cast<pid_t>(program.processId()), signal), 0);
    ::kill(*zip, SIGCONT);
    ASSERT_TRUE(program.waitForFinished(120'000)) << "still running after the signal";
    // A zip that outlives the program finishes on its own.
    ASSERT_TRUE(waitUntil([&] { return ended(*zip); }, 120'000)) << "zip never ended";

    // The export folder, under its timestamp; hidden work folders may stand beside it.
    std::optional<fs::path> exported;
    for (const std::string& name : namesIn(profiles())) {
        if (!name.starts_with('.') && fs::is_directory(profiles() / name)) {
            exported = profiles() / name;
        }
    }
    ASSERT_TRUE(exported) << "no export folder";
    const fs::path folder = *exported;
    const fs::path archive = folder.string() + ".zip";
    const auto complete = [&] {
        return !journal().find(runID) && testedEntries(archive) == expectedEntries(folder);
    };
    if (!complete()) {
        // Cut short: the next launch finishes the export.
        QProcess again;
        launch(again);
        const bool finished = waitUntil(complete, 120'000);
        test::PrivateSessionBus::stop(again);
        ASSERT_TRUE(finished) << "the archive is still missing or incomplete after the next launch";
    }
    EXPECT_EQ(namesIn(profiles()),
              (std::vector<std::string>{folder.filename().string(), archive.filename().string()}))
        << "something was left beside the export";
}

// SIGKILL stands for a stop the program cannot see (the end of a session that kills every
// process in it): nothing of the program runs, and the next launch finishes the export.
INSTANTIATE_TEST_SUITE_P(InterruptHangUpOrKill, OrdaxStopWhilePackingTest,
                         ::testing::Values(SIGINT, SIGHUP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                                 case SIGINT:
                                     return std::string("Interrupt");
                                 case SIGHUP:
                                     return std::string("HangUp");
                                 default:
                                     return std::string("Kill");
                             }
                         });

}  // namespace
}  // namespace ordax
