/*
 * Checks that record() passes an event to the capture service under its run number and returns
 * nothing on success, or a message with the cause when the service fails.
 */
#include "profiling/ThrottleEventRecorder.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/CaptureFakes.hpp"

namespace ordax {
namespace {

TEST(ThrottleEventRecorderTest, AnEventIsStoredUnderItsRunOrItsLossIsToldWithTheCause) {
    test::CallLog log;
    const auto service = std::make_shared<test::FakeCaptureService>(log);
    ThrottleEventRecorder recorder(service);
    const ThrottleEvent droop{"freq_droop", "moderate", 0.2, 0.35};

    EXPECT_EQ(recorder.record(4, droop, TelemetrySample{}), std::nullopt);
    ASSERT_EQ(service->events().size(), 1U);
    EXPECT_EQ(service->events()[0].cpuDrop, 0.2);
    EXPECT_EQ(service->events()[0].gpuDrop, 0.35);
    EXPECT_EQ(log.count("service.recordThrottleEvent 4"), 1U);

    // From here the fake fails this call. The recorder must turn that into a returned message, not
    // an exception, and the stored count stays at one.
    service->failures["recordThrottleEvent"] = "database is locked";
    EXPECT_EQ(recorder.record(4, droop, TelemetrySample{}),
              "Capture run 4 lost a freq_droop throttle event: database is locked");
    EXPECT_EQ(service->events().size(), 1U);
}

}  // namespace
}  // namespace ordax
