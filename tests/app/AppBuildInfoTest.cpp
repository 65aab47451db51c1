/*
 * Checks what AppBuildInfo reports about a build and where it puts its data: duration text, folder
 * and database paths, the version label, the executable fingerprint, the fan backend names and the
 * one-time storage reset. The fixture gives each test a temporary folder holding a fake
 * executable, a settings file and a map of environment variables, and environment() turns these
 * into the input AppBuildInfo is built from. Tests change the fixture's fields first and call
 * environment() afterwards, because the executable path is copied at that moment. The reset tests
 * prepare database files and a settings marker, run the reset, then compare its result with the
 * files and the marker left behind.
 */
#include "app/AppBuildInfo.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <QSettings>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fan_control_client/HybridFanController.hpp"
#include "fan_control_client/LocalFanController.hpp"
#include "fan_control_client/SimulatedFanController.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "profiling/ProfilingService.hpp"
#include "shared/Clock.hpp"
#include "shared/EventRing.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

// 2023-11-14 22:13:20 UTC.
constexpr double kFixedUnixSeconds = 1'700'000'000.0;

// Replaces whatever the file held. The parent folder must already exist: a stream that cannot open
// its file writes nothing and reports nothing here. The default content keeps the file from being
// empty where its bytes do not matter.
void writeFile(const fs::path& path, const std::string& contents = "x") {
    std::ofstream(path) << contents;
}

