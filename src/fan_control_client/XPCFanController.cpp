#include "fan_control_client/XPCFanController.hpp"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <variant>

#include "fan_control_protocol/FanReadingDTO.hpp"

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

template <class T>
using Outcome = std::variant<T, FanControllerError, ConnectionCut>;
template <class T>
using Resolve = std::function<void(Outcome<T>)>;

// Waits for whichever comes first, the outcome or the time limit; the later one changes nothing.
template <class T, class Operation>
T requestWithTimeout(std::chrono::duration<double> limit, const std::string& operationName,
                     Operation operation) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable completed;
        std::optional<Outcome<T>> outcome;
    };
    auto gate = std::make_shared<Gate>();
    Resolve<T> resolve = [gate](Outcome<T> outcome) {
        {
            std::lock_guard lock(gate->mutex);
            if (gate->outcome) {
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
    }
    Outcome<T> outcome = std::move(*gate->outcome);
    lock.unlock();
    if (auto* cut = std::get_if<ConnectionCut>(&outcome)) {
        throw *cut;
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
            resolve(FanControllerError::helperUnavailable());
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
      shared_(std::make_shared<Shared>()) {}

XPCFanController::~XPCFanController() {
    dropConnection();
}

std::shared_ptr<FanControlXPCProtocol> XPCFanController::helper(
    xpc::ErrorHandler errorHandler, std::shared_ptr<xpc::Connection>* used) {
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
                }
            };
            created->setInvalidationHandler(forget);
            created->setInterruptionHandler(forget);
            created->resume();
            shared_->connection = created;
        }
        connection = shared_->connection;
    }
    if (used != nullptr) {
        *used = connection;
    }
    xpc::RemoteProxy proxy = connection->remoteObjectProxy(std::move(errorHandler));
    if (!proxy.conformsTo(FanControlXPCInterfaceFactory::kProtocolName)) {
        throw FanControllerError::helperUnavailable();
    }
    return makeFanControlRemote(std::move(proxy));
}

void XPCFanController::dropConnection() {
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->helperValidated = false;
        connection = std::move(shared_->connection);
        shared_->connection.reset();
    }
    if (connection) {
        connection->setInvalidationHandler({});
        connection->setInterruptionHandler({});
        connection->invalidate();
    }
}

void XPCFanController::ensureHelperReady() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->helperValidated) {
            return;
        }
    }
    bool alive = false;
    try {
        alive = request<bool>("ping", [](FanControlXPCProtocol& remote, Resolve<bool> resolve) {
            remote.ping([resolve](bool answer) { resolve(answer); });
        });
    } catch (const ConnectionCut&) {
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
        "version", [](FanControlXPCProtocol& remote, Resolve<std::string> resolve) {
            remote.version([resolve](std::string text) { resolve(std::move(text)); });
        });
    if (!isVersion(version, kFanControlProtocolVersion)) {
        throw FanControllerError::helperError("Incompatible helper version " + version +
                                              ", requires " +
                                              std::string(kFanControlProtocolVersion) + "+");
    }
    std::lock_guard lock(shared_->mutex);
    shared_->helperValidated = true;
}

template <class T, class Send>
T XPCFanController::request(const std::string& operationName, Send send,
                            std::shared_ptr<xpc::Connection>* used) {
    return requestWithTimeout<T>(options_.requestTimeout, operationName, [&](Resolve<T> resolve) {
        std::shared_ptr<FanControlXPCProtocol> remote;
        try {
            remote = helper(resolveUndelivered(resolve), used);
        } catch (const FanControllerError& error) {
            resolve(error);
            return;
        }
        send(*remote, resolve);
    });
}

template <class T, class Send>
T XPCFanController::attempt(const std::string& operationName, bool checkReadiness, Send send) {
    std::shared_ptr<xpc::Connection> validated;
    std::shared_ptr<xpc::Connection> used;
    try {
        if (checkReadiness) {
            ensureHelperReady();
        }
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->helperValidated) {
                validated = shared_->connection;
            }
        }
        return request<T>(operationName, send, &used);
    } catch (const ConnectionCut&) {
        dropConnection();
        throw;
    } catch (const FanControllerError& error) {
        dropConnection();
        if (error.kind() == FanControllerError::Kind::helperUnavailable && used) {
            // The validated connection failing without a word was lost under the call before
            // its end was noticed (the helper died between two calls): as good as cut.
            if (used == validated) {
                throw ConnectionCut();
            }
            // Its end was noticed first, and the request went to a fresh connection that could
            // not be made: the helper is not running, which another attempt will not change.
            if (checkReadiness) {
                throw FanControllerError::helperTimedOut("ping");
            }
        }
        throw;
    } catch (...) {
        dropConnection();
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
    return withRetry([this] {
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
            });
    });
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
            });
    });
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
