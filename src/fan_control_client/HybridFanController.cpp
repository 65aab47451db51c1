#include "fan_control_client/HybridFanController.hpp"

#include "fan_control_client/FanControllerError.hpp"

namespace ordax {

namespace {

// Only what the helper said, or a helper that could not be used, justifies leaving it.
bool isFallbackFailure(const FanControllerError& error) {
    return error.kind() == FanControllerError::Kind::helperError ||
           error.kind() == FanControllerError::Kind::helperUnavailable;
}

}  // namespace

HybridFanController::HybridFanController(std::shared_ptr<HelperFanController> helper,
                                         std::shared_ptr<FanController> local,
                                         bool allowLocalWriteFallback)
    : helper_(std::move(helper)),
      local_(std::move(local)),
      allowLocalWriteFallback_(allowLocalWriteFallback) {}

std::vector<FanLimits> HybridFanController::readFans() {
    if (prefersLocal_) {
        return local_->readFans();
    }
    try {
        return helper_->readFans();
    } catch (const FanControllerError& error) {
        if (!isFallbackFailure(error)) {
            throw;
        }
    }
    prefersLocal_ = true;
    return local_->readFans();
}

template <class Operation>
void HybridFanController::write(Operation operation) {
    if (prefersLocal_ && allowLocalWriteFallback_) {
        operation(*local_);
        return;
    }
    try {
        operation(static_cast<FanController&>(*helper_));
        return;
    } catch (const FanControllerError& error) {
        if (!allowLocalWriteFallback_ || !isFallbackFailure(error)) {
            throw;
        }
    }
    prefersLocal_ = true;
    operation(*local_);
}

void HybridFanController::setManualMode(std::int64_t fanID, bool enabled) {
    write([&](FanController& controller) { controller.setManualMode(fanID, enabled); });
}

void HybridFanController::setTargetRPM(std::int64_t fanID, double rpm) {
    write([&](FanController& controller) { controller.setTargetRPM(fanID, rpm); });
}

void HybridFanController::resetAuto() {
    try {
        write([](FanController& controller) { controller.resetAuto(); });
        return;
    } catch (const FanControllerError& error) {
        // A run killed while it wrote the fans itself left them manual, and a helper that is
        // not running (a time-out) must not keep them so: the hand-back goes to the fans through
        // whichever side can reach them. It is no reason to send later writes locally, and a
        // reset that reaches the fans twice, should the helper answer after all, does no harm.
        if (!allowLocalWriteFallback_ || error.kind() != FanControllerError::Kind::helperTimedOut) {
            throw;
        }
        try {
            local_->resetAuto();
            // The helper still counts the fans as ours: with that, it would leave a late write
            // of its own to us when it lands, and its watchdog would stand by.
            helper_->handBackMadeElsewhere();
            return;
        } catch (...) {
            // Neither side reached the fans; what the caller acts on is the helper's answer.
        }
        throw;
    }
}

LateFanReplies HybridFanController::takeLateReplies() {
    return helper_->takeLateReplies();
}

bool HybridFanController::requestMayStillLand() {
    // The local side's writes are done when they return.
    return helper_->requestMayStillLand();
}

std::optional<std::string> HybridFanController::helperVersion() {
    return helper_->helperVersion();
}

}  // namespace ordax
