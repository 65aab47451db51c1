#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fan_control_client/FanControllerError.hpp"
#include "fan_control_client/HelperFanController.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "shared/Clock.hpp"
#include "shared/Protocols.hpp"

namespace ordax {

// Reads and commands the fans through the privileged fan-control helper.
//
// The connection is made on the first request and dropped after every failure but a time-out; one
// dropped while requests of other threads wait on it is closed once they have their replies. Once
// per connection, before the first real request, the helper must answer "ping" with true and report
// a protocol version of at least 0.3.0. Each request waits at most `requestTimeout` for its reply.
// A helper that cannot be connected to (no socket, or nobody listening, also when it went away
// during the readiness check) fails the call at once, after one connect, as a "ping" that timed
// out: to its callers a helper that is not running is one that does not answer, never a reason to
// turn away from it. Calls in the next `unreachableHoldOff` fail the same way without a connect. A
// call whose connection is cut while a request waits for its reply, as when the helper restarts, is
// tried once more on a fresh connection; no other failure is: a time-out, a ping answered false or
// a failure the helper reported ends the call. So a call costs at most one reply time-out. A
// time-out keeps its connection and the helper owes the reply: calls in the next `requestTimeout`
// wait for it, and later ones fail at once as that request did, until it arrives (or the connection
// is cut, or `longestOwedReply` has passed). A stopped helper costs about two waits, not one a
// call. Every request doubles as the helper's heartbeat.
//
// The machine carries out what the helper sent it, however late, whatever the helper answered and
// whether the helper lived: each write that takes a fan and whose fate went unseen counts, as
// itself, as one that may still land for `lateWriteWindow` from when it was sent (see
// requestMayStillLand() and UnseenWriteDoubts), so that a fan found manual then is handed back as
// Ordax's: once early, and once more at the first read after its window, by when it can no longer
// land.
//
// Safe to share between threads; a request waiting for its reply does not hold up others.
class XPCFanController final : public HelperFanController {
  public:
    struct Options {
        std::chrono::duration<double> requestTimeout{0.5};
        // How long a reply that a timed-out request still waits for keeps the calls away.
        std::chrono::duration<double> longestOwedReply{60.0};
        // How long a helper that could not be connected to keeps the calls away: each fails at
        // once, as that one did, without a connection. Shorter than the control loop's contact
        // interval (2 s), so that its scheduled call always connects.
        std::chrono::duration<double> unreachableHoldOff{1.5};
        // How long a write that takes a fan may still land once its fate went unseen: it got no
        // reply, its connection ended while it waited, or the helper answered that the machine
        // left it unanswered. The machine's link gives up on a write after 5 s; a write still
        // kept a minute after it was sent belongs to a machine that has stopped working. The
        // helper watches its own late writes for as long.
        std::chrono::duration<double> lateWriteWindow{60.0};
        // What the hold-off is measured on: the contact schedule's clock, which the control loop
        // shares (the replies' own waits are real time, whatever the clock).
        std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
        // Where the helper's socket is; by default the system's service directory.
        std::optional<platform::xpc::ServiceDirectory> directory;
    };

    // With a test remote no connection is ever made: every request goes to it.
    explicit XPCFanController(std::string serviceName,
                              std::shared_ptr<FanControlXPCProtocol> testRemote = nullptr);
    XPCFanController(std::string serviceName, std::shared_ptr<FanControlXPCProtocol> testRemote,
                     Options options);
    ~XPCFanController() override;
    XPCFanController(const XPCFanController&) = delete;
    XPCFanController& operator=(const XPCFanController&) = delete;

    std::vector<FanLimits> readFans() override;
    void setManualMode(std::int64_t fanID, bool enabled) override;
    void setTargetRPM(std::int64_t fanID, double rpm) override;
    void resetAuto() override;
    // A write or hand-back whose reply came after its call had failed with a time-out.
    LateFanReplies takeLateReplies() override;
    // A reply still owed, a request waiting on a dropped connection not yet closed, a late write
    // not yet taken, a write whose fate went unseen and that no helper watches for us and that
    // owes a hand-back for a fan the last read found manual (its own fan, the first time it reads
    // manual within the write's `lateWriteWindow`; any fan, on the first read after that window),
    // or a hand-back the helper has not been told of.
    bool requestMayStillLand() override;
    // The next read first tells the helper of the hand-back (within `lateWriteWindow`), unless a
    // write that takes a fan goes through first.
    void handBackMadeElsewhere() override;
    // What the local side did in this one's place reaches the writes in doubt as this side's own
    // reads, writes that take a fan and answered hand-backs do.
    void fansReadLocally(const std::vector<FanLimits>& fans) override;
    void fanTakenLocally(std::int64_t fanID) override;
    void fansHandedBackLocally() override;
    // The helper's version text, also of a helper too old to use; absent when it cannot be asked.
    std::optional<std::string> helperVersion() override;
    // Whether the helper owes the reply to a request that timed out on the current connection.
    bool replyOwed();

    // Dotted decimal components; pieces that are not whole integers are skipped.
    static std::vector<std::int64_t> parseVersion(std::string_view text);
    // Component-wise comparison, a missing component counting as 0.
    static bool isVersion(std::string_view version, std::string_view atLeast);

  private:
    struct Shared;

    // Gives the connection the request goes out on through `used`, held open for the request
    // until it calls `release`.
    std::shared_ptr<FanControlXPCProtocol> helper(platform::xpc::ErrorHandler errorHandler,
                                                  std::shared_ptr<platform::xpc::Connection>& used);
    void release(const std::shared_ptr<platform::xpc::Connection>& connection);
    // Tells the writes in doubt what a read found.
    void noteReading(const std::vector<FanLimits>& fans);
    // Hands the fans back through the helper when another side did so in its place.
    void tellHandBackMadeElsewhere();
    void ensureHelperReady(std::shared_ptr<platform::xpc::Connection>& used);
    // Drops `only` if it is still the current connection; without it, the current one.
    void dropConnection(const std::shared_ptr<platform::xpc::Connection>& only = nullptr);
    // The operation of the request whose reply the helper still owes, once a short grace for it
    // has passed; one owed too long is given up with its connection.
    std::optional<std::string> awaitOwedReply();
    // One request and its reply, on the current connection, which it gives through `used`.
    // `lateEffect`: what the request did to the fans should its reply succeed after the time-out;
    // `takenFan`: the fan a write that takes one takes.
    template <class T, class Send>
    T request(const std::string& operationName, Send send,
              std::shared_ptr<platform::xpc::Connection>& used,
              LateFanReplies::Effect lateEffect = LateFanReplies::Effect::none,
              std::int64_t takenFan = 0);
    template <class T, class Send>
    T attempt(const std::string& operationName, bool checkReadiness, Send send,
              LateFanReplies::Effect lateEffect = LateFanReplies::Effect::none,
              std::int64_t takenFan = 0);
    template <class Body>
    auto withRetry(Body body);

    const std::string serviceName_;
    const std::shared_ptr<FanControlXPCProtocol> testRemote_;
    const Options options_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ordax
