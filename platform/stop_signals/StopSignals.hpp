#pragma once

#include <memory>

// The requests to stop that a process receives from outside (a service stop, a shutdown, a
// closed terminal: SIGTERM, SIGINT, SIGHUP). Every implementation provides:
//  - taking them over from the calling thread on: they no longer take their default action and
//    arrive as a readable descriptor instead, so no code runs in signal context. Threads started
//    afterwards inherit this, so take them over before any thread starts;
//  - waiting until one arrives (the request is consumed), and the descriptor for callers that
//    watch it in their own event loop (readable while a request waits), with taking a waiting
//    request without ever waiting: such a loop may be woken when nothing is there;
//  - giving them back, as they were, when the object goes.
// Taking them over throws std::system_error when the system refuses.
namespace ordax::platform {

class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int descriptor() const { return descriptor_; }
    // The number of the signal that asked to stop; 0 when the descriptor broke, since it can no
    // longer tell a stop from none.
    int wait() const;
    // The number of the signal of a request that is waiting, consumed; 0 at once when none is.
    // Throws std::system_error when the descriptor cannot be read.
    int take() const;

  private:
    int descriptor_ = -1;
    struct SavedMask;
    std::unique_ptr<SavedMask> saved_;
};

}  // namespace ordax::platform
