/*
 * Checks a ring of runtime events kept under two bounds, a capacity and an age limit. The
 * fixture's manual clock is shared with the rings, so events grow old only when a test advances
 * it. Reads apply the age limit as well as appends. Pruning starts at the event appended first, so
 * append order rather than timestamp order decides what leaves. The last test runs writers and
 * readers together to see that the bounds hold.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/EventRing.hpp"

namespace ordax {
namespace {

class EventRingTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    // The stamp is the clock's current time minus secondsAgo, so 0 means now and a larger value
    // puts the event further in the past.
    RuntimeEvent eventAgo(double secondsAgo, std::string message = "e") {
        return RuntimeEvent{Uuid::random(), clock->now() - Seconds(secondsAgo), std::move(message),
                            EventLevel::info, RuntimeEventType::generic};
    }

    // Reduces events to their messages, because the random IDs make whole events awkward to
    // compare.
    static std::vector<std::string> messages(const std::vector<RuntimeEvent>& events) {
        std::vector<std::string> result;
        for (const auto& event : events) {
            result.push_back(event.message);
        }
        return result;
    }
};

TEST_F(EventRingTest, BoundsAreRaisedToTheirFloors) {
    for (std::int64_t capacity : {0, -5}) {
        EventRing ring(capacity, 0.2, clock);
        EXPECT_EQ(ring.capacity(), 1);
        EXPECT_EQ(ring.retentionSeconds(), 1.0);
        ring.append(eventAgo(0, "a"));
        // With the capacity raised to 1, appending "b" pushes out "a".
        ring.append(eventAgo(0, "b"));
        EXPECT_EQ(messages(ring.snapshot()), std::vector<std::string>{"b"});
    }

    EventRing ring(10, 0.2, clock);
    ring.append(eventAgo(0, "a"));
    clock->advance(Seconds(0.9));
    // An age of 0.9 seconds is past the requested 0.2 but inside the raised limit of 1.0. The next
    // advance makes it 1.1, and the event goes.
    EXPECT_TRUE(ring.latest().has_value());
    clock->advance(Seconds(0.2));
    EXPECT_FALSE(ring.latest().has_value());

    // Comparisons with NaN are false, so a simple maximum could let it through depending on
    // argument order. It must end at the floor like a value that is too small.
    EventRing nanRetention(10, std::numeric_limits<double>::quiet_NaN(), clock);
    EXPECT_EQ(nanRetention.retentionSeconds(), 1.0);
}

TEST_F(EventRingTest, FullRingDropsItsOldest) {
    EventRing ring(160, 300, clock);
    // The inclusive bound appends 161 events, "0" to "160", so exactly one is dropped and "1"
    // becomes the oldest.
    for (int i = 0; i <= 160; ++i) {
        ring.append(eventAgo(0, std::to_string(i)));
    }
    const auto all = ring.snapshot();
    ASSERT_EQ(all.size(), 160u);
    EXPECT_EQ(all.front().message, "1");
    EXPECT_EQ(all.back().message, "160");
}

TEST_F(EventRingTest, AgeBoundIsInclusiveAndChecksAtEveryOperation) {
    EventRing ring(10, 300, clock);
    ring.append(eventAgo(0, "a"));
    clock->advance(Seconds(300));
    // At exactly 300 seconds the event is kept; one more millisecond removes it.
    EXPECT_EQ(messages(ring.snapshot()), std::vector<std::string>{"a"});
    clock->advance(Seconds(0.001));
    EXPECT_TRUE(ring.snapshot().empty());

    // An event already past the cutoff when appended with nothing recent ahead of it goes at once.
    ring.append(eventAgo(301, "stale"));
    EXPECT_TRUE(ring.snapshot().empty());
}

TEST_F(EventRingTest, EverythingAgesOutForEveryReader) {
    EventRing ring(10, 5, clock);
    for (const char* name : {"a", "b", "c"}) {
        ring.append(eventAgo(0, name));
    }
    clock->advance(Seconds(60));
    // Nothing is appended after the advance, so this first read has to apply the age limit itself.
    EXPECT_TRUE(ring.recent(160).empty());
    EXPECT_FALSE(ring.latest().has_value());
    EXPECT_TRUE(ring.snapshot().empty());
}

TEST_F(EventRingTest, PruningStopsAtTheFirstRecentEvent) {
    // A late-arriving old event behind a recent one stays until the recent one ages out.
    EventRing ring(10, 10, clock);
    ring.append(eventAgo(0, "recent"));
    ring.append(eventAgo(9, "old"));
    // Now "recent" is 5 seconds old and "old" is 14, past the limit of 10 but shielded by the
    // event ahead of it. Six seconds later they are 11 and 20, and both go.
    clock->advance(Seconds(5));
    EXPECT_EQ(messages(ring.snapshot()), (std::vector<std::string>{"recent", "old"}));
    clock->advance(Seconds(6));
    EXPECT_TRUE(ring.snapshot().empty());
}

TEST_F(EventRingTest, RecentAnswersTheNewestOldestFirst) {
    EventRing ring(10, 300, clock);
    EXPECT_FALSE(ring.latest().has_value());
    for (const char* name : {"a", "b", "c"}) {
        ring.append(eventAgo(0, name));
    }
    // A limit of zero or less gives nothing, and one above the count gives what there is. With a
    // limit of 2 the newest two come back in append order, "b" before "c".
    const std::vector<std::pair<std::int64_t, std::vector<std::string>>> cases = {
        {-1, {}}, {0, {}}, {2, {"b", "c"}}, {3, {"a", "b", "c"}}, {5, {"a", "b", "c"}},
    };
    for (const auto& [limit, expected] : cases) {
        EXPECT_EQ(messages(ring.recent(limit)), expected) << "limit " << limit;
    }
    EXPECT_EQ(ring.latest()->message, "c");
}

TEST_F(EventRingTest, ManyThreadsAtOnceKeepTheInvariants) {
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 2000;
    EventRing ring(50, 30, clock);
    std::atomic<bool> violated{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                ring.append(eventAgo(0, std::to_string(w)));
                // A writer advances the clock 20 times by 0.5 seconds, so four writers move it 40
                // seconds. That exceeds the 30-second retention, so age pruning can happen during
                // the run as well as capacity pruning.
                if (i % 100 == 0) {
                    clock->advance(Seconds(0.5));
                }
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerWriter; ++i) {
                const auto events = ring.recent(160);
                // The request for 160 is above the capacity, so a result longer than 50 can only
                // mean that the ring broke its bound.
                if (events.size() > 50) {
                    violated = true;
                }
                // Writers use their number as the message, so an empty text would point to a
                // damaged event. The ring may still be empty early on, hence the check of last
                // first.
                if (auto last = ring.latest(); last && last->message.empty()) {
                    violated = true;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(violated);
    EXPECT_LE(ring.snapshot().size(), 50u);
}

}  // namespace
}  // namespace ordax
