#include <csignal>

#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/stop_signals/StopSignals.hpp"

namespace ordax::platform {
namespace {

bool blockedHere(int signal) {
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, signal) == 1;
}

// Each stop request arrives as a reading instead of ending the process, and once the object goes
// the thread takes signals as before. Signals go to this thread only: a process-wide one could
// land on another thread of the test program and end it.
TEST(StopSignalsTest, StopRequestsArriveAsReadingsUntilTheObjectGoes) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ASSERT_FALSE(blockedHere(signal));
        {
            StopSignals stops;
            EXPECT_GE(stops.descriptor(), 0);
            ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);
            EXPECT_EQ(stops.wait(), signal);
        }
        EXPECT_FALSE(blockedHere(signal));
    }
}

// A caller that watches the descriptor in its own event loop may be woken with nothing to read;
// taking must then answer "none" instead of waiting in that loop for the next request.
TEST(StopSignalsTest, TakingAnswersNoneAtOnceWhenNothingWaitsAndEachRequestOnce) {
    StopSignals stops;
    EXPECT_EQ(stops.take(), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGHUP), 0);
    EXPECT_EQ(stops.take(), SIGHUP);
    EXPECT_EQ(stops.take(), 0);
}

}  // namespace
}  // namespace ordax::platform
