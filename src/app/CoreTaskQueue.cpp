/*
 * Wraps a serial executor so that failures reach the owner as text and work still queued at
 * destruction is dropped.
 */
#include "app/CoreTaskQueue.hpp"

#include <exception>
#include <utility>

#include "shared/FailureText.hpp"

namespace ordax {

namespace {

platform::SerialExecutor::FailureHandler reportingAsText(CoreTaskQueue::FailureHandler onFailure) {
    if (!onFailure) {
        // An empty handler stays empty; wrapped, it would look callable and throw on the first
        // failure.
        return {};
    }
    return [onFailure = std::move(onFailure)](std::exception_ptr failure) {
        onFailure(failureText(failure));
    };
}

}  // namespace

CoreTaskQueue::CoreTaskQueue(FailureHandler onFailure)
    : executor_(reportingAsText(std::move(onFailure)), platform::SerialExecutor::Leftovers::drop) {}

void CoreTaskQueue::post(std::function<void()> work) {
    executor_.post(std::move(work));
}

bool CoreTaskQueue::idle() const {
    return executor_.idle();
}

}  // namespace ordax
