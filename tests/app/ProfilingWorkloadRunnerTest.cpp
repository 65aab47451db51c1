/*
 * Drives ProfilingWorkloadRunner through its scenarios and checks which CPU threads and GPU
 * dispatches each one starts and ends. The runner takes its processor count and GPU permission
 * from an injected environment, so the expected CPU task counts do not depend on the machine. What
 * was started is checked at once after start or stop, while live threads and dispatches are waited
 * for, because they change on other threads. The GPU cases share a fixture that makes the
 * offscreen surface, and one of them compares the worker's results with the same arithmetic done
 * on the processor.
 */
#include "app/ProfilingWorkloadRunner.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QOffscreenSurface>
#include <QThread>
#include <cmath>
#include <future>
#include <thread>

#include "AppRuntimeHarness.hpp"
#include "QtTestApplication.hpp"
#include "app/GPUStressWorker.hpp"

namespace ordax {
namespace {

// With the GPU off by default, the CPU cases need no display. The count is captured by value
// because the function outlives this call.
ProfilingWorkloadRunner::Environment processors(unsigned count, bool gpu = false) {
    ProfilingWorkloadRunner::Environment environment;
    environment.activeProcessorCount = [count] { return count; };
    environment.allowGPU = gpu;
    environment.gpuElementCount = 4096;
    environment.gpuIterations = 64;
    return environment;
}

TEST(ProfilingWorkloadRunnerTest, TheCPULoadRunsOneTaskPerTwoProcessorsAndAtLeastOne) {
    // Halves round down, so 11 processors give 5 tasks, while 0 and 1 are raised to 1.
    for (const auto& [count, tasks] : std::vector<std::pair<unsigned, std::size_t>>{
             {0, 1}, {1, 1}, {2, 1}, {3, 1}, {10, 5}, {11, 5}}) {
        EXPECT_EQ(ProfilingWorkloadRunner::cpuTaskCount(count), tasks) << count;
        ProfilingWorkloadRunner runner(processors(count));
        runner.start(ProfilingScenario::cpuStress);
        EXPECT_EQ(runner.startedCPUTasks(), tasks) << count;
        // A structured binding cannot be captured directly by a C++17 lambda, hence the copy into
        // expected.
        EXPECT_TRUE(test::waitUntil([&, expected = tasks] {
            return runner.liveThreads() == expected;
        })) << count;
        runner.stop();
        EXPECT_EQ(runner.startedCPUTasks(), 0u);
        EXPECT_TRUE(test::waitUntil([&] { return runner.liveThreads() == 0; })) << count;
    }
}

TEST(ProfilingWorkloadRunnerTest, EachStartReplacesTheLoadAndARealWorkflowLeavesItIdle) {
    ProfilingWorkloadRunner runner(processors(6));
    runner.stop();
    EXPECT_EQ(runner.startedCPUTasks(), 0u);
    runner.start(ProfilingScenario::cpuStress);
    // Started twice on 6 processors, the load must still be 3 tasks; 6 would mean the first had
    // been kept.
    runner.start(ProfilingScenario::cpuStress);
    EXPECT_EQ(runner.startedCPUTasks(), 3u);
    EXPECT_TRUE(test::waitUntil([&] { return runner.liveThreads() == 3; }));
    runner.start(ProfilingScenario::realWorkflowCapture);
    EXPECT_EQ(runner.startedCPUTasks(), 0u);
    EXPECT_FALSE(runner.gpuLoadStarted());
    EXPECT_TRUE(test::waitUntil([&] { return runner.liveThreads() == 0; }));
}

TEST(ProfilingWorkloadRunnerTest, WithoutAUsableGPUAMixedLoadRunsTheCPUPartAlone) {
    ProfilingWorkloadRunner runner(processors(4));
    runner.start(ProfilingScenario::mixedStress);
    EXPECT_EQ(runner.startedCPUTasks(), 2u);
    EXPECT_FALSE(runner.gpuLoadStarted());
    // Going from the mixed load to the GPU one must also end the 2 CPU tasks, even though no GPU
    // load takes their place.
    runner.start(ProfilingScenario::gpuStress);
    EXPECT_EQ(runner.startedCPUTasks(), 0u);
    EXPECT_FALSE(runner.gpuLoadStarted());
}

// The GPU tests need OpenGL 4.3: Mesa's software driver under Xvfb has it.
class GPUStressTest : public ::testing::Test {
  protected:
    // A skip or a failed assertion here keeps the test body from running, so the bodies can rely
    // on a valid surface.
    void SetUp() override {
        if (!test::hasRealDisplay()) {
            GTEST_SKIP() << "no display with OpenGL";
        }
        surface_.setFormat(GPUStressWorker::surfaceFormat());
        // Qt requires an offscreen surface to be created on the GUI thread; the worker's thread
        // only uses it.
        surface_.create();
        ASSERT_TRUE(surface_.isValid());
    }

