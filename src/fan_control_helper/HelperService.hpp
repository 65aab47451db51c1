#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fan_control_helper/LateWriteHandBack.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "platform/xpc/Connection.hpp"
#include "shared/Clock.hpp"
#include "shared/HeartbeatWatchdogState.hpp"
#include "telemetry_bridge/SMCFanService.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"

namespace ordax {

// The privileged fan-control helper: serves the fan-control protocol to the application, writes
// the fans through the SMC, and hands every fan back to the system when the application falls
// silent for more than 10 s while fans are manual, at once when any connection is lost, when the
// helper starts (a fresh helper has no client, so a manual fan belongs to nobody) and when it
// stops.
//
// Every request, on any connection, is the one shared heartbeat. Peers other than root and members
// of the socket's group are refused before anything else happens. A hand-back counts only when it
// was done: after a failed one the fans stay watched and the watchdog tries again, at its next
// tick when the hand-back was owed to nobody in particular (no client speaks for the fans then, so
// no client's requests may put it off), else after the client's silence. A write that
// would make or keep a fan manual is refused when its client has hung up before the write reached
// the fans: nobody waits for it, and it would land after whatever the client sent since. A write
// the SMC never answered may still land after a hand-back: every such write, of a client's write,
// of a hand-back or of a reset alike, is kept as itself with the fans it may leave manual
// (LateWriteRecords). When the SMC tells that it landed, the helper hands back each of that
// write's fans that reads manual and that no client holds now (a fan a client holds is that
// client's: its own writes and its connection's end decide); a landing while the helper stops is
// handed back too, and one whose hand-back failed is handed back by the watchdog's next tick.
// For kLateWriteWatch after each such write the watchdog also hands back, once, what it changes,
// for an SMC that carries a write out without telling; a fan whose bit a mask write only carried
// (another program's, manual when the mask was read) only once it read automatic since (or the
// helper reset it), and once. As the watch ends, one last look hands back every fan the write
// could have set that reads manual, so that an untold landing leaves no fan manual past it. Then
// that write is left to its own landing, and a fan another program puts in manual mode stays that
// program's: another program that keeps its fan is reset at most twice for one such write.
class HelperService final : public FanControlXPCProtocol,
                            public platform::xpc::ListenerDelegate,
                            public std::enable_shared_from_this<HelperService> {
  public:
    static constexpr double kWatchdogTimeoutSeconds = 10.0;
    static constexpr Seconds kWatchdogPeriod{2.0};
    // Connections served at once. A new client beyond them takes the place of the quietest
    // connection that holds no fan; when every one holds a fan, it is refused.
    static constexpr std::size_t kMaxConnections = 16;
    // How long stop() keeps trying to hand the fans back.
    static constexpr Seconds kStopPatience{5.0};
    // How long after a fan write the SMC gave no answer to the watchdog looks for that write
    // landing. A live SMC answers within a millisecond, and the call gives up after 5 s; a write
    // still kept a minute past that belongs to a machine that has stopped working, and its fans
    // go back at its own landing or at the next start of the helper. Bounded, because while the
    // watch lasts a fan of that write's that another program puts in manual mode is handed back
    // too: the helper cannot tell that program's write from its own late one. It ends sooner once
    // the SMC has told that the write landed and the helper has handed it back.
    static constexpr Seconds kLateWriteWatch{60.0};

    enum class FanAccess { write, handBack };

    struct Options {
        std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
        // Where to listen; by default the system's service directory (or ORDAX_XPC_DIR).
        std::optional<platform::xpc::ServiceDirectory> directory;
        // Tests drive watchdogTick() themselves.
        bool runWatchdog = true;
        // The SMC the fans are written through; by default the machine's (an SMCBridge).
        std::shared_ptr<SMCKeyValueAccess> smc;
        // Tests only: called on the serving thread when a fan write or a hand-back is about to
        // take its turn at the fans, so that a test can hold it there.
        std::function<void(FanAccess)> beforeFanAccess;
    };

    static std::shared_ptr<HelperService> create();
    static std::shared_ptr<HelperService> create(Options options);
    ~HelperService() override;
    HelperService(const HelperService&) = delete;
    HelperService& operator=(const HelperService&) = delete;

    // Hands every fan back, then starts listening; throws platform::xpc::XPCError when the socket
    // cannot be created.
    void resumeListener();
    // The start-up hand-back alone, for a service that serves without a socket.
    void handBackAtStartUp();
    // Stops listening, refuses every further fan write and hands every fan back (trying for at
    // most kStopPatience). For every way out of the program; the second call does nothing.
    void stop();

    void ping(BoolReply reply) override;
    void version(TextReply reply) override;
    void readFans(FansReply reply) override;
    void setFanMode(std::int64_t fanID, bool enabled, WriteReply reply) override;
    void setFanTargetRPM(std::int64_t fanID, double rpm, WriteReply reply) override;
    void resetFanControl(WriteReply reply) override;

    bool shouldAcceptNewConnection(
        const std::shared_ptr<platform::xpc::Connection>& connection) override;

    // A connection served without a socket (an in-process client): kept as a socket's is, its
    // requests the heartbeat, its end a hand-back, evicted or refused at kMaxConnections.
    struct InProcessSession {
        std::uint64_t id = 0;
        std::shared_ptr<FanControlXPCProtocol> endpoint;
    };
    // `peerHasHungUp` answers whether its client is gone; `close` is how the helper closes it to
    // make room, after which endSession() is still due. Empty when refused.
    std::optional<InProcessSession> openSession(std::function<bool()> peerHasHungUp,
                                                std::function<void()> close);
    void endSession(std::uint64_t id);
    // One watchdog check; the watchdog thread runs it every 2 s. Hands the fans back after a
    // client's silence, while a hand-back made on nobody's behalf is still owed, and while a late
    // write of the helper's own may land.
    void watchdogTick();
    // What a check that found the silence too long, or a hand-back still owed, does: the
    // hand-back, which waits for the fans' turn like any write and gives up when it is no longer
    // due by then (a request came, a client took a fan, a hand-back succeeded; a test that
    // schedules the turn runs it once its check is due).
    void watchdogHandBack();
    HeartbeatWatchdogState watchdogState() const;
    // The fan writes the SMC gave no answer to that are still kept, watched or waiting for their
    // landing.
    std::size_t lateWritesKept();
    // Connections being served (not counting those already being closed).
    std::size_t connectionCount() const;
    const std::filesystem::path& socketPath() const { return listener_.socketPath(); }

  private:
    class SessionEndpoint;
    // One accepted connection as the helper keeps track of it.
    struct Session {
        // Whether its client is gone.
        std::function<bool()> peerHasHungUp;
        // Closes it; its end comes later through connectionEnded().
        std::function<void()> close;
        Instant lastRequest;
        // Whether a fan write of this connection made or kept a fan manual.
        bool holdsFan = false;
        // Closed by the helper to make room; its end hands nothing back.
        bool evicted = false;
    };

    explicit HelperService(Options options);

    void touchHeartbeat();
    void setManualControl(bool active);
    void setFanManual(std::int64_t fanID, bool active);
    // Refuses an index outside [0, fan count) with the fan service's error naming the key the
    // operation would use; call with fanLock_ held.
    void requireFan(std::int64_t fanID, const char* keySuffix);
    void startWatchdog();
    void stopWatchdog();
    // Runs one fan write with fanLock_ held; its failure text, if any. A write that leaves a fan
    // manual on behalf of `session` is refused once that connection's client has hung up.
    template <class Write>
    std::optional<std::string> writeFan(std::optional<std::uint64_t> session, Write&& write);
    // Whether the client of a connection is gone (or the connection is no longer served).
    bool clientHasLeft(std::uint64_t session) const;
    void setFanMode(std::optional<std::uint64_t> session, std::int64_t fanID, bool enabled,
                    WriteReply reply);
    void setFanTargetRPM(std::optional<std::uint64_t> session, std::int64_t fanID, double rpm,
                         WriteReply reply);
    // On whose behalf a hand-back is made: a client's request, or nobody's (start-up, a
    // connection's end, the watchdog, a stop).
    enum class HandBackFor { client, nobody };
    // Hands every fan back; the failure text when that failed, and every fan stays watched. A
    // failed one made on nobody's behalf is owed: the watchdog tries again at its next tick,
    // however often clients speak, until a hand-back succeeds or a client takes a fan.
    std::optional<std::string> handBack(HandBackFor whom);
    // The same, only while `stillDue` (asked with the fans' turn taken) holds; `handedBack` says
    // whether it went ahead and succeeded.
    std::optional<std::string> handBackIf(const std::function<bool()>& stillDue, HandBackFor whom,
                                          bool& handedBack);
    void forceResetToAuto(const std::string& reason);
    // Keeps every write the SMC gave no answer to since the last call; call with fanLock_ held,
    // after each fan operation.
    void keepUnansweredWrites();
    // A watchdog tick's part: hands back what a watched or landed late write may have left
    // manual.
    void handBackLateWrites();
    // The SMC tells that a write it gave no answer to has landed after all: handed back at once.
    void lateWriteLanded(SMCWriteID write);
    // Takes a new connection into the sessions, evicting the quietest one that holds no fan when
    // all places are taken; empty when every place is held by a connection with a fan.
    std::optional<std::uint64_t> admit(std::function<bool()> peerHasHungUp,
                                       std::function<void()> close);
    void noteRequest(std::uint64_t session, bool holdsFan);
    void connectionEnded(std::uint64_t session, const std::string& reason);

    const std::shared_ptr<const Clock> clock_;
    const std::function<void(FanAccess)> beforeFanAccess_;
    // The fan service keeps no state but its operations read, then write, shared keys such as the
    // forced-mode mask: requests from several connections and the watchdog take turns here.
    std::mutex fanLock_;
    // Under fanLock_: the fans, and the fan writes the SMC gave no answer to, until each landed
    // and was handed back.
    LateWriteHandBack lateWrites_;
    SMCFanService& fanService_;
    // Set (under fanLock_) once the helper stops: no fan is written after its last hand-back.
    bool stopping_ = false;
    mutable std::mutex stateLock_;
    HeartbeatWatchdogState watchdogState_;
    platform::xpc::Listener listener_;

    mutable std::mutex sessionsLock_;
    std::map<std::uint64_t, Session> sessions_;
    std::uint64_t nextSession_ = 1;

    std::jthread watchdog_;
};

}  // namespace ordax