// Sets access and modification time alike, with zero nanoseconds, so that whole-second
// expectations are exact. A failed ASSERT marks the test as failed but returns from this helper
// alone; the calling test carries on.
void setModificationTime(const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Local time is the process's; these tests pin it to UTC and give it back.
class UtcTimeZone {
  public:
    // The old value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned. tzset then makes the C library take up the new zone.
    UtcTimeZone() {
        if (const char* zone = std::getenv("TZ")) {
            previous_ = zone;
        }
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again rather than set to an empty text.
    ~UtcTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> previous_;
};

// The data folder is left for the tests or the code under test to create, so a test can tell
// whether a call made it.
class AppBuildInfoTest : public ::testing::Test {
  protected:
    // Describes version 1.4, build 343, unless told otherwise; passing a map replaces both
    // defaults, so a key left out of it is missing from the bundle. The paths are copied now, so a
    // later change of executable_ needs a new call.
    AppBuildEnvironment environment(std::map<std::string, std::string> bundleInfo = {
                                        {"CFBundleShortVersionString", "1.4"},
                                        {"CFBundleVersion", "343"}}) {
        AppBuildEnvironment result;
        result.bundleInfo = std::move(bundleInfo);
        result.executablePath = executable_;
        result.bundlePath = root_.path();
        result.applicationSupportDirectory = root_ / "data";
        result.currentDirectory = root_ / "work";
        // Looks the name up in variables_ at the time it is called, unlike the copied paths. It
        // holds a pointer to the fixture, so the environment must not be used after the test ends.
        // A variable set to an empty text is returned as such, distinct from one that is absent.
        result.environmentValue = [this](const std::string& name) -> std::optional<std::string> {
            const auto found = variables_.find(name);
            return found == variables_.end() ? std::nullopt
                                             : std::optional<std::string>(found->second);
        };
        return result;
    }

    // Names the folder without creating it; tests that put files there create it first.
    fs::path applicationFolder() const { return root_ / "data" / "Ordax"; }

    // Declared ahead of executable_ and settings_, whose initialisers build their paths from it;
    // members are initialised in declaration order.
    TemporaryDirectory root_;
    fs::path executable_ = root_ / "Ordax";
    std::map<std::string, std::string> variables_;
    // An ini file inside the temporary folder, so the reset marker is written there and not to the
    // settings of the user running the tests.
    QSettings settings_{QString::fromStdString((root_ / "settings.ini").string()),
                        QSettings::IniFormat};

    // The content is exactly 12 bytes long, which the fingerprint test expects as size=12. The
    // time is set after writing, since writing would move it to the present.
    void SetUp() override {
        fs::create_directories(root_ / "work");
        writeFile(executable_, "twelve bytes");
        setModificationTime(executable_, static_cast<std::time_t>(kFixedUnixSeconds));
    }
};

// Fractions are cut, not rounded: 59.9 gives 00:59 and 3599.999 stays at 59:59 instead of becoming
// 60:00. Minutes do not roll over into hours: 7503 is 125 * 60 + 3, hence 125:03. Negative, NaN
// and infinite input all give 00:00.
TEST_F(AppBuildInfoTest, DurationsAreWholeMinutesAndSecondsWithUnboundedMinutes) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "00:00"},
        {59.9, "00:59"},
        {-5, "00:00"},
        {60, "01:00"},
        {4503, "75:03"},
        {7503, "125:03"},
        {-0.5, "00:00"},
        {3599.999, "59:59"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00"},
        {std::numeric_limits<double>::infinity(), "00:00"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(AppBuildInfo::formatDuration(seconds), expected) << seconds;
    }
}

TEST_F(AppBuildInfoTest, TheExportFolderIsNamedByTheUtcTimeWhateverTheLocalZone) {
    const char* zone = std::getenv("TZ");
    // Copied before setenv can invalidate the pointer.
    const std::optional<std::string> previous =
        zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "Pacific/Auckland", 1);
    ::tzset();
    // In November Auckland is 13 hours ahead of UTC, so a name made from local time would read
    // 20231115-111320 and fail the check. The extra 0.75 s shows that the fraction is dropped.
    ManualClock clock(dateFromUnixSeconds(kFixedUnixSeconds + 0.75));
    const std::string name = AppBuildInfo::profileTimestampFolderName(clock.now());
    // The zone is put back before the result is checked, so later tests in this process see the
    // original one.
    previous ? ::setenv("TZ", previous->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(name, "20231114-221320");
}

TEST_F(AppBuildInfoTest, TheProfilesBaseFollowsTheEnvironmentThenDocsThenTheApplicationFolder) {
    struct Case {
        const char* name;
        // Without a value the variable stays unset; an empty text sets it to nothing. Both must
        // lead to the same fallback.
        std::optional<std::string> repositoryRoot;
        bool docsPresent;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"variable set", "/srv/ordax", false, "/srv/ordax/Docs/profiles"},
        {"variable set beats Docs", "/srv/ordax", true, "/srv/ordax/Docs/profiles"},
        {"empty variable is ignored, Docs present", "", true, root_ / "work" / "Docs" / "profiles"},
        {"empty variable is ignored, no Docs", "", false, applicationFolder() / "profiles"},
        {"no variable, Docs present", std::nullopt, true, root_ / "work" / "Docs" / "profiles"},
        {"no variable, no Docs", std::nullopt, false, applicationFolder() / "profiles"},
    };
    for (const auto& c : cases) {
        variables_.clear();
        if (c.repositoryRoot) {
            variables_["ORDAX_REPO_ROOT"] = *c.repositoryRoot;
        }
        // All cases share one work folder, so the item left by the case before has to go first.
        fs::remove_all(root_ / "work" / "Docs");
        if (c.docsPresent) {
            // Any item named Docs counts, a plain file too.
            writeFile(root_ / "work" / "Docs");
        }
        const AppBuildInfo info(environment());
        EXPECT_EQ(info.defaultProfilesBaseDirectory(), c.expected) << c.name;
        // Where Docs is a plain file, a path beneath it cannot exist, and fs::exists reports that
        // as false rather than as an error.
        EXPECT_FALSE(fs::exists(c.expected)) << c.name << ": nothing is created";
    }
}

// SetUp does not make the data folder, so finding it here shows that AppBuildInfo did. The
// database file itself is left for whoever opens it.
TEST_F(AppBuildInfoTest, TheDatabaseLivesInTheApplicationFolderWhichIsCreated) {
    const AppBuildInfo info(environment());
    EXPECT_EQ(info.defaultDatabasePath(), applicationFolder() / "ordax.sqlite");
    EXPECT_TRUE(fs::is_directory(applicationFolder()));
    EXPECT_FALSE(fs::exists(applicationFolder() / "ordax.sqlite"));
}

