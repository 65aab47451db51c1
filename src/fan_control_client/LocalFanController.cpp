/*
 * Puts all four fan operations behind one mutex, held for the whole service call, so threads
 * sharing this controller cannot interleave a read with a write. The guard releases it also when
 * the service throws.
 */
#include "fan_control_client/LocalFanController.hpp"

namespace ordax {

LocalFanController::LocalFanController(std::shared_ptr<SMCFanService> service)
    : service_(std::move(service)) {}

std::vector<FanLimits> LocalFanController::readFans() {
    std::lock_guard guard(lock_);
    return service_->readFans();
}

void LocalFanController::setManualMode(std::int64_t fanID, bool enabled) {
    std::lock_guard guard(lock_);
    service_->setManualMode(fanID, enabled);
}

void LocalFanController::setTargetRPM(std::int64_t fanID, double rpm) {
    std::lock_guard guard(lock_);
    service_->setTargetRPM(fanID, rpm);
}

void LocalFanController::resetAuto() {
    std::lock_guard guard(lock_);
    service_->resetAuto();
}

}  // namespace ordax
