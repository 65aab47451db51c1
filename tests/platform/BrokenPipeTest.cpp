#include "platform/broken_pipe/BrokenPipe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ordax::platform {
namespace {

// A write to a display server that had died ended the program at once, before it
// handed the fans back.
TEST(BrokenPipeTest, AWriteToAPeerThatHasGoneFailsInsteadOfEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ignoreBrokenPipeSignal();
            int ends[2];
            if (::pipe(ends) != 0) {
                std::_Exit(2);
            }
            ::close(ends[0]);
            const char byte = 0;
            const bool failed = ::write(ends[1], &byte, 1) < 0 && errno == EPIPE;
            std::_Exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ordax::platform