// The reset needs both a build value of 343, after trimming blanks, and a marker that is not
// already 343. An older marker such as 342 therefore does not prevent it, while build 344 leaves
// files and marker alone whatever the marker says.
TEST_F(AppBuildInfoTest, TheResetRunsOnceForBuild343AndOnlyThen) {
    struct Case {
        const char* name;
        std::optional<std::string> build;
        // The marker stored before the call; without a value none is stored.
        std::optional<QString> marker;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"no build value", std::nullopt, std::nullopt, false},
        {"build 344", "344", std::nullopt, false},
        {"build 344 with a foreign marker", "344", QStringLiteral("342"), false},
        {"build 343 padded", " 343\n", std::nullopt, true},
        {"build 343, fresh", "343", std::nullopt, true},
        {"build 343, older marker", "343", QStringLiteral("342"), true},
        {"build 343, marker set", "343", QStringLiteral("343"), false},
    };
    for (const auto& c : cases) {
        // Files and settings would otherwise carry over from one case to the next, and a marker
        // written by an applied reset would suppress the following one.
        fs::remove_all(root_ / "data");
        fs::create_directories(applicationFolder());
        // An empty file holds no runs, so nothing in it can postpone the reset and the outcome
        // depends on build and marker alone.
        writeFile(applicationFolder() / "ordax.sqlite", "");
        settings_.clear();
        if (c.marker) {
            settings_.setValue(AppBuildInfo::resetMarkerKey, *c.marker);
        }
        std::map<std::string, std::string> bundle = {{"CFBundleShortVersionString", "1.4"}};
        if (c.build) {
            bundle["CFBundleVersion"] = *c.build;
        }
        const AppBuildInfo info(environment(bundle));

        const auto result = info.applyOneTimeStorageResetIfNeeded(settings_);

        EXPECT_EQ(result.applied, c.applied) << c.name;
        // This is the build the reset belongs to, not the running one: it is 343 even for build
        // 344 or when the bundle has no build value.
        EXPECT_EQ(result.build, "343") << c.name;
        EXPECT_EQ(fs::exists(applicationFolder() / "ordax.sqlite"), !c.applied) << c.name;
        if (c.applied) {
            EXPECT_EQ(settings_.value(AppBuildInfo::resetMarkerKey).toString(), "343") << c.name;
        } else {
            EXPECT_TRUE(result.removedFiles.empty()) << c.name;
            EXPECT_FALSE(result.startupMessage().has_value()) << c.name;
            // A reset that did not apply must not create a marker either, or a later launch that
            // should reset would be skipped.
            EXPECT_EQ(settings_.value(AppBuildInfo::resetMarkerKey).isValid(), c.marker.has_value())
                << c.name;
            if (c.marker) {
                EXPECT_EQ(settings_.value(AppBuildInfo::resetMarkerKey).toString(), *c.marker)
                    << c.name << ": another build never writes the marker";
            }
        }
    }
}

// Having nothing to delete still counts as an applied reset and sets the marker. The database
// written afterwards stands for new captures: the second call must leave it in place because the
// marker is now there.
TEST_F(AppBuildInfoTest, AFreshResetWithNoFilesSaysSoAndTheNextLaunchDoesNothing) {
    const AppBuildInfo info(environment());
    const auto first = info.applyOneTimeStorageResetIfNeeded(settings_);
    EXPECT_TRUE(first.applied);
    EXPECT_EQ(first.startupMessage(),
              "Applied one-time storage reset for build 343; no existing capture DB files were "
              "present.");
    EXPECT_TRUE(fs::is_directory(applicationFolder()));

    writeFile(applicationFolder() / "ordax.sqlite", "");
    const auto second = info.applyOneTimeStorageResetIfNeeded(settings_);
    EXPECT_FALSE(second.applied);
    EXPECT_EQ(second.startupMessage(), std::nullopt);
    EXPECT_TRUE(fs::exists(applicationFolder() / "ordax.sqlite"));
}

TEST_F(AppBuildInfoTest, TheResetRemovesEveryOldDatabaseFileInCandidateOrderAndNothingElse) {
    fs::create_directories(applicationFolder());
    // Written in another order than the candidates', to show the result follows the list.
    for (const char* name : {"velquist.db", "ordax.sqlite-wal", "ordax.sqlite", "profiling.sqlite",
                             "keep.sqlite", "ordax.sqlite-journal"}) {
        writeFile(applicationFolder() / name, "");
    }
    const AppBuildInfo info(environment());
    const auto result = info.applyOneTimeStorageResetIfNeeded(settings_);

    // ElementsAre compares order as well as content.
    EXPECT_THAT(result.removedFiles, ::testing::ElementsAre("ordax.sqlite", "ordax.sqlite-wal",
                                                            "profiling.sqlite", "velquist.db"));
    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(result.startupMessage(),
              "Applied one-time storage reset for build 343: removed ordax.sqlite, "
              "ordax.sqlite-wal, profiling.sqlite, velquist.db.");
    // These two were planted to show that removal goes by exact names: neither the .sqlite ending
    // nor the ordax.sqlite prefix is enough to make a file a candidate.
    EXPECT_TRUE(fs::exists(applicationFolder() / "keep.sqlite"));
    EXPECT_TRUE(fs::exists(applicationFolder() / "ordax.sqlite-journal"));
    EXPECT_EQ(AppBuildInfo::resetCandidateFileNames().size(), 10u);
}

