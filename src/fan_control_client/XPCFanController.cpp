#include "fan_control_client/XPCFanController.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "fan_control_client/UnseenWriteDoubts.hpp"
#include "fan_control_protocol/FanReadingDTO.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {

namespace xpc = platform::xpc;

namespace {

constexpr const char* kInvalidFanReadingText = "Fan helper sent an invalid fan reading";

// "Fan helper unavailable" for a request whose connection was cut after it went out: the helper
// went away under it, as one that restarts does. This is the one failure a fresh connection may
// cure, so the call makes one more attempt.
class ConnectionCut final : public FanControllerError {
  public:
    ConnectionCut() : FanControllerError(FanControllerError::helperUnavailable()) {}
};

// "Fan helper unavailable" for a request the connection could not deliver: no helper to connect
// to, or a connection that had lost its helper and could not reach it again. The helper is not
// running now, which is what a "ping" that timed out says to the callers.
class Undelivered final : public FanControllerError {
  public:
    Undelivered() : FanControllerError(FanControllerError::helperUnavailable()) {}
};

template <class T>
using Outcome = std::variant<T, FanControllerError, ConnectionCut, Undelivered>;
template <class T>
using Resolve = std::function<void(Outcome<T>)>;

// Waits for whichever comes first, the outcome or the time limit; the later one changes nothing
// but a call of `timedOut` or, for a reply, of `arrivedLate` (with the helper's failure text, empty
// for a success). Both run under the gate's lock, so
// that whoever keeps track of the replies still owed sees the time-out and an outcome just after it
// in the order they happened.
template <class T, class Operation>
T requestWithTimeout(std::chrono::duration<double> limit, const std::string& operationName,
                     Operation operation, std::function<void()> timedOut,
                     std::function<void(bool succeeded, const std::string& failure)> arrivedLate) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable completed;
        std::optional<Outcome<T>> outcome;
    };
    auto gate = std::make_shared<Gate>();
    Resolve<T> resolve = [gate, arrivedLate = std::move(arrivedLate)](Outcome<T> outcome) {
        {
            std::unique_lock lock(gate->mutex);
            if (gate->outcome) {
                // Only a reply says the helper answers: a connection cut or lost after the
                // time-out brings none, and says nothing of what the helper did.
                if (std::holds_alternative<T>(outcome)) {
                    arrivedLate(true, {});
                } else if (auto* failure = std::get_if<FanControllerError>(&outcome)) {
                    arrivedLate(false, failure->what());
                }
                return;
            }
            gate->outcome.emplace(std::move(outcome));
        }
        gate->completed.notify_all();
    };
    operation(resolve);

    std::unique_lock lock(gate->mutex);
    if (!gate->completed.wait_for(lock, limit, [&] { return gate->outcome.has_value(); })) {
        gate->outcome.emplace(FanControllerError::helperTimedOut(operationName));
        timedOut();
    }
    Outcome<T> outcome = std::move(*gate->outcome);
    lock.unlock();
    if (auto* cut = std::get_if<ConnectionCut>(&outcome)) {
        throw *cut;
    }
    if (auto* undelivered = std::get_if<Undelivered>(&outcome)) {
        throw *undelivered;
    }
    if (auto* error = std::get_if<FanControllerError>(&outcome)) {
        throw *error;
    }
    return std::get<T>(std::move(outcome));
}

// Resolves a request whose message the connection could not deliver, or whose reply it could not
// bring. A helper that cannot be connected to fails at once, and only a cut connection is worth
// another attempt: nothing about a missing or refused socket changes within a call.
template <class T>
xpc::ErrorHandler resolveUndelivered(Resolve<T> resolve) {
    return [resolve = std::move(resolve)](const xpc::XPCError& error) {
        if (dynamic_cast<const xpc::XPCConnectionInterrupted*>(&error) != nullptr) {
            resolve(ConnectionCut());
        } else {
            resolve(Undelivered());
        }
    };
}

bool isWholeInteger(std::string_view piece, std::int64_t& value) {
    // An optional sign, then digits only.
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        if (!piece.empty() && piece.front() == '-') {
            return false;
        }
    }
    const char* end = piece.data() + piece.size();
    auto [stop, error] = std::from_chars(piece.data(), end, value);
    return error == std::errc() && stop == end && !piece.empty() && piece != "-";
}

