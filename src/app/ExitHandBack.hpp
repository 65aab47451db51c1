#pragma once

#include <functional>
#include <optional>

namespace ordax {

// Keeps the fans from being left behind when the process is ended from inside a
// library. A lost display never comes back through the event loop: Qt's X11
// layer (and Xlib, for the OpenGL context) calls exit() where it notices, and
// exit() would destroy the process's static objects under the threads that
// still drive the fans and read the machine.
//
// While one of these exists, an exit() called on the thread that made it runs
// `handBack` and then ends the process at once with nothing destroyed: with the
// status the application was ending with, when it had chosen one, else 1. The
// application's own way out (returning from main) goes through untouched once
// this is gone. Only one may exist at a time, on the main thread.
class ExitHandBack {
  public:
    explicit ExitHandBack(std::function<void()> handBack);
    ~ExitHandBack();
    ExitHandBack(const ExitHandBack&) = delete;
    ExitHandBack& operator=(const ExitHandBack&) = delete;

    // The application has chosen to end with `status`.
    void ending(int status);
    // Runs `handBack` and ends the process with `status` now, destroying
    // nothing: for a way out that must not wait for the work under way, which
    // is then left to the next launch as a kill would leave it.
    [[noreturn]] void endNow(int status);
};

}  // namespace ordax
