#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fan_control_client/FanControlXPCProtocol.hpp"
#include "platform/xpc/Connection.hpp"
#include "shared/Clock.hpp"
#include "shared/HeartbeatWatchdogState.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {

// The privileged fan-control helper: serves the fan-control protocol to the application, writes
// the fans through the SMC, and hands every fan back to the system when the application falls
// silent for more than 10 s while fans are manual, or at once when any connection is lost.
//
// Every request, on any connection, is the one shared heartbeat. Peers other than root and members
// of the socket's group are refused before anything else happens.
class HelperService final : public FanControlXPCProtocol,
                            public platform::xpc::ListenerDelegate,
                            public std::enable_shared_from_this<HelperService> {
  public:
    static constexpr double kWatchdogTimeoutSeconds = 10.0;
    static constexpr std::chrono::seconds kWatchdogPeriod{2};

    struct Options {
        std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
        // Where to listen; by default the system's service directory (or ORDAX_XPC_DIR).
        std::optional<platform::xpc::ServiceDirectory> directory;
        // Tests drive watchdogTick() themselves.
        bool runWatchdog = true;
    };

    static std::shared_ptr<HelperService> create();
    static std::shared_ptr<HelperService> create(Options options);
    ~HelperService() override;
    HelperService(const HelperService&) = delete;
    HelperService& operator=(const HelperService&) = delete;

    // Starts listening; throws platform::xpc::XPCError when the socket cannot be created.
    void resumeListener();
    // Serves until the listener ends (in practice, until the process does).
    void run();

    void ping(BoolReply reply) override;
    void version(TextReply reply) override;
    void readFans(FansReply reply) override;
    void setFanMode(std::int64_t fanID, bool enabled, WriteReply reply) override;
    void setFanTargetRPM(std::int64_t fanID, double rpm, WriteReply reply) override;
    void resetFanControl(WriteReply reply) override;

    bool shouldAcceptNewConnection(
        const std::shared_ptr<platform::xpc::Connection>& connection) override;

    // One watchdog check; the watchdog thread runs it every 2 s.
    void watchdogTick();
    HeartbeatWatchdogState watchdogState() const;
    const std::filesystem::path& socketPath() const { return listener_.socketPath(); }

  private:
    explicit HelperService(Options options);

    void touchHeartbeat();
    void setManualControl(bool active);
    void startWatchdog();
    void forceResetToAuto(const std::string& reason);

    const std::shared_ptr<const Clock> clock_;
    // The fan service keeps no state but its operations read, then write, shared keys such as the
    // forced-mode mask: requests from several connections and the watchdog take turns here.
    std::mutex fanLock_;
    SMCFanService fanService_;
    mutable std::mutex stateLock_;
    HeartbeatWatchdogState watchdogState_;
    platform::xpc::Listener listener_;

    std::mutex watchdogMutex_;
    std::condition_variable watchdogWake_;
    bool watchdogStopping_ = false;
    std::thread watchdog_;
};

}  // namespace ordax