bool isFiniteReading(const FanReadingDTO& dto) {
    return std::isfinite(dto.minRPM) && std::isfinite(dto.maxRPM) &&
           std::isfinite(dto.currentRPM) && std::isfinite(dto.targetRPM);
}

Outcome<std::monostate> writeOutcome(bool success, const std::optional<std::string>& error,
                                     const char* failureText) {
    if (success) {
        return std::monostate{};
    }
    return FanControllerError::helperError(error ? *error : std::string(failureText));
}

}  // namespace

struct XPCFanController::Shared {
    std::mutex mutex;
    std::shared_ptr<xpc::Connection> connection;
    bool helperValidated = false;
    // Counts the connections dropped or lost, so that a readiness check that passed on one of
    // them does not vouch for the one that replaced it.
    std::uint64_t generation = 0;
    // The requests waiting for their replies, by connection. One that is dropped while requests
    // of other threads wait on it is closed only when the last of them is done: a failure of one
    // request must not fail the others.
    struct InUse {
        int waiting = 0;
        bool dropped = false;
    };
    std::map<std::shared_ptr<xpc::Connection>, InUse> inUse;
    // Numbers the requests, so that a late reply can tell whether it is the one still owed.
    std::uint64_t lastRequest = 0;
    // A request on the current connection (or to the test remote) that timed out and has had no
    // reply since: the helper has not got to it, and would get to a new one only after it.
    struct OwedReply {
        std::uint64_t request;
        std::string operationName;
        std::chrono::steady_clock::time_point since;
        // A write that takes a fan, which one, and when it was sent (on the contact schedule's
        // clock).
        bool takesFan = false;
        std::int64_t fan = 0;
        Instant sentAt{};
    };
    std::optional<OwedReply> owed;
    // The writes that take a fan whose fate went unseen, and a hand-back the helper has not been
    // told of. A write the helper answered as left unanswered by the machine is watched by that
    // helper, which hands it back when it lands, for as long as the connection it answered on is
    // the current one; otherwise nobody watches it for us.
    UnseenWriteDoubts doubts;
    // What the last late reply that succeeded did to the fans, until the caller takes it.
    LateFanReplies lateReplies;
    // When the last attempt found no helper to connect to.
    std::optional<Instant> unreachableSince;
    // Told when an owed reply is no longer owed.
    std::condition_variable owedSettled;

    explicit Shared(Seconds lateWriteWindow) : doubts(lateWriteWindow) {}

    // Call with the mutex held. Names the connection to the doubts while it is the current one:
    // every drop or loss moves the generation on before another connection is made.
    std::optional<UnseenWriteDoubts::Watcher> watcherOf(
        const std::shared_ptr<xpc::Connection>& used) const {
        if (used && used == connection) {
            return generation;
        }
        return std::nullopt;
    }
    // Call with the mutex held: the owed reply will not come (its connection ended or was given
    // up), so a write among it may land unseen.
    void forgetOwed() {
        if (owed && owed->takesFan) {
            doubts.doubted(owed->sentAt, owed->fan, std::nullopt);
        }
        owed.reset();
        owedSettled.notify_all();
    }
};

XPCFanController::XPCFanController(std::string serviceName,
                                   std::shared_ptr<FanControlXPCProtocol> testRemote)
    : XPCFanController(std::move(serviceName), std::move(testRemote), Options{}) {}

XPCFanController::XPCFanController(std::string serviceName,
                                   std::shared_ptr<FanControlXPCProtocol> testRemote,
                                   Options options)
    : serviceName_(std::move(serviceName)),
      testRemote_(std::move(testRemote)),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>(options_.lateWriteWindow)) {}

XPCFanController::~XPCFanController() {
    dropConnection();
}