    QOffscreenSurface surface_;
};

TEST_F(GPUStressTest, TheKernelCompilesAndMatchesTheProcessorsResultsDispatchAfterDispatch) {
    constexpr int elements = 4096;
    constexpr int iterations = 3;
    // The worker lives on a thread of its own, as in the runner.
    auto result = std::async(std::launch::async, [&] {
        std::vector<float> values;
        auto worker = GPUStressWorker::create(surface_, elements, iterations);
        if (!worker) {
            // ASSERT macros cannot be used in a lambda that returns a value, so an empty vector
            // reports the failure and the size check after get() catches it.
            return values;
        }
        const auto initial = worker->contents();
        worker->dispatch();
        worker->dispatch();
        values = worker->contents();
        // The starting contents go behind the final ones: indexes 0 to 4095 hold the results, 4096
        // to 8191 the start values.
        values.insert(values.end(), initial.begin(), initial.end());
        return values;
    });
    const std::vector<float> values = result.get();
    ASSERT_EQ(values.size(), 2u * elements) << "no OpenGL 4.3 compute worker could be made";
    for (int i = 0; i < elements; ++i) {
        const float start = GPUStressWorker::initialValue(i);
        ASSERT_FLOAT_EQ(values[elements + i], start) << i;
        // The second dispatch must carry on from the first one's output, so spin is applied twice,
        // 3 iterations each time.
        const float expected =
            GPUStressWorker::spin(GPUStressWorker::spin(start, iterations), iterations);
        // The tolerance is absolute up to a magnitude of 1 and relative beyond it: an expected 5
        // allows a difference of 0.0005.
        ASSERT_NEAR(values[i], expected, 1e-4 * std::max(1.0f, std::fabs(expected))) << i;
    }
    EXPECT_FLOAT_EQ(GPUStressWorker::initialValue(1023), 10.23f);
    EXPECT_FLOAT_EQ(GPUStressWorker::initialValue(1024), 0.0f);
}

TEST_F(GPUStressTest, TheGPULoadDispatchesUntilStoppedAndEndsWithinOneDispatch) {
    ProfilingWorkloadRunner runner(processors(2, true));
    runner.start(ProfilingScenario::mixedStress);
    ASSERT_TRUE(runner.gpuLoadStarted());
    EXPECT_EQ(runner.startedCPUTasks(), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return runner.gpuDispatches() >= 3; }));
    runner.stop();
    const std::uint64_t atStop = runner.gpuDispatches();
    ASSERT_TRUE(test::waitUntil([&] { return runner.liveThreads() == 0; }));
    // Stopping does not wait for the GPU thread, so a dispatch already under way may still be
    // counted after atStop was read. The count is final only once no thread is left, which is why
    // the wait comes first.
    EXPECT_LE(runner.gpuDispatches(), atStop + 1);
    EXPECT_FALSE(runner.gpuLoadStarted());

    // A second load on the same surface after the first has gone.
    runner.start(ProfilingScenario::gpuStress);
    ASSERT_TRUE(runner.gpuLoadStarted());
    // Read after the start, so that only dispatches made by the second load can raise the count
    // above it.
    const std::uint64_t before = runner.gpuDispatches();
    EXPECT_TRUE(test::waitUntil([&] { return runner.gpuDispatches() > before; }));
}

}  // namespace
}  // namespace ordax