// Removal is made to fail with a folder that is not empty where a file is
// expected: permissions would not stop a test running as root.
TEST_F(AppBuildInfoTest, AFailedRemovalMakesThePartialMessageAndLeavesTheMarkerUnwritten) {
    // The file inside is what makes removal fail, with the "Directory not empty" text expected
    // below.
    fs::create_directories(applicationFolder() / "ordax.db");
    writeFile(applicationFolder() / "ordax.db" / "inside");
    writeFile(applicationFolder() / "ordax.sqlite", "");
    writeFile(applicationFolder() / "telemetry.sqlite");
    const AppBuildInfo info(environment());

    const auto result = info.applyOneTimeStorageResetIfNeeded(settings_);

    // applied is true for a partial reset too; failures tells it apart from a complete one. The
    // obstacle does not keep the other two files from being removed.
    EXPECT_TRUE(result.applied);
    EXPECT_THAT(result.removedFiles, ::testing::ElementsAre("ordax.sqlite", "telemetry.sqlite"));
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0], "ordax.db: Directory not empty");
    EXPECT_EQ(result.startupMessage(),
              "One-time storage reset for build 343 was partial. Removed: ordax.sqlite, "
              "telemetry.sqlite. Failed: ordax.db: Directory not empty.");
    // The missing marker is what lets the next call try again.
    EXPECT_FALSE(settings_.value(AppBuildInfo::resetMarkerKey).isValid());
    EXPECT_TRUE(fs::exists(applicationFolder() / "ordax.db" / "inside"));

    // The next launch tries again and completes once the obstacle is gone.
    fs::remove_all(applicationFolder() / "ordax.db");
    // No candidate is left by now: the first call removed two and the line above the third. The
    // retry still applies and, without failures, writes the marker.
    const auto retry = info.applyOneTimeStorageResetIfNeeded(settings_);
    EXPECT_TRUE(retry.applied);
    EXPECT_TRUE(retry.failures.empty());
    EXPECT_EQ(settings_.value(AppBuildInfo::resetMarkerKey).toString(), "343");
}

