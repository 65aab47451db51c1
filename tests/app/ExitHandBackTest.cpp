// A library that ends the process with exit() (Xlib and Qt's X11 layer do when
// the display goes away) must not destroy what the fan-writing threads use
// before the fans are handed back, and must not leave them manual.

#include "app/ExitHandBack.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace ordax {
namespace {

// Stands for an object made on first use after start-up, as the SMC's handle
// table is made by the loop's first fan write: exit() destroys such objects
// first of all the static ones.
struct MadeOnFirstUse {
    bool alive = true;
    ~MadeOnFirstUse() { alive = false; }
};

MadeOnFirstUse& madeOnFirstUse() {
    static MadeOnFirstUse object;
    return object;
}

TEST(ExitHandBackTest, AnExitFromInsideHandsBackWhileEveryObjectStandsAndEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const ExitHandBack handBack([] {
                std::fputs(madeOnFirstUse().alive ? "handed back\n" : "handed back too late\n",
                           stderr);
            });
            madeOnFirstUse();
            std::exit(1);
        },
        ::testing::ExitedWithCode(1), "handed back\n");
}

TEST(ExitHandBackTest, AnExitFromInsideWhileTheApplicationEndsKeepsTheStatusItChose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitHandBack handBack([] { std::fputs("handed back\n", stderr); });
            handBack.ending(0);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "handed back");
}

TEST(ExitHandBackTest, OnceGoneTheProcessEndsAsItWouldWithout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The exit's first step after the thread's own objects: it went on as usual.
            std::atexit([] { std::_Exit(5); });
            {
                const ExitHandBack handBack([] { std::_Exit(9); });
            }
            std::exit(1);
        },
        ::testing::ExitedWithCode(5), "");
}

TEST(ExitHandBackTest, EndingNowHandsBackAndEndsWithTheStatusGiven) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitHandBack handBack([] { std::fputs("handed back\n", stderr); });
            handBack.endNow(0);
        },
        ::testing::ExitedWithCode(0), "handed back");
}

}  // namespace
}  // namespace ordax