std::shared_ptr<FanControlXPCProtocol> XPCFanController::helper(
    xpc::ErrorHandler errorHandler, std::shared_ptr<xpc::Connection>& used) {
    if (testRemote_) {
        return testRemote_;
    }
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->connection) {
            auto created = xpc::Connection::toPrivilegedService(
                serviceName_, options_.directory.value_or(xpc::ServiceDirectory::resolve()));
            created->setRemoteObjectInterface(FanControlXPCInterfaceFactory::make());
            // Either handler forgets the connection it belongs to, and only that one: a late
            // handler of an earlier connection must not cost the current one its validation.
            auto forget = [weakShared = std::weak_ptr<Shared>(shared_),
                           weakConnection = std::weak_ptr<xpc::Connection>(created)] {
                auto shared = weakShared.lock();
                auto lost = weakConnection.lock();
                if (!shared || !lost) {
                    return;
                }
                std::lock_guard lock(shared->mutex);
                if (shared->connection == lost) {
                    shared->connection.reset();
                    shared->helperValidated = false;
                    ++shared->generation;
                    shared->forgetOwed();
                    // A request sent after the loss connects it again; once the last such
                    // request is done, nothing else will use it.
                    if (auto found = shared->inUse.find(lost); found != shared->inUse.end()) {
                        found->second.dropped = true;
                    }
                }
            };
            created->setInvalidationHandler(forget);
            created->setInterruptionHandler(forget);
            created->resume();
            shared_->connection = created;
        }
        connection = shared_->connection;
        // Held from here, so that no drop closes it before the request has gone out.
        ++shared_->inUse[connection].waiting;
    }
    xpc::RemoteProxy proxy = connection->remoteObjectProxy(std::move(errorHandler));
    if (!proxy.conformsTo(FanControlXPCInterfaceFactory::kProtocolName)) {
        release(connection);
        throw FanControllerError::helperUnavailable();
    }
    used = connection;
    return makeFanControlRemote(std::move(proxy));
}

void XPCFanController::release(const std::shared_ptr<xpc::Connection>& connection) {
    bool close = false;
    {
        std::lock_guard lock(shared_->mutex);
        auto found = shared_->inUse.find(connection);
        if (found == shared_->inUse.end() || --found->second.waiting > 0) {
            return;
        }
        close = found->second.dropped;
        shared_->inUse.erase(found);
    }
    if (close) {
        connection->invalidate();
    }
}

void XPCFanController::dropConnection(const std::shared_ptr<xpc::Connection>& only) {
    std::shared_ptr<xpc::Connection> connection;
    bool close = false;
    {
        std::lock_guard lock(shared_->mutex);
        // A connection already lost or replaced is not this caller's to drop: the current one
        // may carry another thread's request.
        if (only && shared_->connection != only) {
            return;
        }
        shared_->helperValidated = false;
        ++shared_->generation;
        shared_->forgetOwed();
        connection = std::move(shared_->connection);
        shared_->connection.reset();
        if (connection) {
            auto found = shared_->inUse.find(connection);
            if (found != shared_->inUse.end()) {
                found->second.dropped = true;
            } else {
                close = true;
            }
        }
    }
    if (connection) {
        connection->setInvalidationHandler({});
        connection->setInterruptionHandler({});
    }
    if (close) {
        connection->invalidate();
    }
}

void XPCFanController::ensureHelperReady(std::shared_ptr<xpc::Connection>& used) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->helperValidated) {
            return;
        }
        generation = shared_->generation;
    }
    bool alive = false;
    try {
        alive = request<bool>(
            "ping",
            [](FanControlXPCProtocol& remote, Resolve<bool> resolve) {
                remote.ping([resolve](bool answer) { resolve(answer); });
            },
            used);
    } catch (const ConnectionCut&) {
        throw;
    } catch (const Undelivered&) {
        throw;
    } catch (const FanControllerError& error) {
        // A helper that cannot be reached reads as a "ping" that timed out, only without the
        // wait: whoever asked treats a helper that is not running as a slow one, never as a
        // reason to turn to the fans itself.
        if (error.kind() == FanControllerError::Kind::helperUnavailable) {
            throw FanControllerError::helperTimedOut("ping");
        }
        throw;
    }
    if (!alive) {
        throw FanControllerError::helperUnavailable();
    }
    std::string version = request<std::string>(
        "version",
        [](FanControlXPCProtocol& remote, Resolve<std::string> resolve) {
            remote.version([resolve](std::string text) { resolve(std::move(text)); });
        },
        used);
    if (!isVersion(version, kFanControlProtocolVersion)) {
        throw FanControllerError::helperError("Incompatible helper version " + version +
                                              ", requires " +
                                              std::string(kFanControlProtocolVersion) + "+");
    }
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation == generation) {
        shared_->helperValidated = true;
    }
}

