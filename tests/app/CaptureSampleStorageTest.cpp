#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QLabel>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureFakes.hpp"
#include "Screenshot.hpp"
#include "app/CaptureCardBinding.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "app/dashboard/CaptureCard.hpp"
#include "store/SQLiteStore.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

constexpr const char* kDiskFull = "Capture samples are not being stored: database or disk is full";

// A capture database on a small filesystem of its own, which the test fills
// and frees, watched by a coordinator whose card is on screen.
class CaptureSampleStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(disk());
        if (::mount("tmpfs", disk().c_str(), "tmpfs", 0, "size=2m") != 0) {
            GTEST_SKIP() << "cannot mount a small filesystem here";
        }
        mounted_ = true;
        store = std::make_shared<SQLiteStore>(disk() / "capture.sqlite", clock);
        ASSERT_TRUE(store->isOpen());

        CaptureCoordinator::Setup setup = test::fakeCaptureSetup(
            std::make_shared<test::FakeCaptureLoop>(log),
            std::make_shared<test::FakeCaptureService>(log), clock, ring, folder.path());
        setup.liveStore = store;
        capture = std::make_unique<CaptureCoordinator>(std::move(setup));
        card = std::make_unique<CaptureCard>();
        bindCaptureCard(*card, *capture);
        // As wide as the card stands in the narrowest dashboard window, so the screenshot shows
        // the status the way a user sees it.
        card->resize(675, card->sizeHint().height());
        card->show();
    }

    void TearDown() override {
        card.reset();
        capture.reset();
        store.reset();
        if (mounted_) {
            ::umount2(disk().c_str(), MNT_DETACH);
        }
    }

    std::filesystem::path disk() const { return folder / "disk"; }

    // Takes every byte the filesystem has left.
    void fillDisk() {
        std::ofstream filler(disk() / "filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) &&
               filler.flush()) {
        }
    }
    void freeDisk() { std::filesystem::remove(disk() / "filler"); }

    void writeSample() {
        TelemetrySample sample;
        sample.timestamp = clock->now();
        sample.cpuTempC = 60;
        sample.fanActualRPM = {1200, 1300};
        store->writeSample(sample, ControlMode::quiet);
    }

    // Writes samples as the loop does until `done` holds, letting the main
    // thread take what each write handed it; the milliseconds from the last
    // write to `done`, or -1 when it never held.
    double writeSamplesUntil(const std::function<bool()>& done) {
        for (int written = 0; written < 2000; ++written) {
            const auto before = std::chrono::steady_clock::now();
            writeSample();
            if (test::waitUntil(done, 20)) {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 before)
                    .count();
            }
        }
        return -1;
    }

    bool warningShown() const {
        return card->sampleStorageWarningLabel()->isVisible() &&
               card->sampleStorageWarningLabel()->text() == kDiskFull;
    }

    long warningEvents() const {
        const auto events = ring->snapshot();
        return std::count_if(events.begin(), events.end(), [](const RuntimeEvent& event) {
            return event.message == kDiskFull && event.level == EventLevel::warning;
        });
    }

    test::TemporaryDirectory folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<EventRing> ring = std::make_shared<EventRing>(160, 300, clock);
    test::CallLog log;
    std::shared_ptr<SQLiteStore> store;
    std::unique_ptr<CaptureCoordinator> capture;
    std::unique_ptr<CaptureCard> card;
    bool mounted_ = false;
};

// A full disk used to keep a handful of a capture's rows while the card said
// it was running; the user learnt of it only when the export failed.
TEST_F(CaptureSampleStorageTest, AFullDiskIsShownWhileTheCaptureRunsOncePerStreak) {
    capture->startBetaCapture();
    ASSERT_TRUE(test::settle(*capture));
    ASSERT_TRUE(capture->profilingIsRunning());
    for (int i = 0; i < 3; ++i) {
        writeSample();
    }
    ASSERT_TRUE(test::settle(*capture));
    EXPECT_FALSE(card->sampleStorageWarningLabel()->isVisible());
    EXPECT_EQ(warningEvents(), 0);

    fillDisk();
    const double shownAfterMs =
        writeSamplesUntil([this] { return warningShown() && warningEvents() == 1; });
    ASSERT_GE(shownAfterMs, 0) << "the full disk was never shown";
    std::cout << "[ figure ] warning shown " << shownAfterMs << " ms after the failed write\n";
    EXPECT_EQ(capture->sampleStorageWarning(), std::optional<std::string>(kDiskFull));
    EXPECT_TRUE(capture->profilingIsRunning());
    test::saveScreenshot(*card, "capture-card-disk-full");

    // The same streak goes on: no second event.
    for (int i = 0; i < 5; ++i) {
        writeSample();
    }
    ASSERT_TRUE(test::settle(*capture));
    EXPECT_EQ(warningEvents(), 1);
    EXPECT_TRUE(warningShown());

    // A stored row ends the streak; the next failure is a new one.
    freeDisk();
    ASSERT_GE(writeSamplesUntil([this] { return !card->sampleStorageWarningLabel()->isVisible(); }),
              0);
    EXPECT_EQ(capture->sampleStorageWarning(), std::nullopt);
    fillDisk();
    ASSERT_GE(writeSamplesUntil([this] { return warningShown() && warningEvents() == 2; }), 0);

    // The card speaks of the running capture only.
    freeDisk();
    capture->beginCaptureStop(true);
    ASSERT_TRUE(test::settle(*capture));
    EXPECT_FALSE(capture->profilingIsRunning());
    EXPECT_FALSE(card->sampleStorageWarningLabel()->isVisible());
    EXPECT_EQ(warningEvents(), 2);
}

}  // namespace
}  // namespace ordax
