#include "fan_control_helper/HelperService.hpp"

#include <algorithm>

#include "fan_control_protocol/FanReadingDTO.hpp"
#include "platform/system_log/SystemLog.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {

namespace xpc = platform::xpc;

namespace {

constexpr const char* kStoppingText = "Fan-control helper is stopping";
constexpr const char* kClientGoneText = "Fan-control client has gone";

void logMessage(const std::string& message) {
    platform::logNotice(message);
}

std::string fanKey(std::int64_t fanID, const char* suffix) {
    return "F" + std::to_string(fanID) + suffix;
}

}  // namespace

// The protocol as one connection serves it: every request goes to the service, and the helper
// learns which connection spoke and whether it now holds a fan.
class HelperService::SessionEndpoint final : public FanControlXPCProtocol {
  public:
    SessionEndpoint(std::weak_ptr<HelperService> service, std::uint64_t session)
        : service_(std::move(service)), session_(session) {}

    void ping(BoolReply reply) override {
        if (auto service = seen()) {
            service->ping(std::move(reply));
        }
    }
    void version(TextReply reply) override {
        if (auto service = seen()) {
            service->version(std::move(reply));
        }
    }
    void readFans(FansReply reply) override {
        if (auto service = seen()) {
            service->readFans(std::move(reply));
        }
    }
    void setFanMode(std::int64_t fanID, bool enabled, WriteReply reply) override {
        if (auto service = seen()) {
            service->setFanMode(session_, fanID, enabled,
                                holding(service, enabled, std::move(reply)));
        }
    }
    void setFanTargetRPM(std::int64_t fanID, double rpm, WriteReply reply) override {
        if (auto service = seen()) {
            service->setFanTargetRPM(session_, fanID, rpm,
                                     holding(service, true, std::move(reply)));
        }
    }
    void resetFanControl(WriteReply reply) override {
        if (auto service = seen()) {
            service->resetFanControl(std::move(reply));
        }
    }

  private:
    std::shared_ptr<HelperService> seen() {
        auto service = service_.lock();
        if (service) {
            service->noteRequest(session_, false);
        }
        return service;
    }
    // A write that succeeds and leaves a fan manual makes this connection one that holds a fan.
    WriteReply holding(const std::shared_ptr<HelperService>& service, bool manual,
                       WriteReply reply) {
        return [weak = std::weak_ptr(service), session = session_, manual,
                reply = std::move(reply)](bool success, std::optional<std::string> error) {
            if (success && manual) {
                if (auto owner = weak.lock()) {
                    owner->noteRequest(session, true);
                }
            }
            reply(success, std::move(error));
        };
    }

    std::weak_ptr<HelperService> service_;
    std::uint64_t session_;
};

std::shared_ptr<HelperService> HelperService::create() {
    return create(Options{});
}

std::shared_ptr<HelperService> HelperService::create(Options options) {
    bool runWatchdog = options.runWatchdog;
    auto service = std::shared_ptr<HelperService>(new HelperService(std::move(options)));
    service->fanService_.bridge()->setLateWriteHandler(
        [weak = std::weak_ptr<HelperService>(service)](SMCWriteID write) {
            if (auto owner = weak.lock()) {
                owner->lateWriteLanded(write);
            }
        });
    if (runWatchdog) {
        service->startWatchdog();
    }
    return service;
}

HelperService::HelperService(Options options)
    : clock_(std::move(options.clock)),
      beforeFanAccess_(std::move(options.beforeFanAccess)),
      lateWrites_(options.smc ? std::move(options.smc) : std::make_shared<SMCBridge>(),
                  kLateWriteWatch),
      fanService_(lateWrites_.fans()),
      watchdogState_{kWatchdogTimeoutSeconds, clock_->monotonicNow(), {}, false, false},
      listener_(std::string(kFanControlHelperServiceName),
                options.directory.value_or(xpc::ServiceDirectory::resolve())) {
    listener_.setDelegate(this);
}

HelperService::~HelperService() {
    stopWatchdog();
    listener_.invalidate();
}

void HelperService::stopWatchdog() {
    watchdog_.request_stop();
    if (watchdog_.joinable()) {
        if (watchdog_.get_id() == std::this_thread::get_id()) {
            watchdog_.detach();
        } else {
            watchdog_.join();
        }
    }
}

void HelperService::resumeListener() {
    handBackAtStartUp();
    listener_.resume();
}

