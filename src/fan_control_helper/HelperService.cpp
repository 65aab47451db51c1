#include "fan_control_helper/HelperService.hpp"

#include <syslog.h>

#include "fan_control_client/FanReadingDTO.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {

namespace xpc = platform::xpc;

namespace {

// Messages are composed here and handed to syslog as data, never as its format: a reason or an
// error text holding '%' must print as it is.
void logMessage(const std::string& message) {
    ::syslog(LOG_NOTICE, "%s", message.c_str());
}

}  // namespace

std::shared_ptr<HelperService> HelperService::create() {
    return create(Options{});
}

std::shared_ptr<HelperService> HelperService::create(Options options) {
    bool runWatchdog = options.runWatchdog;
    auto service = std::shared_ptr<HelperService>(new HelperService(std::move(options)));
    if (runWatchdog) {
        service->startWatchdog();
    }
    return service;
}

HelperService::HelperService(Options options)
    : clock_(std::move(options.clock)),
      fanService_(std::make_shared<SMCBridge>()),
      watchdogState_{kWatchdogTimeoutSeconds, false, clock_->now()},
      listener_(std::string(kFanControlHelperServiceName),
                options.directory.value_or(xpc::ServiceDirectory::resolve())) {
    listener_.setDelegate(this);
}

HelperService::~HelperService() {
    {
        std::lock_guard lock(watchdogMutex_);
        watchdogStopping_ = true;
    }
    watchdogWake_.notify_all();
    if (watchdog_.joinable()) {
        if (watchdog_.get_id() == std::this_thread::get_id()) {
            watchdog_.detach();
        } else {
            watchdog_.join();
        }
    }
    listener_.invalidate();
}

void HelperService::resumeListener() {
    listener_.resume();
}

void HelperService::run() {
    listener_.waitUntilInvalidated();
}

// ---------------------------------------------------------------- heartbeat state

void HelperService::touchHeartbeat() {
    std::lock_guard lock(stateLock_);
    watchdogState_.touch(clock_->now());
}

void HelperService::setManualControl(bool active) {
    std::lock_guard lock(stateLock_);
    watchdogState_.setManualControl(active, clock_->now());
}

HeartbeatWatchdogState HelperService::watchdogState() const {
    std::lock_guard lock(stateLock_);
    return watchdogState_;
}

// ---------------------------------------------------------------- protocol

void HelperService::ping(BoolReply reply) {
    touchHeartbeat();
    reply(true);
}

void HelperService::version(TextReply reply) {
    touchHeartbeat();
    reply(std::string(kFanControlProtocolVersion));
}

void HelperService::readFans(FansReply reply) {
    touchHeartbeat();
    std::vector<FanLimits> fans;
    try {
        std::lock_guard lock(fanLock_);
        fans = fanService_.readFans();
    } catch (const std::exception& error) {
        // Never a partial list: the failure alone.
        reply({}, std::string(error.what()));
        return;
    }
    xpc::Array readings;
    readings.reserve(fans.size());
    for (const FanLimits& fan : fans) {
        readings.emplace_back(xpc::ObjectPtr(std::make_shared<FanReadingDTO>(fan)));
    }
    reply(std::move(readings), std::nullopt);
}

void HelperService::setFanMode(std::int64_t fanID, bool enabled, WriteReply reply) {
    touchHeartbeat();
    try {
        std::lock_guard lock(fanLock_);
        fanService_.setManualMode(fanID, enabled);
    } catch (const std::exception& error) {
        reply(false, std::string(error.what()));
        return;
    }
    setManualControl(enabled);
    reply(true, std::nullopt);
}

void HelperService::setFanTargetRPM(std::int64_t fanID, double rpm, WriteReply reply) {
    touchHeartbeat();
    try {
        std::lock_guard lock(fanLock_);
        fanService_.setTargetRPM(fanID, rpm);
    } catch (const std::exception& error) {
        reply(false, std::string(error.what()));
        return;
    }
    // A target is only written to take control, so the fans count as manual from here on.
    setManualControl(true);
    reply(true, std::nullopt);
}

void HelperService::resetFanControl(WriteReply reply) {
    touchHeartbeat();
    try {
        std::lock_guard lock(fanLock_);
        fanService_.resetAuto();
    } catch (const std::exception& error) {
        reply(false, std::string(error.what()));
        return;
    }
    setManualControl(false);
    reply(true, std::nullopt);
}

// ---------------------------------------------------------------- connections

bool HelperService::shouldAcceptNewConnection(const std::shared_ptr<xpc::Connection>& connection) {
    // Before anything else: a peer that is neither root nor in the socket's group gets no
    // heartbeat, no handler and no exported object.
    std::optional<xpc::PeerCredentials> peer = connection->peerCredentials();
    if (!peer || !xpc::isRootOrMemberOfGroup(*peer, listener_.socketGroup())) {
        return false;
    }
    touchHeartbeat();
    connection->setExportedInterface(FanControlXPCInterfaceFactory::make());
    connection->setExportedObject(makeFanControlExport(shared_from_this()));
    std::weak_ptr<HelperService> weak = weak_from_this();
    connection->setInvalidationHandler([weak] {
        if (auto service = weak.lock()) {
            service->forceResetToAuto("xpc connection invalidated");
        }
    });
    connection->setInterruptionHandler([weak] {
        if (auto service = weak.lock()) {
            service->forceResetToAuto("xpc connection interrupted");
        }
    });
    connection->resume();
    return true;
}

void HelperService::forceResetToAuto(const std::string& reason) {
    try {
        std::lock_guard lock(fanLock_);
        fanService_.resetAuto();
    } catch (const std::exception& error) {
        // The state stays manual and stale, so the watchdog keeps trying.
        logMessage("helper forced reset failed (" + reason + "): " + error.what());
        return;
    }
    setManualControl(false);
    logMessage("helper forced reset fan control to auto (" + reason + ")");
}

// ---------------------------------------------------------------- watchdog

void HelperService::startWatchdog() {
    watchdog_ = std::thread([this] {
        auto next = std::chrono::steady_clock::now() + kWatchdogPeriod;
        std::unique_lock lock(watchdogMutex_);
        for (;;) {
            if (watchdogWake_.wait_until(lock, next, [this] { return watchdogStopping_; })) {
                return;
            }
            lock.unlock();
            try {
                watchdogTick();
            } catch (...) {
                // The next tick tries again; the watchdog itself must never stop.
            }
            lock.lock();
            next += kWatchdogPeriod;
            auto now = std::chrono::steady_clock::now();
            if (next <= now) {
                next = now + kWatchdogPeriod;  // the process was suspended: no burst of ticks
            }
        }
    });
}

void HelperService::watchdogTick() {
    bool reset;
    {
        std::lock_guard lock(stateLock_);
        reset = watchdogState_.shouldReset(clock_->now());
    }
    if (!reset) {
        return;
    }
    try {
        std::lock_guard lock(fanLock_);
        fanService_.resetAuto();
    } catch (const std::exception& error) {
        logMessage(std::string("helper watchdog failed reset: ") + error.what());
        return;
    }
    setManualControl(false);
    logMessage("helper watchdog reset fan control to auto after missed heartbeat");
}

}  // namespace ordax
