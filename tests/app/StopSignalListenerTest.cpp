#include <gtest/gtest.h>
#include <pthread.h>

#include <QCoreApplication>
#include <QTimer>
#include <csignal>

#include "app/StopSignalListener.hpp"
#include "platform/stop_signals/StopSignals.hpp"

namespace ordax {
namespace {

// The event loop may wake the listener with nothing to read; it must answer at once, not wait on
// the main thread for the next request, and the application keeps running.
TEST(StopSignalListenerTest, AWakeUpWithNothingWaitingReturnsAtOnceAndEndsNothing) {
    const platform::StopSignals stops;
    StopSignalListener listener(stops);
    EXPECT_FALSE(listener.receive());
}

TEST(StopSignalListenerTest, AStopRequestEndsTheEventLoopWithStatusZero) {
    const platform::StopSignals stops;
    StopSignalListener listener(stops);
    // Sent to this thread only, which holds it blocked: it waits on the descriptor.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
    // Only when the request is never heard: a distinct status instead of a hang.
    QTimer unheard;
    unheard.setSingleShot(true);
    QObject::connect(&unheard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    unheard.start(60'000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(listener.receive()) << "the request is taken once";
}

}  // namespace
}  // namespace ordax