template <class T, class Send>
T XPCFanController::request(const std::string& operationName, Send send,
                            std::shared_ptr<xpc::Connection>& used,
                            LateFanReplies::Effect lateEffect, std::int64_t takenFan) {
    std::uint64_t number = 0;
    const bool takesFan = lateEffect == LateFanReplies::Effect::fanTaken;
    const Instant sentAt = options_.clock->monotonicNow();
    {
        std::lock_guard lock(shared_->mutex);
        number = ++shared_->lastRequest;
    }
    std::shared_ptr<xpc::Connection> connection;
    std::optional<UnseenWriteDoubts::Watcher> watcher;
    bool sent = false;
    // The helper owes the reply only on the connection it is still reached through: one that
    // was cut or dropped brings no reply, only its error, and a new connection owes nothing. A
    // write that takes a fan and went out on such a connection may still land unseen.
    auto timedOut = [&] {
        std::lock_guard lock(shared_->mutex);
        if (sent && shared_->connection == connection) {
            shared_->owed =
                Shared::OwedReply{number,   operationName, std::chrono::steady_clock::now(),
                                  takesFan, takenFan,      sentAt};
        } else if (sent && takesFan) {
            shared_->doubts.doubted(sentAt, takenFan, std::nullopt);
        }
    };
    auto arrivedLate = [weakShared = std::weak_ptr<Shared>(shared_), number, lateEffect, takesFan,
                        takenFan, sentAt](bool succeeded, const std::string& failure) {
        if (auto shared = weakShared.lock()) {
            std::lock_guard lock(shared->mutex);
            const bool owedHere = shared->owed && shared->owed->request == number;
            if (owedHere) {
                shared->owed.reset();
                shared->owedSettled.notify_all();
            }
            // The helper answered that the machine kept the write past its limit: the machine
            // may carry it out yet. The helper that says so watches it while it is reached on
            // this connection.
            if (!succeeded && takesFan && SMCBridgeError::describesUnansweredWrite(failure)) {
                shared->doubts.doubted(
                    sentAt, takenFan,
                    owedHere ? shared->watcherOf(shared->connection) : std::nullopt);
            }
            // The helper did what its caller gave up on: the fans are as it left them.
            shared->lateReplies.arrived = true;
            if (succeeded && lateEffect != LateFanReplies::Effect::none) {
                shared->lateReplies.effect = lateEffect;
            }
        }
    };
    struct Release {
        XPCFanController& controller;
        std::shared_ptr<xpc::Connection>& connection;
        ~Release() {
            if (connection) {
                controller.release(connection);
            }
        }
    } release{*this, connection};
    try {
        return requestWithTimeout<T>(
            options_.requestTimeout, operationName,
            [&](Resolve<T> resolve) {
                std::shared_ptr<FanControlXPCProtocol> remote;
                try {
                    remote = helper(resolveUndelivered(resolve), connection);
                } catch (const FanControllerError& error) {
                    resolve(error);
                    return;
                }
                if (connection) {
                    used = connection;
                    std::lock_guard lock(shared_->mutex);
                    watcher = shared_->watcherOf(connection);
                }
                sent = true;
                send(*remote, resolve);
            },
            timedOut, std::move(arrivedLate));
    } catch (const ConnectionCut&) {
        // The helper went away with the write read or on its way: the machine may carry it out
        // after the next helper's start-up hand-back, and nobody watches it.
        if (takesFan && sent) {
            std::lock_guard lock(shared_->mutex);
            shared_->doubts.doubted(sentAt, takenFan, std::nullopt);
        }
        throw;
    } catch (const FanControllerError& error) {
        if (takesFan && sent && error.kind() == FanControllerError::Kind::helperError &&
            SMCBridgeError::describesUnansweredWrite(error.what())) {
            std::lock_guard lock(shared_->mutex);
            shared_->doubts.doubted(sentAt, takenFan, watcher);
        }
        throw;
    }
}

bool XPCFanController::replyOwed() {
    std::lock_guard lock(shared_->mutex);
    return shared_->owed.has_value();
}

std::optional<std::string> XPCFanController::awaitOwedReply() {
    {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->owed) {
            return std::nullopt;
        }
        // A reply late by less than a request's own time limit is still waited for: a helper
        // held up for a moment is served as soon as it runs again. Later than that it is taken
        // as hung, and calls fail without waiting until it answers.
        const auto graceEnd =
            shared_->owed->since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       options_.requestTimeout);
        shared_->owedSettled.wait_until(lock, graceEnd, [&] { return !shared_->owed; });
        if (!shared_->owed) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() - shared_->owed->since < options_.longestOwedReply) {
            return shared_->owed->operationName;
        }
    }
    // A helper that is alive never leaves a request unanswered for this long; a reply lost on
    // the way must not keep it away for good. The next request goes to a fresh connection.
    dropConnection();
    return std::nullopt;
}

