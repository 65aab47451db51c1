#include "platform/executor/SerialExecutor.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/thread_name/ThreadName.hpp"

namespace ordax::platform {

// Shared with the thread, which outlives the executor when a piece of work destroys it.
struct SerialExecutor::State {
    State(FailureHandler handler, Leftovers policy)
        : onFailure(std::move(handler)), leftovers(policy) {}

    const FailureHandler onFailure;
    const Leftovers leftovers;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool running = false;
    bool stopping = false;
};

SerialExecutor::SerialExecutor(FailureHandler onFailure, Leftovers leftovers)
    : state_(std::make_shared<State>(std::move(onFailure), leftovers)) {
    thread_ = std::thread([state = state_] { run(*state); });
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        if (state_->leftovers == Leftovers::drop) {
            state_->queue.clear();
        }
    }
    state_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialExecutor::post(std::function<void()> work) {
    if (!work) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

bool SerialExecutor::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && !state_->running;
}

void SerialExecutor::run(State& state) {
    nameCurrentThread("serial-queue");
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
        if (state.queue.empty()) {
            return;
        }
        std::function<void()> work = std::move(state.queue.front());
        state.queue.pop_front();
        state.running = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Released before the lock is taken again: it may hold the last reference to the
        // executor's owner, whose destruction takes the lock.
        work = nullptr;
        if (failure && state.onFailure) {
            try {
                state.onFailure(failure);
            } catch (...) {
                // The handler's own failure has nowhere left to go; the thread serves on.
            }
        }
        lock.lock();
        state.running = false;
        if (state.stopping && state.leftovers == Leftovers::drop) {
            state.queue.clear();
        }
    }
}

}  // namespace ordax::platform
