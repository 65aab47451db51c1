#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "SimulatedMachine.hpp"
#include "WriteHold.hpp"
#include "platform/hwsim/Hwsim.hpp"

namespace ordax::hwsim {

// Who sent a request, as the socket reports it.
struct Peer {
    uid_t uid = 0;
    // Root or the daemon's own user: may write SMC keys and steer the simulation.
    bool privileged = false;
};

// The one place where requests are told apart (the protocol is described in
// platform/hwsim/Hwsim.hpp). Add a request by adding a row to its table.
class RequestHandler {
  public:
    RequestHandler(SimulatedMachine& machine, bool steppedTime);

    platform::HwsimMessage handle(const platform::HwsimMessage& request, const Peer& peer);

    // Answers one request frame body of either kind (a CBOR map or an SMC call frame): appends
    // the reply body to `reply`. False, with nothing appended, when the request is an SMC write
    // that "sim.hold-write" holds: its answer comes from takeReleasedReply() once a
    // "sim.release-write" has carried it out. Never throws.
    [[nodiscard]] bool answer(std::span<const std::uint8_t> request, const Peer& peer,
                              std::vector<std::uint8_t>& reply);

    // The reply body of the held write that the last "sim.release-write" carried out, once.
    std::optional<std::vector<std::uint8_t>> takeReleasedReply();

    // The CPU load the simulation uses in stepped time (set by "sim.set-load").
    double fixedCpuLoad() const { return fixedCpuLoad_; }

  private:
    using Handler =
        std::function<platform::HwsimMessage(const platform::HwsimMessage&, const Peer&)>;

    // Carries out one SMC call and appends its reply frame body.
    void answerSmcCall(std::uint32_t selector, std::span<const std::uint8_t> block, bool privileged,
                       std::vector<std::uint8_t>& reply);

    SimulatedMachine& machine_;
    bool steppedTime_;
    double fixedCpuLoad_ = 0.2;
    // Cleared by "sim.set-available" to play a machine that does not answer.
    bool available_ = true;
    // Requests other than test control, and those of them answered "not responding" while
    // unavailable, reported by "sim.counts": a test waits until a client has met the outage, or
    // sees how many requests reached the machine, instead of guessing how long that takes. The
    // reply also gives the SMC writes carried out, by key.
    std::int64_t received_ = 0;
    std::int64_t refused_ = 0;
    std::map<std::string, Handler, std::less<>> table_;
    WriteHold writeHold_;
    std::optional<std::vector<std::uint8_t>> releasedReply_;
    // An SMC call frame's blocks, kept so that answering one allocates nothing.
    std::vector<std::uint8_t> smcInput_;
    std::vector<std::uint8_t> smcOutput_;
};

}  // namespace ordax::hwsim
