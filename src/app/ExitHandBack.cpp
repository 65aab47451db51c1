#include "app/ExitHandBack.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ordax {

namespace {

// What an exit() on this thread must do first. exit() destroys the calling
// thread's own objects before any static object is destroyed and before any
// function registered with atexit runs: this is the one moment at which a
// process that is being ended from inside a library still has every object it
// made, and no other thread has seen anything torn down.
struct ExitWatch {
    std::function<void()> handBack;
    std::optional<int> status;

    [[noreturn]] void endNow(int code) {
        const std::function<void()> run = std::exchange(handBack, {});
        try {
            if (run) {
                run();
            }
        } catch (...) {
            // Ending is all that is left to do.
        }
        std::fflush(nullptr);
        std::_Exit(code);
    }

    ~ExitWatch() {
        if (handBack) {
            endNow(status.value_or(EXIT_FAILURE));
        }
    }
};

// The only handle a library's exit() leaves: per thread, so that only an exit()
// on the thread that armed it acts, and made on first use on that thread.
thread_local ExitWatch watch;

}  // namespace

ExitHandBack::ExitHandBack(std::function<void()> handBack) {
    watch.handBack = std::move(handBack);
    watch.status.reset();
}

ExitHandBack::~ExitHandBack() {
    watch.handBack = {};
    watch.status.reset();
}

void ExitHandBack::ending(int status) {
    watch.status = status;
}

void ExitHandBack::endNow(int status) {
    watch.endNow(status);
}

}  // namespace ordax