template <class T, class Send>
T XPCFanController::attempt(const std::string& operationName, bool checkReadiness, Send send,
                            LateFanReplies::Effect lateEffect, std::int64_t takenFan) {
    std::shared_ptr<xpc::Connection> used;
    // A helper that has not answered the last request it timed out on (stopped, or stuck in a
    // call) would answer a new one only after it: the call fails as that one did.
    if (std::optional<std::string> owed = awaitOwedReply()) {
        throw FanControllerError::helperTimedOut(*owed);
    }
    // A helper that could not be reached a moment ago is not asked again yet: like one that owes
    // a reply, it costs its callers one contact a while, not one connection per call.
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->unreachableSince &&
            options_.clock->monotonicNow() - *shared_->unreachableSince <
                options_.unreachableHoldOff) {
            throw FanControllerError::helperTimedOut("ping");
        }
        shared_->unreachableSince.reset();
    }
    try {
        if (checkReadiness) {
            ensureHelperReady(used);
        }
        return request<T>(operationName, send, used, lateEffect, takenFan);
    } catch (const ConnectionCut&) {
        dropConnection(used);
        throw;
    } catch (const Undelivered&) {
        // A fresh connection could not be made, or one that had lost its link (the helper died
        // after the ping, or after the readiness check, before that was noticed) could not make
        // it again. Either way the helper is not running now, which another attempt would not
        // change, and it reads as the readiness check's failure would.
        dropConnection(used);
        {
            std::lock_guard lock(shared_->mutex);
            shared_->unreachableSince = options_.clock->monotonicNow();
        }
        throw FanControllerError::helperTimedOut("ping");
    } catch (const FanControllerError& error) {
        // A time-out keeps the connection the helper owes its reply on: the reply says when
        // it can be asked again, and a fresh connection would only queue behind it.
        if (error.kind() == FanControllerError::Kind::helperTimedOut && replyOwed()) {
            throw;
        }
        dropConnection(used);
        throw;
    } catch (...) {
        dropConnection(used);
        throw;
    }
}

template <class Body>
auto XPCFanController::withRetry(Body body) {
    try {
        return body();
    } catch (const ConnectionCut&) {
        // The attempt has dropped the cut connection; the next one connects afresh.
    }
    try {
        return body();
    } catch (const ConnectionCut& cut) {
        throw static_cast<const FanControllerError&>(cut);
    }
}

std::vector<FanLimits> XPCFanController::readFans() {
    tellHandBackMadeElsewhere();
    std::vector<FanLimits> fans = withRetry([this] {
        return attempt<std::vector<FanLimits>>(
            "readFans", true,
            [](FanControlXPCProtocol& remote, Resolve<std::vector<FanLimits>> resolve) {
                remote.readFans([resolve](xpc::Array elements, std::optional<std::string> error) {
                    if (error) {
                        resolve(FanControllerError::helperError(*error));
                        return;
                    }
                    std::vector<FanLimits> fans;
                    fans.reserve(elements.size());
                    for (const xpc::Value& element : elements) {
                        auto dto = element.object<FanReadingDTO>();
                        if (!dto || !isFiniteReading(*dto)) {
                            resolve(FanControllerError::helperError(kInvalidFanReadingText));
                            return;
                        }
                        fans.push_back(dto->toModel());
                    }
                    resolve(std::move(fans));
                });
            });
    });
    noteReading(fans);
    return fans;
}

void XPCFanController::noteReading(const std::vector<FanLimits>& fans) {
    std::lock_guard lock(shared_->mutex);
    const auto current = shared_->watcherOf(shared_->connection);
    shared_->doubts.ranOut(options_.clock->monotonicNow(), current);
    shared_->doubts.landed(fans, current);
}

void XPCFanController::fansReadLocally(const std::vector<FanLimits>& fans) {
    noteReading(fans);
}

void XPCFanController::fanTakenLocally(std::int64_t fanID) {
    std::lock_guard lock(shared_->mutex);
    shared_->doubts.kept(fanID);
}

void XPCFanController::fansHandedBackLocally() {
    std::lock_guard lock(shared_->mutex);
    shared_->doubts.handedBack();
}

