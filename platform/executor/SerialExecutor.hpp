#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <thread>

// Work run one piece at a time, in the order it was posted, on one thread of the executor's own.
// Every implementation provides:
//  - post(): queues a piece of work and returns; the work never runs on the caller's thread;
//  - failures reported, not swallowed: a piece that ends with an exception is handed, on the
//    executor's thread, to the failure handler given at construction, and the next piece runs.
//    No exception ever ends the thread (also none from the handler itself);
//  - idle(): nothing queued and nothing running;
//  - on destruction, the piece under way is finished; what is still queued is run first
//    (Leftovers::run) or dropped (Leftovers::drop), as chosen at construction. An executor may be
//    destroyed by one of its own pieces (the piece held the last reference to its owner): its
//    thread then finishes on its own.
namespace ordax::platform {

class SerialExecutor {
  public:
    using FailureHandler = std::function<void(std::exception_ptr failure)>;
    enum class Leftovers { run, drop };

    explicit SerialExecutor(FailureHandler onFailure = {}, Leftovers leftovers = Leftovers::drop);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> work);
    bool idle() const;

  private:
    struct State;
    static void run(State& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace ordax::platform