// Settings removed, reset by the user or written by an earlier build cost the
// user every capture: the reset deleted the database whatever it held. It now
// waits until every run in it is exported.
TEST_F(AppBuildInfoTest, TheResetKeepsADatabaseThatHoldsARunNotYetExported) {
    struct Case {
        const char* name;
        // Fills the capture database; empty: none is made by the profiling service.
        std::function<void(ProfilingService&)> fill;
        // Written as the file's raw content when fill is empty, and must then have a value, since
        // the loop dereferences it.
        std::optional<std::string> contents;
        bool kept;
        // Compared for kept databases only; the cases that reset leave it empty.
        std::optional<std::string> message;
    };
    // Records one run in the state asked for. A run that is not ended looks like a capture cut off
    // while recording.
    const auto run = [](ProfilingService& service, bool ended, bool exported) {
        const std::int64_t id =
            service.startRun(ProfilingScenario::realWorkflowCapture, ControlMode::quiet,
                             "background-capture", "ordax", "");
        if (ended) {
            service.endRun(id);
        }
        if (exported) {
            service.markRunExported(id);
        }
    };
    const std::vector<Case> cases = {
        {"an ended run not yet exported beside an exported one",
         [&](ProfilingService& service) {
             // One exported and one unexported run give a count of 1, so the message counts just
             // the runs still waiting for export, in the singular.
             run(service, true, true);
             run(service, true, false);
         },
         std::nullopt, true,
         "One-time storage reset for build 343 postponed: the capture database holds 1 run not "
         "yet exported; it is exported first and the reset runs at a later launch."},
        {"a capture left running",
         [&](ProfilingService& service) {
             // The ended run and the one still running both lack an export, so they count as 2 and
             // the message turns to the plural.
             run(service, true, false);
             run(service, false, false);
         },
         std::nullopt, true,
         "One-time storage reset for build 343 postponed: the capture database holds 2 runs not "
         "yet exported; they are exported first and the reset runs at a later launch."},
        {"only exported runs",
         [&](ProfilingService& service) {
             run(service, true, true);
             run(service, true, true);
         },
         std::nullopt, false, std::nullopt},
        {"another program's empty database", {}, "", false, std::nullopt},
        {"a file that does not read as a database",
         {},
         "not a database, but perhaps mendable",
         true,
         "One-time storage reset for build 343 postponed: the capture database could not be read "
         "(Database prepare failed: file is not a database); it is kept."},
    };
    for (const Case& c : cases) {
        fs::remove_all(root_ / "data");
        fs::create_directories(applicationFolder());
        settings_.clear();
        const fs::path database = applicationFolder() / AppBuildInfo::databaseFileName;
        // The service exists only within this block, so it is destroyed before the reset examines
        // the database.
        if (c.fill) {
            auto clock = std::make_shared<SystemClock>();
            ProfilingService service(std::make_shared<EventRing>(160, 300, clock), database, clock);
            c.fill(service);
        } else {
            writeFile(database, *c.contents);
        }

        const auto result = AppBuildInfo(environment()).applyOneTimeStorageResetIfNeeded(settings_);

        EXPECT_EQ(fs::exists(database), c.kept) << c.name;
        // Marker and database go opposite ways: a postponed reset must leave no marker, or the
        // database would stay for good once its runs are exported.
        EXPECT_EQ(settings_.value(AppBuildInfo::resetMarkerKey).isValid(), !c.kept)
            << c.name << ": a later launch resets once the runs are exported";
        if (c.kept) {
            EXPECT_FALSE(result.applied) << c.name;
            EXPECT_TRUE(result.removedFiles.empty()) << c.name;
            EXPECT_EQ(result.startupMessage(), c.message) << c.name;
            if (c.contents) {
                std::ifstream in(database);
                // Reads the raw characters, blanks included, to show that an unreadable file is
                // kept byte for byte and not repaired or replaced.
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.contents)
                    << c.name;
            }
        } else {
            EXPECT_TRUE(result.applied) << c.name;
            EXPECT_EQ(result.removedFiles.front(), "ordax.sqlite") << c.name;
        }
    }
}

TEST_F(AppBuildInfoTest, TheLabelNamesVersionBuildAndTheProgramFilesLocalModificationTime) {
    // The label shows local time, so the zone must stay pinned until the last label is made; the
    // object holds it for the whole test.
    const UtcTimeZone utc;
    EXPECT_EQ(AppBuildInfo(environment()).initialBuildVersionLabel(),
              "Build 1.4 (343) \u2022 11/14 22:13:20");
    // A missing key and a value of blanks alone both read as unknown, each without affecting the
    // other part of the label.
    EXPECT_EQ(AppBuildInfo(environment({{"CFBundleShortVersionString", "1.4"}}))
                  .initialBuildVersionLabel(),
              "Build 1.4 (unknown) \u2022 11/14 22:13:20");
    EXPECT_EQ(AppBuildInfo(
                  environment({{"CFBundleShortVersionString", "  "}, {"CFBundleVersion", "343"}}))
                  .initialBuildVersionLabel(),
              "Build unknown (343) \u2022 11/14 22:13:20");

    // The environment() call below picks up the new path. No such file exists, so just the time
    // part becomes unknown.
    executable_ = root_ / "missing";
    EXPECT_EQ(AppBuildInfo(environment()).initialBuildVersionLabel(),
              "Build 1.4 (343) \u2022 unknown");
}

TEST_F(AppBuildInfoTest, TheFingerprintIsSizeAndWholeSecondsOrSaysWhyNot) {
    EXPECT_EQ(AppBuildInfo(environment()).executableFingerprint(), "size=12,mtime=1700000000");

    // A path that leads to no readable file gives "unreadable", while having no path at all gives
    // "unknown", as checked next.
    executable_ = root_ / "missing";
    EXPECT_EQ(AppBuildInfo(environment()).executableFingerprint(), "unreadable");

    auto noExecutable = environment();
    noExecutable.executablePath.reset();
    EXPECT_EQ(AppBuildInfo(noExecutable).executableFingerprint(), "unknown");
    EXPECT_EQ(AppBuildInfo(noExecutable).executableBuildStamp(), "unknown");
}