void HelperService::handBackAtStartUp() {
    // Before any client: whatever an earlier run (killed, or crashed) left manual belongs to
    // nobody now. A running application's next tick writes its fans again.
    if (auto failure = handBack(HandBackFor::nobody)) {
        logMessage("helper start-up reset failed: " + *failure);
    } else {
        logMessage("helper reset fan control to auto at start-up");
    }
}

void HelperService::stop() {
    {
        std::lock_guard lock(fanLock_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    listener_.invalidate();
    // Joined here, not only in the destructor: the program ends with _exit and never destroys
    // the service, and a watchdog reset racing the hand-back below would only repeat it.
    stopWatchdog();
    const Instant giveUp = clock_->monotonicNow() + kStopPatience;
    for (;;) {
        auto failure = handBack(HandBackFor::nobody);
        if (!failure) {
            logMessage("helper reset fan control to auto on exit");
            return;
        }
        if (clock_->monotonicNow() >= giveUp) {
            logMessage("helper exits with a failed reset: " + *failure);
            return;
        }
        clock_->sleepUntil(clock_->monotonicNow() + Seconds(0.25), {});
    }
}

// ---------------------------------------------------------------- heartbeat state

void HelperService::touchHeartbeat() {
    std::lock_guard lock(stateLock_);
    watchdogState_.touch(clock_->monotonicNow());
}

void HelperService::setManualControl(bool active) {
    std::lock_guard lock(stateLock_);
    watchdogState_.setManualControl(active, clock_->monotonicNow());
}

void HelperService::setFanManual(std::int64_t fanID, bool active) {
    std::lock_guard lock(stateLock_);
    watchdogState_.setFanManual(fanID, active, clock_->monotonicNow());
}

HeartbeatWatchdogState HelperService::watchdogState() const {
    std::lock_guard lock(stateLock_);
    return watchdogState_;
}

void HelperService::requireFan(std::int64_t fanID, const char* keySuffix) {
    // Before any write: an index the machine does not have would set a phantom bit in the
    // forced-mode mask, or be answered as done, and arm the watchdog for a fan nobody holds.
    if (fanID < 0 || fanID >= fanService_.fanCount()) {
        throw SMCFanServiceError::missingFanKey(fanKey(fanID, keySuffix));
    }
}

template <class Write>
std::optional<std::string> HelperService::writeFan(std::optional<std::uint64_t> session,
                                                   Write&& write) {
    if (beforeFanAccess_) {
        beforeFanAccess_(FanAccess::write);
    }
    std::lock_guard lock(fanLock_);
    if (stopping_) {
        return std::string(kStoppingText);
    }
    // A client that timed out on this write has hung up, asked again on a new connection, and
    // may have handed the fans back there since: carried out now, the write would land after
    // that hand-back and make a fan manual that nobody holds. Looked at with the fans' turn
    // taken, so that no hand-back can come between the look and the write.
    if (session && clientHasLeft(*session)) {
        return std::string(kClientGoneText);
    }
    std::optional<std::string> failure;
    try {
        write();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // What the SMC gave no answer to may still land, after whatever hand-back comes next.
    keepUnansweredWrites();
    return failure;
}

bool HelperService::clientHasLeft(std::uint64_t session) const {
    std::function<bool()> peerHasHungUp;
    {
        std::lock_guard lock(sessionsLock_);
        auto found = sessions_.find(session);
        if (found == sessions_.end()) {
            return true;
        }
        peerHasHungUp = found->second.peerHasHungUp;
    }
    return peerHasHungUp();
}

std::optional<std::string> HelperService::handBack(HandBackFor whom) {
    bool handedBack = false;
    return handBackIf({}, whom, handedBack);
}

std::optional<std::string> HelperService::handBackIf(const std::function<bool()>& stillDue,
                                                     HandBackFor whom, bool& handedBack) {
    handedBack = false;
    if (beforeFanAccess_) {
        beforeFanAccess_(FanAccess::handBack);
    }
    // The outcome is noted with the fans' turn still taken: a client's write that came between
    // the hand-back and the note would have its fan forgotten, or undone by a retry it was owed
    // no longer.
    std::lock_guard lock(fanLock_);
    if (stillDue && !stillDue()) {
        return std::nullopt;
    }
    try {
        fanService_.resetAuto();
    } catch (const std::exception& error) {
        // Every write of it the SMC gave no answer to is kept, not only the failure reported.
        keepUnansweredWrites();
        // Any fan may still be manual: every one stays watched, so the watchdog tries again
        // (at its next tick when nobody speaks for the fans, else after its client's silence).
        std::lock_guard stateLock(stateLock_);
        watchdogState_.handBackFailed(whom == HandBackFor::nobody);
        return std::string(error.what());
    }
    // Every fan read automatic as it ended: a late write that carried one may set it again.
    lateWrites_.everyFanHandedBack();
    setManualControl(false);
    handedBack = true;
    return std::nullopt;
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
        lateWrites_.fansRead(fans);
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
    setFanMode(std::nullopt, fanID, enabled, std::move(reply));
}

void HelperService::setFanMode(std::optional<std::uint64_t> session, std::int64_t fanID,
                               bool enabled, WriteReply reply) {
    touchHeartbeat();
    // Only a write that makes a fan manual waits on its client: a release is never out of date.
    if (auto failure = writeFan(enabled ? session : std::nullopt, [&] {
            requireFan(fanID, "Md");
            fanService_.setManualMode(fanID, enabled);
            // Noted with the fans' turn still taken: the watch for late writes must never see
            // this fan manual while the helper does not yet count it as held.
            setFanManual(fanID, enabled);
        })) {
        reply(false, std::move(failure));
        return;
    }
    reply(true, std::nullopt);
}

void HelperService::setFanTargetRPM(std::int64_t fanID, double rpm, WriteReply reply) {
    setFanTargetRPM(std::nullopt, fanID, rpm, std::move(reply));
}

void HelperService::setFanTargetRPM(std::optional<std::uint64_t> session, std::int64_t fanID,
                                    double rpm, WriteReply reply) {
    touchHeartbeat();
    if (auto failure = writeFan(session, [&] {
            requireFan(fanID, "Mn");
            fanService_.setTargetRPM(fanID, rpm);
            // A target is only written to take control, so the fan counts as manual from here
            // on.
            setFanManual(fanID, true);
        })) {
        reply(false, std::move(failure));
        return;
    }
    reply(true, std::nullopt);
}

void HelperService::resetFanControl(WriteReply reply) {
    touchHeartbeat();
    if (auto failure = handBack(HandBackFor::client)) {
        reply(false, std::move(failure));
        return;
    }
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
    std::weak_ptr<xpc::Connection> weakConnection = connection;
    std::optional<std::uint64_t> admitted = admit(
        [weakConnection] {
            auto alive = weakConnection.lock();
            return !alive || alive->peerHasHungUp();
        },
        [weakConnection] {
            if (auto alive = weakConnection.lock()) {
                alive->invalidate();
            }
        });
    if (!admitted) {
        return false;
    }
    const std::uint64_t session = *admitted;
    connection->setExportedInterface(FanControlXPCInterfaceFactory::make());
    connection->setExportedObject(
        makeFanControlExport(std::make_shared<SessionEndpoint>(weak_from_this(), session)));
    std::weak_ptr<HelperService> weak = weak_from_this();
    connection->setInvalidationHandler([weak, session] {
        if (auto service = weak.lock()) {
            service->connectionEnded(session, "xpc connection invalidated");
        }
    });
    connection->setInterruptionHandler([weak, session] {
        if (auto service = weak.lock()) {
            service->connectionEnded(session, "xpc connection interrupted");
        }
    });
    connection->resume();
    return true;
}

std::optional<std::uint64_t> HelperService::admit(std::function<bool()> peerHasHungUp,
                                                  std::function<void()> close) {
    std::uint64_t session = 0;
    std::function<void()> closeEvicted;
    {
        std::lock_guard lock(sessionsLock_);
        std::size_t open = 0;
        Session* quietest = nullptr;
        for (auto& [id, entry] : sessions_) {
            if (entry.evicted) {
                continue;
            }
            ++open;
            if (!entry.holdsFan && (!quietest || entry.lastRequest < quietest->lastRequest)) {
                quietest = &entry;
            }
        }
        if (open >= kMaxConnections) {
            if (quietest == nullptr) {
                return std::nullopt;  // every place is held by a connection with a fan
            }
            quietest->evicted = true;
            closeEvicted = quietest->close;
        }
        session = nextSession_++;
        sessions_[session] = Session{std::move(peerHasHungUp), std::move(close),
                                     clock_->monotonicNow(), false, false};
    }
    if (closeEvicted) {
        closeEvicted();
    }
    touchHeartbeat();
    return session;
}

std::optional<HelperService::InProcessSession> HelperService::openSession(
    std::function<bool()> peerHasHungUp, std::function<void()> close) {
    std::optional<std::uint64_t> session = admit(std::move(peerHasHungUp), std::move(close));
    if (!session) {
        return std::nullopt;
    }
    return InProcessSession{*session,
                            std::make_shared<SessionEndpoint>(weak_from_this(), *session)};
}

void HelperService::endSession(std::uint64_t id) {
    connectionEnded(id, "in-process session ended");
}

std::size_t HelperService::connectionCount() const {
    std::lock_guard lock(sessionsLock_);
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(),
                      [](const auto& entry) { return !entry.second.evicted; }));
}

void HelperService::noteRequest(std::uint64_t session, bool holdsFan) {
    std::lock_guard lock(sessionsLock_);
    auto found = sessions_.find(session);
    if (found != sessions_.end()) {
        found->second.lastRequest = clock_->monotonicNow();
        found->second.holdsFan = found->second.holdsFan || holdsFan;
    }
}

void HelperService::connectionEnded(std::uint64_t session, const std::string& reason) {
    bool evicted = false;
    {
        std::lock_guard lock(sessionsLock_);
        auto found = sessions_.find(session);
        if (found != sessions_.end()) {
            evicted = found->second.evicted;
            sessions_.erase(found);
        }
    }
    // A connection the helper closed to make room held no fan: nothing of it to hand back.
    if (!evicted) {
        forceResetToAuto(reason);
    }
}

void HelperService::forceResetToAuto(const std::string& reason) {
    if (auto failure = handBack(HandBackFor::nobody)) {
        logMessage("helper forced reset failed (" + reason + "): " + *failure);
        return;
    }
    logMessage("helper forced reset fan control to auto (" + reason + ")");
}

// ---------------------------------------------------------------- watchdog

void HelperService::startWatchdog() {
    watchdog_ = std::jthread([this](std::stop_token stop) {
        Instant next = clock_->monotonicNow() + kWatchdogPeriod;
        while (clock_->sleepUntil(next, stop)) {
            try {
                watchdogTick();
            } catch (...) {
                // The next tick tries again; the watchdog itself must never stop.
            }
            next += kWatchdogPeriod;
            const Instant now = clock_->monotonicNow();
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
        reset = watchdogState_.shouldReset(clock_->monotonicNow());
    }
    if (reset) {
        watchdogHandBack();
    }
    handBackLateWrites();
}

void HelperService::watchdogHandBack() {
    // The silence (or the hand-back still owed) was judged before the fans' turn came: a request
    // served while the hand-back waited for it was a heartbeat, or a write that took a fan, and
    // handing back now would undo the write its client has just made. Judged again with the turn
    // taken, so no write can come between.
    bool owed = false;
    bool handedBack = false;
    auto failure = handBackIf(
        [this, &owed] {
            std::lock_guard lock(stateLock_);
            owed = watchdogState_.handBackOwed;
            return watchdogState_.shouldReset(clock_->monotonicNow());
        },
        HandBackFor::nobody, handedBack);
    if (failure) {
        logMessage("helper watchdog failed reset: " + *failure);
        return;
    }
    if (handedBack) {
        logMessage(owed ? "helper watchdog reset fan control to auto after a failed reset"
                        : "helper watchdog reset fan control to auto after missed heartbeat");
    }
}

void HelperService::keepUnansweredWrites() {
    lateWrites_.keepUnanswered(watchdogState(), clock_->monotonicNow());
}

void HelperService::handBackLateWrites() {
    std::lock_guard lock(fanLock_);
    if (!stopping_) {
        // Judged with the fans' turn taken, so that no write can make a fan manual between the
        // look and the hand-back.
        lateWrites_.atTick(watchdogState(), clock_->monotonicNow());
    }
}

std::size_t HelperService::lateWritesKept() {
    std::lock_guard lock(fanLock_);
    return lateWrites_.kept();
}

void HelperService::lateWriteLanded(SMCWriteID write) {
    // Not put off while the helper stops: this is a hand-back, not a write.
    std::lock_guard lock(fanLock_);
    lateWrites_.atLanding(write, watchdogState(), clock_->monotonicNow());
}

}  // namespace ordax