void XPCFanController::tellHandBackMadeElsewhere() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->doubts.ranOut(options_.clock->monotonicNow(),
                               shared_->watcherOf(shared_->connection));
        if (!shared_->doubts.handBackUntold()) {
            return;
        }
    }
    try {
        resetAuto();
        // The caller asked for a read, and learns of the hand-back as of one it had given up on:
        // the helper carried it out after every request sent before, a late write's included.
        std::lock_guard lock(shared_->mutex);
        shared_->lateReplies.effect = LateFanReplies::Effect::handedBack;
    } catch (const FanControllerError& error) {
        // A helper that does not answer is told at the next read; the read fails as the
        // hand-back did, since the helper would answer it only after that one.
        if (error.kind() == FanControllerError::Kind::helperTimedOut) {
            throw;
        }
        // One that answered, even with a failure, has heard it: its own retries take over.
        std::lock_guard lock(shared_->mutex);
        shared_->doubts.handBackTold();
    }
}

void XPCFanController::handBackMadeElsewhere() {
    std::lock_guard lock(shared_->mutex);
    shared_->doubts.handBackMadeElsewhere(options_.clock->monotonicNow());
}

void XPCFanController::setManualMode(std::int64_t fanID, bool enabled) {
    withRetry([&] {
        attempt<std::monostate>(
            "setFanMode", true,
            [&](FanControlXPCProtocol& remote, Resolve<std::monostate> resolve) {
                remote.setFanMode(fanID, enabled,
                                  [resolve](bool success, std::optional<std::string> error) {
                                      resolve(writeOutcome(success, error, "setFanMode failed"));
                                  });
            },
            enabled ? LateFanReplies::Effect::fanTaken : LateFanReplies::Effect::none, fanID);
    });
    if (enabled) {
        std::lock_guard lock(shared_->mutex);
        shared_->doubts.kept(fanID);
    }
}

void XPCFanController::setTargetRPM(std::int64_t fanID, double rpm) {
    withRetry([&] {
        attempt<std::monostate>(
            "setFanTargetRPM", true,
            [&](FanControlXPCProtocol& remote, Resolve<std::monostate> resolve) {
                remote.setFanTargetRPM(
                    fanID, rpm, [resolve](bool success, std::optional<std::string> error) {
                        resolve(writeOutcome(success, error, "setFanTargetRPM failed"));
                    });
            });
    });
}

void XPCFanController::resetAuto() {
    withRetry([&] {
        attempt<std::monostate>(
            "resetFanControl", true,
            [](FanControlXPCProtocol& remote, Resolve<std::monostate> resolve) {
                remote.resetFanControl([resolve](bool success, std::optional<std::string> error) {
                    resolve(writeOutcome(success, error, "resetFanControl failed"));
                });
            },
            LateFanReplies::Effect::handedBack);
    });
    std::lock_guard lock(shared_->mutex);
    shared_->doubts.handedBack();
}

LateFanReplies XPCFanController::takeLateReplies() {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->lateReplies, LateFanReplies{});
}

bool XPCFanController::requestMayStillLand() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->owed || shared_->lateReplies.effect == LateFanReplies::Effect::fanTaken) {
        return true;
    }
    // A dropped connection is closed only once its last request is done: until then the helper
    // may still carry out what it read there.
    if (std::any_of(shared_->inUse.begin(), shared_->inUse.end(),
                    [](const auto& entry) { return entry.second.dropped; })) {
        return true;
    }
    const auto current = shared_->watcherOf(shared_->connection);
    shared_->doubts.ranOut(options_.clock->monotonicNow(), current);
    return shared_->doubts.mayStillLand(current);
}

std::optional<std::string> XPCFanController::helperVersion() {
    try {
        return withRetry([this] {
            return attempt<std::string>(
                "version", false, [](FanControlXPCProtocol& remote, Resolve<std::string> resolve) {
                    remote.version([resolve](std::string text) { resolve(std::move(text)); });
                });
        });
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::int64_t> XPCFanController::parseVersion(std::string_view text) {
    std::vector<std::int64_t> components;
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        std::int64_t value = 0;
        if (!piece.empty() && isWholeInteger(piece, value)) {
            components.push_back(value);
        }
        if (dot == std::string_view::npos) {
            return components;
        }
        text.remove_prefix(dot + 1);
    }
}

bool XPCFanController::isVersion(std::string_view version, std::string_view atLeast) {
    std::vector<std::int64_t> a = parseVersion(version);
    std::vector<std::int64_t> b = parseVersion(atLeast);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::int64_t left = i < a.size() ? a[i] : 0;
        std::int64_t right = i < b.size() ? b[i] : 0;
        if (left != right) {
            return left > right;
        }
    }
    return true;
}

}  // namespace ordax