TEST_F(AppBuildInfoTest, TheRunningProgramKnowsItsOwnBuild) {
    // Uses the real process instead of the fixture, so the test program itself has to carry the
    // version and build values expected here.
    const AppBuildInfo info(AppBuildEnvironment::forThisProcess());
    EXPECT_EQ(info.bundleValue("CFBundleShortVersionString"), "1.4");
    EXPECT_EQ(info.bundleValue("CFBundleVersion"), "343");
    // The version now comes from the project; the one-time reset still belongs to this build.
    EXPECT_EQ(info.bundleValue("CFBundleVersion"), std::string(AppBuildInfo::resetBuild));
    EXPECT_EQ(info.bundleValue("CFBundleName"), std::nullopt);
    // Size and time change with each build of the test program, so only the shape of the text is
    // checked.
    EXPECT_THAT(info.executableFingerprint(), ::testing::MatchesRegex("size=[0-9]+,mtime=[0-9]+"));
    EXPECT_THAT(info.applicationDirectory().string(), ::testing::EndsWith("/Ordax"));
}

// Answers within the call itself, before it returns. The test depends on the version text alone;
// the other replies merely report success or an empty fan list.
class AnswersVersion final : public FanControlXPCProtocol {
  public:
    void ping(BoolReply reply) override { reply(true); }
    void version(TextReply reply) override { reply("0.3.0"); }
    void readFans(FansReply reply) override { reply({}, std::nullopt); }
    void setFanMode(std::int64_t, bool, WriteReply reply) override { reply(true, std::nullopt); }
    void setFanTargetRPM(std::int64_t, double, WriteReply reply) override {
        reply(true, std::nullopt);
    }
    void resetFanControl(WriteReply reply) override { reply(true, std::nullopt); }
};

// Derives directly from FanController, so it matches none of the known kinds and exercises the
// fallbacks: its own class name as the label and n/a as the helper version.
class SomeOtherController final : public FanController {
  public:
    std::vector<FanLimits> readFans() override { return {}; }
    void setManualMode(std::int64_t, bool) override {}
    void setTargetRPM(std::int64_t, double) override {}
    void resetAuto() override {}
};

TEST_F(AppBuildInfoTest, EachKindOfFanControllerHasItsBackendLabelAndHelperVersion) {
    // An empty folder used as the service directory, so that a helper which happens to run on this
    // machine is not found there.
    TemporaryDirectory noHelper;
    XPCFanController::Options unreachable;
    unreachable.directory = platform::xpc::ServiceDirectory::at(noHelper.path());
    auto helper = std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                     std::make_shared<AnswersVersion>());
    auto absentHelper = std::make_shared<XPCFanController>(
        std::string(kFanControlHelperServiceName), nullptr, unreachable);
    auto local = std::make_shared<LocalFanController>(
        std::make_shared<SMCFanService>(std::make_shared<SMCBridge>()));
    // Both hybrids share the same local controller and differ in their helper, which is where a
    // hybrid's version must come from.
    HybridFanController hybrid(helper, local, false);
    HybridFanController hybridWithoutHelper(absentHelper, local, true);
    SimulatedFanController simulated;
    SomeOtherController other;

    EXPECT_EQ(AppBuildInfo::fanBackendLabel(*helper), "xpc");
    EXPECT_EQ(AppBuildInfo::fanBackendLabel(hybrid), "hybrid");
    EXPECT_EQ(AppBuildInfo::fanBackendLabel(*local), "local");
    EXPECT_EQ(AppBuildInfo::fanBackendLabel(simulated), "simulated");
    // The class name appears without its namespaces.
    EXPECT_EQ(AppBuildInfo::fanBackendLabel(other), "SomeOtherController");

    EXPECT_EQ(AppBuildInfo::resolveHelperVersion(*helper), "0.3.0");
    EXPECT_EQ(AppBuildInfo::resolveHelperVersion(hybrid), "0.3.0");
    // "unavailable" means the controller relies on a helper that gave no answer; "n/a" means this
    // kind of controller has no helper to ask.
    EXPECT_EQ(AppBuildInfo::resolveHelperVersion(*absentHelper), "unavailable");
    EXPECT_EQ(AppBuildInfo::resolveHelperVersion(hybridWithoutHelper), "unavailable");
    EXPECT_EQ(AppBuildInfo::resolveHelperVersion(*local), "n/a");
    EXPECT_EQ(AppBuildInfo::resolveHelperVersion(simulated), "n/a");
    EXPECT_EQ(AppBuildInfo::resolveHelperVersion(other), "n/a");
}

}  // namespace
}  // namespace ordax
