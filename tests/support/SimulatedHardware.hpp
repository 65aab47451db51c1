#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/hwsim/Hwsim.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// Points this process at the machine on that socket (at nothing, for a path
// where none listens) for its lifetime, then restores the previous
// ORDAX_HWSIM_SOCKET. Both ways the performance-report library forgets the
// channels it read from the machine it knew, so none leaks from one test into
// the next.
class ScopedHwsimSocket {
  public:
    explicit ScopedHwsimSocket(const std::string& path);
    ~ScopedHwsimSocket();
    ScopedHwsimSocket(const ScopedHwsimSocket&) = delete;
    ScopedHwsimSocket& operator=(const ScopedHwsimSocket&) = delete;

  private:
    // Emptied before the library is told, so that it reads the restored place.
    std::optional<ScopedEnvironmentValue> value_;
};

// A private ordax-hwsim on a socket in a temporary folder, in stepped time
// (nothing changes until advance()) with a fixed seed; this process is pointed
// at it (ORDAX_HWSIM_SOCKET) until the fixture is destroyed, which stops it.
// Extra command-line options choose the machine profile ("--fan-type", "flt", ...).
// A machine on real time follows the clock and this computer's CPU load and
// answers no test control.
class SimulatedHardware {
  public:
    enum class Time { stepped, real };

    explicit SimulatedHardware(std::vector<std::string> options = {}, Time time = Time::stepped);
    ~SimulatedHardware();
    SimulatedHardware(const SimulatedHardware&) = delete;
    SimulatedHardware& operator=(const SimulatedHardware&) = delete;

    const std::string& socketPath() const { return socketPath_; }

    // The ordax-hwsim program built in this tree.
    static const char* programPath();

    // Test control; each throws std::runtime_error when the machine refuses.
    void advance(double seconds);
    void setLoad(double cpu, double gpu);
    void setKey(const std::string& key, const std::string& type, std::vector<std::uint8_t> bytes,
                bool writable = true);
    void removeKey(const std::string& key);
    // false: the machine answers every request but test control with kIOReturnNotResponding.
    void setAvailable(bool available);
    // How many requests other than test control reached the machine, how many of them it
    // answered "not responding" while unavailable, and the SMC writes it carried out, by key.
    struct RequestCounts {
        std::int64_t received = 0;
        std::int64_t refused = 0;
        std::map<std::string, std::int64_t> writes;
    };
    RequestCounts requestCounts();

    // A write stuck in the hardware: the next SMC write of `key` (e.g. "FS! ") is neither carried
    // out nor answered, and its writer waits, until releaseHeldWrite() carries it out and answers
    // it. isHoldingWrite() says whether that write has come and is held.
    void holdNextWrite(const std::string& key);
    bool isHoldingWrite();
    void releaseHeldWrite();

    // Freezes the machine's process (SIGSTOP): requests reach it but go
    // unanswered, as with hardware that hangs, until resume() (SIGCONT).
    // Destroying the fixture resumes a stalled machine before stopping it.
    void stall();
    void resume();

    // Any request; throws when the exchange fails (not when the status is an error).
    platform::HwsimMessage request(const platform::HwsimMessage& message);

  private:
    void control(const platform::HwsimMessage& message);

    TemporaryDirectory folder_;
    std::string socketPath_;
    pid_t pid_ = -1;
    std::unique_ptr<ScopedHwsimSocket> pointer_;
    // Tests move the machine on from a thread of their own while they change it from
    // the main one; the connection carries one exchange at a time.
    std::mutex exchange_;
    std::unique_ptr<platform::HwsimConnection> connection_;
};

// The machine of SimulatedHardware started on a socket path of the caller's choosing, returned
// once it listens, with a connection of the caller's own; nothing is pointed at it. A test that
// keeps this process pointed at one place starts one machine after another there with it. Throws
// std::runtime_error when the machine exits at start or does not listen in time.
struct StartedMachine {
    pid_t pid = -1;
    std::unique_ptr<platform::HwsimConnection> connection;
};
StartedMachine startSimulatedMachine(const std::string& socketPath,
                                     const std::vector<std::string>& options,
                                     SimulatedHardware::Time time);
// Stops a machine so started, stalled or not, and waits for its end.
void stopSimulatedMachine(pid_t pid);

// A machine started with startSimulatedMachine for as long as this lives: for tests of a
// process that was pointed at the place before any machine listened there.
class LateSimulatedMachine {
  public:
    LateSimulatedMachine(const std::string& socketPath, const std::vector<std::string>& options,
                         SimulatedHardware::Time time)
        : started_(startSimulatedMachine(socketPath, options, time)) {}
    ~LateSimulatedMachine() { stopSimulatedMachine(started_.pid); }
    LateSimulatedMachine(const LateSimulatedMachine&) = delete;
    LateSimulatedMachine& operator=(const LateSimulatedMachine&) = delete;

  private:
    StartedMachine started_;
};

}  // namespace ordax::test
