/*
 * Feeds samples and events at chosen times into registers that keep one bucket per second of a
 * sliding window, and checks the summary drawn from them. Recording and summarising both move the
 * window forward and clear the seconds that fall out, so the order of calls is part of each test.
 * Samples and warnings are counted in buckets with running totals beside them, while interventions
 * are merged into episodes that live as long as their end is in the window. Event IDs are
 * remembered up to a cap so that a repeated event counts once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "policy/RuntimeBenefitRegisters.hpp"

namespace ordax {
namespace {

// Divisible by 10 and by 100, so with the short windows below an offset maps directly to its
// bucket: offset 13 lands in bucket 3 of a 10 s window.
constexpr double base = 1'700'000'000.0;  // a whole second since 1970

Date at(double seconds) {
    return dateFromUnixSeconds(base + seconds);
}

// Writes the number into the last four bytes, highest byte first, and leaves the rest zero.
// Different numbers give different IDs, which matters because the registers count an ID only once.
Uuid idNumber(std::uint32_t n) {
    Uuid::Bytes bytes{};
    bytes[12] = static_cast<std::uint8_t>(n >> 24);
    bytes[13] = static_cast<std::uint8_t>(n >> 16);
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

// Level and type are the same for every event, so whatever the registers tell apart in these tests
// comes from the message, the time or the ID.
RuntimeEvent event(std::uint32_t n, double seconds, std::string message) {
    return RuntimeEvent{idNumber(n), at(seconds), std::move(message), EventLevel::info,
                        RuntimeEventType::generic};
}

RuntimeEvent intervention(std::uint32_t n, double seconds) {
    return event(n, seconds, "Burst pre-cooling activated");
}

// The arguments are the window in seconds, the gap that separates two intervention episodes, and
// the label shown in the summary.
RuntimeBenefitRegisters dayRegisters() {
    return {86400, 45, "24 Hours"};
}

// The totals the summary reads must always be the sums over the buckets.
void expectTotalsMatchBuckets(const RuntimeBenefitRegisters& registers) {
    // The totals are kept alongside the buckets rather than summed on demand, so a bucket cleared
    // without subtracting its counts would show up here.
    std::int64_t samples = 0, ordax = 0, warnings = 0;
    for (const auto& bucket : registers.secondBuckets()) {
        samples += bucket.sampleCount;
        ordax += bucket.ordaxSampleCount;
        warnings += bucket.boundaryWarningCount;
    }
    EXPECT_EQ(registers.totalSampleCount(), samples);
    EXPECT_EQ(registers.totalOrdaxSampleCount(), ordax);
    EXPECT_EQ(registers.totalBoundaryWarningCount(), warnings);
}

TEST(RuntimeBenefitRegisters, SamplesAndActiveRatio) {
    auto registers = dayRegisters();
    // With no samples the ratio is 0, not the result of dividing by zero.
    EXPECT_EQ(registers.summary(at(0)), (RuntimeBenefitSummary{"24 Hours", 0, 0, 0, 0}));

    // 10.1 and 10.9 both belong to second 10, so one bucket receives two samples.
    registers.recordSample(at(10.1), ControlAuthorityState::system);
    registers.recordSample(at(10.9), ControlAuthorityState::system);
    EXPECT_EQ(registers.summary(at(10.9)).ordaxActiveRatio, 0);
    // A second's bucket is its epoch second modulo the window length. 1,700,000,010 modulo 86,400
    // is 80,010.
    EXPECT_EQ(
        registers
            .secondBuckets()[static_cast<std::size_t>(static_cast<std::int64_t>(base + 10) % 86400)]
            .sampleCount,
        2);

    registers.recordSample(at(11), ControlAuthorityState::ordax);
    registers.recordSample(at(12), ControlAuthorityState::ordax);
    const auto summary = registers.summary(at(12));
    EXPECT_EQ(summary.sampleCount, 4);
    // Two of the four samples carry the ordax state, which gives 2 / 4.
    EXPECT_EQ(summary.ordaxActiveRatio, 0.5);
    expectTotalsMatchBuckets(registers);
}

TEST(RuntimeBenefitRegisters, BucketsLeaveTheWindowOneSecondAtATime) {
    RuntimeBenefitRegisters registers(10, 45, "10 s");
    for (int second = 0; second < 10; ++second) {
        registers.recordSample(at(second), ControlAuthorityState::ordax);
    }
    EXPECT_EQ(registers.summary(at(9)).sampleCount, 10);
    // At second 12 the window covers 3 to 12. Seconds 0 to 2 have left and 10 to 12 are empty,
    // which leaves the seven samples of 3 to 9.
    EXPECT_EQ(registers.summary(at(12)).sampleCount, 7);
    registers.recordSample(at(13), ControlAuthorityState::system);
    // The window now covers 4 to 13: six older samples and the new one. The system sample counts
    // in the divisor only, hence 6 / 7.
    EXPECT_EQ(registers.summary(at(13)).sampleCount, 7);
    EXPECT_DOUBLE_EQ(registers.summary(at(13)).ordaxActiveRatio, 6.0 / 7.0);
    expectTotalsMatchBuckets(registers);
    // A pause of a whole window or more empties everything at once.
    EXPECT_EQ(registers.summary(at(23)).sampleCount, 0);
    expectTotalsMatchBuckets(registers);
}

TEST(RuntimeBenefitRegisters, SampleOlderThanTheWindowIsDropped) {
    RuntimeBenefitRegisters registers(10, 45, "10 s");
    registers.recordSample(at(20), ControlAuthorityState::ordax);
    // Second 10 shares its bucket with second 20; filing it would wipe second 20.
    registers.recordSample(at(10), ControlAuthorityState::system);
    // Second 15 is late but still inside 11 to 20, so it is filed in its own bucket. With second
    // 20 that makes two samples, one of them ordax.
    registers.recordSample(at(15), ControlAuthorityState::system);
    const auto summary = registers.summary(at(20));
    EXPECT_EQ(summary.sampleCount, 2);
    EXPECT_EQ(summary.ordaxActiveRatio, 0.5);
    expectTotalsMatchBuckets(registers);
}

TEST(RuntimeBenefitRegisters, WindowBelowOneSecondCountsTheCurrentSecond) {
    // A window under one second is raised to 1, since at least one bucket is needed, and a
    // negative gap becomes 0.
    RuntimeBenefitRegisters registers(0.5, -3, "now");
    EXPECT_EQ(registers.windowSeconds(), 1);
    EXPECT_EQ(registers.interventionEpisodeGapSeconds(), 0);
    registers.recordSample(at(5), ControlAuthorityState::ordax);
    registers.recordSample(at(5.5), ControlAuthorityState::ordax);
    EXPECT_EQ(registers.summary(at(5.9)).sampleCount, 2);
    // With a single bucket, the first sample of a new second replaces everything counted for the
    // previous one.
    registers.recordSample(at(6), ControlAuthorityState::system);
    EXPECT_EQ(registers.summary(at(6)), (RuntimeBenefitSummary{"now", 1, 0, 0, 0}));
}

struct EpisodeCase {
    const char* name;
    std::vector<double> interventionSeconds;
    std::int64_t expectedEpisodes;
};

TEST(RuntimeBenefitRegisters, InterventionsMergeIntoEpisodesWithinTheGap) {
    // With a gap of 45 s, 100 to 144 is 44 s and extends the episode, while 144 to 189 is exactly
    // 45 s and opens another. The distance is measured from the episode's end, so the chain of 40
    // s steps stays one episode although it spans 160 s.
    const EpisodeCase cases[] = {
        {"44 s extends, 45 s opens", {100, 144, 189}, 2},
        {"earlier than the last end is ignored", {100, 144, 120, 189}, 2},
        {"a chain of short gaps is one episode", {100, 140, 180, 220, 260}, 1},
        {"the same second twice", {100, 100}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registers = dayRegisters();
        std::vector<RuntimeEvent> events;
        std::uint32_t n = 0;
        for (const double second : c.interventionSeconds) {
            events.push_back(intervention(++n, second));
        }
        registers.recordEvents(events, at(300));
        EXPECT_EQ(registers.summary(at(300)).interventionCount, c.expectedEpisodes);
    }
    auto registers = dayRegisters();
    // Checks the end directly, because the count above would be 2 even if the late event at 120
    // had pulled the end back from 144.
    registers.recordEvents({intervention(1, 100), intervention(2, 144), intervention(3, 120)},
                           at(300));
    ASSERT_EQ(registers.interventionEpisodes().size(), 1u);
    EXPECT_EQ(registers.interventionEpisodes()[0].endSecondEpoch,
              static_cast<std::int64_t>(base) + 144);
}

struct MessageCase {
    const char* message;
    std::int64_t interventions;
    std::int64_t warnings;
};

TEST(RuntimeBenefitRegisters, MessagesMatchByExactPrefix) {
    // Text after a prefix is allowed, as in the row with the CPU load. A message that stops short
    // of the prefix does not match, such as the takeover row without its colon, and upper and
    // lower case are distinct.
    const MessageCase cases[] = {
        {"Mode changed to Quiet Hybrid", 1, 0},
        {"Mode changed to Quiet", 0, 0},
        {"Mode changed to Performance", 0, 0},
        {"Burst pre-cooling activated (cpu 91%)", 1, 0},
        {"burst pre-cooling activated", 0, 0},
        {"Hybrid takeover near boundary: 3.1 C headroom", 1, 0},
        {"Hybrid takeover near boundary", 0, 0},
        {"Repeated boundary pressure while in Quiet", 0, 1},
        {"Repeated boundary pressure while in", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto registers = dayRegisters();
        registers.recordEvents({event(1, 50, c.message)}, at(60));
        const auto summary = registers.summary(at(60));
        EXPECT_EQ(summary.interventionCount, c.interventions);
        EXPECT_EQ(summary.boundaryWarningCount, c.warnings);
    }
}

TEST(RuntimeBenefitRegisters, EachEventCountsOnceAndOnlyInsideTheWindow) {
    RuntimeBenefitRegisters registers(100, 45, "100 s");
    const auto warning = event(1, 500, "Repeated boundary pressure while in Quiet");
    registers.recordEvents({warning}, at(510));
    // The same event delivered again, as when a caller passes its whole recent list each time; its
    // ID keeps the count at 1.
    registers.recordEvents({warning}, at(520));
    EXPECT_EQ(registers.summary(at(520)).boundaryWarningCount, 1);
    expectTotalsMatchBuckets(registers);

    // Too old now, and in the future now: both are remembered, never counted,
    // even once the window has moved over the future one.
    const auto old = event(2, 400, "Repeated boundary pressure while in Quiet");
    const auto future = intervention(3, 530);
    // At 520 the window covers 421 to 520, so 400 lies before it and 530 after it.
    registers.recordEvents({old, future}, at(520));
    EXPECT_TRUE(registers.hasProcessed(old.id));
    EXPECT_TRUE(registers.hasProcessed(future.id));
    // 530 is now inside 441 to 540. It still does not count, because its ID was remembered when it
    // was first refused.
    registers.recordEvents({old, future}, at(540));
    const auto summary = registers.summary(at(540));
    EXPECT_EQ(summary.boundaryWarningCount, 1);
    EXPECT_EQ(summary.interventionCount, 0);

    // The warning leaves with its second.
    EXPECT_EQ(registers.summary(at(599)).boundaryWarningCount, 1);
    // At 599 the window starts at 500 and still holds the warning; at 600 it starts at 501.
    EXPECT_EQ(registers.summary(at(600)).boundaryWarningCount, 0);
    expectTotalsMatchBuckets(registers);
}

TEST(RuntimeBenefitRegisters, EpisodesCountWhileTheirEndIsInsideTheWindow) {
    RuntimeBenefitRegisters registers(100, 45, "100 s");
    // Both steps are 40 s, below the 45 s gap, so the three interventions form one episode.
    registers.recordEvents({intervention(1, 0), intervention(2, 40), intervention(3, 80)}, at(80));
    EXPECT_EQ(registers.summary(at(80)).interventionCount, 1);  // started 0, ends 80
    // The window starts at 80 here, exactly the episode's end. Its start at 0 left long ago, but
    // only the end decides.
    EXPECT_EQ(registers.summary(at(179)).interventionCount, 1);
    EXPECT_EQ(registers.summary(at(180)).interventionCount, 0);
    // A long pause: the expired episode no longer extends.
    registers.recordEvents({intervention(4, 200)}, at(200));
    EXPECT_EQ(registers.summary(at(200)).interventionCount, 1);
    EXPECT_EQ(registers.interventionEpisodes().back().startSecondEpoch,
              static_cast<std::int64_t>(base) + 200);
}

TEST(RuntimeBenefitRegisters, RemembersAtMostTheCapOfEventIDs) {
    auto registers = dayRegisters();
    std::vector<RuntimeEvent> events;
    // One more than the cap of 4096. The message matches no prefix, which shows that events that
    // count for nothing still take up a place.
    for (std::uint32_t n = 1; n <= 4097; ++n) {
        events.push_back(event(n, 10, "Fan write recovered"));
    }
    registers.recordEvents(events, at(10));
    EXPECT_EQ(registers.processedEventIDCount(), 4096u);
    // The oldest ID makes room first, so number 1 is gone while 2 to 4097 remain.
    EXPECT_FALSE(registers.hasProcessed(idNumber(1)));
    EXPECT_TRUE(registers.hasProcessed(idNumber(2)));
    EXPECT_TRUE(registers.hasProcessed(idNumber(4097)));

    // The forgotten one counts again if it comes back inside the window.
    registers.recordEvents({event(1, 20, "Repeated boundary pressure while in Quiet")}, at(20));
    EXPECT_EQ(registers.summary(at(20)).boundaryWarningCount, 1);
}

TEST(RuntimeBenefitRegisters, UnusableTimesLeaveTheRegistersAlone) {
    auto registers = dayRegisters();
    registers.recordSample(at(5), ControlAuthorityState::ordax);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    registers.recordSample(dateFromUnixSeconds(nan), ControlAuthorityState::ordax);
    registers.recordSample(dateFromUnixSeconds(inf), ControlAuthorityState::ordax);
    // 1e300 is finite but far beyond what a 64-bit second can hold, so checking for finiteness
    // alone would not be enough.
    registers.recordSample(dateFromUnixSeconds(1e300), ControlAuthorityState::ordax);
    // The event's time is unusable but the current time is not, so the event is skipped and the
    // window still advances to second 6.
    registers.recordEvents({intervention(1, nan)}, at(6));
    // Here the current time is unusable, so the whole call is dropped, including an event whose
    // own time is fine.
    registers.recordEvents({intervention(2, 6)}, dateFromUnixSeconds(-inf));
    // A summary at an unusable time does not advance anything and reports the one sample already
    // held, with a ratio of 1.
    EXPECT_EQ(registers.summary(dateFromUnixSeconds(nan)),
              (RuntimeBenefitSummary{"24 Hours", 1, 1, 0, 0}));
    EXPECT_EQ(registers.lastAdvancedSecondEpoch(), static_cast<std::int64_t>(base) + 6);
}

// A day of per-second samples, 10,000 distinct events and an intervention
// every 50 s for two days: memory stays at the window, the id cap and a
// bounded episode list, and the totals stay exact.
TEST(RuntimeBenefitRegisters, MemoryStaysBoundedOverDays) {
    auto registers = dayRegisters();
    std::uint32_t nextID = 1;
    std::size_t longestEpisodeList = 0;
    for (int second = 0; second < 2 * 86400; ++second) {
        registers.recordSample(at(second + 0.2), second % 3 == 0 ? ControlAuthorityState::system
                                                                 : ControlAuthorityState::ordax);
        std::vector<RuntimeEvent> events;
        // 50 s is more than the 45 s gap, so no two interventions merge and the episode list grows
        // as fast as this setup allows.
        if (second % 50 == 0) {
            events.push_back(intervention(nextID++, second));
        }
        // Interventions and warnings draw from one counter. Together they pass 10,000 IDs within
        // the first day, after which only interventions follow.
        if (nextID <= 10'000 && second % 3 == 0) {
            events.push_back(event(nextID++, second, "Repeated boundary pressure while in Quiet"));
        }
        // Events carry the whole second and the current time is 0.2 s later, so they are never in
        // the future. The call is made with an empty list as well.
        registers.recordEvents(events, at(second + 0.2));
        (void)registers.summary(at(second + 0.2));
        longestEpisodeList = std::max(longestEpisodeList, registers.interventionEpisodes().size());
    }
    EXPECT_GT(nextID, 10'000u);
    EXPECT_EQ(registers.secondBuckets().size(), 86400u);
    EXPECT_EQ(registers.processedEventIDCount(), 4096u);
    // The last second of the second day. The window is then exactly that day, with one sample in
    // every bucket.
    const auto summary = registers.summary(at(2 * 86400 - 1));
    EXPECT_EQ(summary.sampleCount, 86400);
    // Interventions at 86,400, 86,450 and so on up to 172,750 are inside the window, which makes
    // 1728.
    EXPECT_EQ(summary.interventionCount, 86400 / 50);
    // Live episodes fill a day (1728); the expired prefix never grows past
    // twice the live part plus the cut threshold.
    EXPECT_LE(longestEpisodeList, 2u * 1728 + 257);
    expectTotalsMatchBuckets(registers);
}

}  // namespace
}  // namespace ordax
