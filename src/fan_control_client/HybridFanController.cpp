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
    if (!prefersLocal_) {
        try {
            return helper_->readFans();
        } catch (const FanControllerError& error) {
            if (!isFallbackFailure(error)) {
                throw;
            }
        }
        prefersLocal_ = true;
    }
    std::vector<FanLimits> fans = local_->readFans();
    // A late write the helper was sent may land among these readings as among its own.
    helper_->fansReadLocally(fans);
    return fans;
}

template <class Operation>
bool HybridFanController::write(Operation operation) {
    if (prefersLocal_ && allowLocalWriteFallback_) {
        operation(*local_);
        return true;
    }
    try {
        operation(static_cast<FanController&>(*helper_));
        return false;
    } catch (const FanControllerError& error) {
        if (!allowLocalWriteFallback_ || !isFallbackFailure(error)) {
            throw;
        }
    }
    prefersLocal_ = true;
    operation(*local_);
    return true;
}

void HybridFanController::setManualMode(std::int64_t fanID, bool enabled) {
    const bool local =
        write([&](FanController& controller) { controller.setManualMode(fanID, enabled); });
    if (local && enabled) {
        helper_->fanTakenLocally(fanID);
    }
}

void HybridFanController::setTargetRPM(std::int64_t fanID, double rpm) {
    write([&](FanController& controller) { controller.setTargetRPM(fanID, rpm); });
}

void HybridFanController::resetAuto() {
    try {
        if (write([](FanController& controller) { controller.resetAuto(); })) {
            helper_->fansHandedBackLocally();
        }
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
