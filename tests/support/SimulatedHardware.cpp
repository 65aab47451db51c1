/*
 * Runs a simulated machine as a child process and turns test calls into messages exchanged with it
 * over a socket. Startup spawns the program and retries the connection until it listens; only then
 * is this process pointed at the socket. Commands go through control(), which builds on request()
 * and turns an error status into an exception, while queries use request() directly and check the
 * reply themselves. Stalling and resuming bypass the connection and signal the process instead.
 */
#include "support/SimulatedHardware.hpp"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/DefaultSignals.hpp"
#include "support/IOReportScript.hpp"

extern char** environ;

namespace ordax::test {

namespace {

// Starting a sanitised daemon on a loaded machine can take a while; a
// generous bound only matters when something is broken.
constexpr auto kStartDeadline = std::chrono::seconds(60);

}  // namespace

ScopedHwsimSocket::ScopedHwsimSocket(const std::string& path)
    : value_(std::in_place, "ORDAX_HWSIM_SOCKET", path) {
    // The variable must already hold the new path here, because this call makes the platform layer
    // take notice of the change.
    platform::hwsimSocketPathChanged();
    IOReportScript::handBackToMachine();
}

ScopedHwsimSocket::~ScopedHwsimSocket() {
    // Resetting here restores the old variable before the two calls below. Left to member
    // destruction, it would be restored only after them.
    value_.reset();
    platform::hwsimSocketPathChanged();
    IOReportScript::handBackToMachine();
}

StartedMachine startSimulatedMachine(const std::string& socketPath,
                                     const std::vector<std::string>& options,
                                     SimulatedHardware::Time time) {
    std::vector<std::string> arguments = {SimulatedHardware::programPath(), "--socket", socketPath,
                                          "--seed", "1"};
    if (time == SimulatedHardware::Time::stepped) {
        arguments.push_back("--stepped-time");
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    // These pointers lead into the strings of `arguments`, so that vector must not change until
    // the spawn is done.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    StartedMachine started;
    // It is ended with SIGTERM.
    const DefaultSignalsSpawnAttributes attributes;
    if (::posix_spawn(&started.pid, argv[0], nullptr, attributes.get(), argv.data(), environ) !=
        0) {
        throw std::runtime_error("cannot start ordax-hwsim");
    }

    auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (!started.connection) {
        int status = 0;
        // With WNOHANG this gives 0 while the child runs. Its pid means that it has ended and is
        // now collected, so nothing is left to stop before throwing.
        if (::waitpid(started.pid, &status, WNOHANG) == started.pid) {
            throw std::runtime_error("ordax-hwsim exited at start");
        }
        started.connection = platform::HwsimConnection::open(socketPath);
        if (!started.connection) {
            if (std::chrono::steady_clock::now() > deadline) {
                // The caller never receives the pid when this throws, so the child has to be ended
                // here.
                stopSimulatedMachine(started.pid);
                throw std::runtime_error("ordax-hwsim did not start listening");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return started;
}

void stopSimulatedMachine(pid_t pid) {
    // A pid of -1, the default in StartedMachine, would make kill signal every process it is
    // permitted to, and 0 this process's own group.
    if (pid > 0) {
        // A stopped process would keep SIGTERM pending and never exit.
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

SimulatedHardware::SimulatedHardware(std::vector<std::string> options, Time time)
    : socketPath_((folder_ / "hwsim.sock").string()) {
    // Other users (the refused-writer tests) must be able to reach the socket.
    ::chmod(folder_.path().c_str(), 0755);
    // If this throws, the destructor does not run, but folder_ is already built and is still
    // removed.
    StartedMachine started = startSimulatedMachine(socketPath_, options, time);
    pid_ = started.pid;
    connection_ = std::move(started.connection);
    pointer_ = std::make_unique<ScopedHwsimSocket>(socketPath_);
}

const char* SimulatedHardware::programPath() {
    return ORDAX_HWSIM_PROGRAM;
}

SimulatedHardware::~SimulatedHardware() {
    // The connection and the pointer go first, while the machine still runs. The folder with the
    // socket outlives the process, since members are destroyed after this body.
    connection_.reset();
    pointer_.reset();
    stopSimulatedMachine(pid_);
}

platform::HwsimMessage SimulatedHardware::request(const platform::HwsimMessage& message) {
    // Held from sending to receiving, so that two threads cannot take each other's replies.
    std::lock_guard lock(exchange_);
    auto reply = connection_ ? connection_->call(message) : std::nullopt;
    if (!reply) {
        throw std::runtime_error("the simulated machine did not answer");
    }
    return *reply;
}

void SimulatedHardware::control(const platform::HwsimMessage& message) {
    auto reply = request(message);
    if (platform::hwsimStatus(reply) != 0) {
        throw std::runtime_error("the simulated machine refused " + message.value("op", ""));
    }
}

void SimulatedHardware::advance(double seconds) {
    // In slices, so that no one request outlasts the connection's reply limit however slow the
    // machine: five simulated minutes in one took 5.8 s under ThreadSanitizer on two busy cores.
    constexpr double kSlice = 10.0;
    // 25 seconds go out as 10, 10 and 5; exactly 10 skips the loop and is sent once below. The
    // lock is released between slices, so another thread's request may come in between.
    while (seconds > kSlice) {
        control({{"op", "sim.advance"}, {"seconds", kSlice}});
        seconds -= kSlice;
    }
    control({{"op", "sim.advance"}, {"seconds", seconds}});
}

void SimulatedHardware::setLoad(double cpu, double gpu) {
    control({{"op", "sim.set-load"}, {"cpu", cpu}, {"gpu", gpu}});
}

void SimulatedHardware::setKey(const std::string& key, const std::string& type,
                               std::vector<std::uint8_t> bytes, bool writable) {
    control({{"op", "sim.set-key"},
             {"key", key},
             {"type", type},
             {"bytes", platform::HwsimMessage::binary(std::move(bytes))},
             {"writable", writable}});
}

void SimulatedHardware::stall() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) {
        throw std::runtime_error("cannot stall ordax-hwsim");
    }
    // The signal only marks the process; once this returns it has stopped.
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well as an end; WIFSTOPPED tells them apart, so a
    // machine that died instead counts as a failure.
    if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
        throw std::runtime_error("ordax-hwsim did not stop");
    }
}

void SimulatedHardware::resume() {
    if (pid_ <= 0 || ::kill(pid_, SIGCONT) != 0) {
        throw std::runtime_error("cannot resume ordax-hwsim");
    }
}

void SimulatedHardware::removeKey(const std::string& key) {
    control({{"op", "sim.remove-key"}, {"key", key}});
}

void SimulatedHardware::setAvailable(bool available) {
    control({{"op", "sim.set-available"}, {"available", available}});
}

void SimulatedHardware::holdNextWrite(const std::string& key) {
    control({{"op", "sim.hold-write"}, {"key", key}});
}

bool SimulatedHardware::isHoldingWrite() {
    auto reply = request({{"op", "sim.write-hold"}});
    auto state = reply.find("state");
    // The status alone is not enough: the state must be present and a string before it is
    // compared.
    if (platform::hwsimStatus(reply) != 0 || state == reply.end() || !state->is_string()) {
        throw std::runtime_error("the simulated machine refused sim.write-hold");
    }
    return *state == "holding";
}

void SimulatedHardware::releaseHeldWrite() {
    control({{"op", "sim.release-write"}});
}

SimulatedHardware::RequestCounts SimulatedHardware::requestCounts() {
    auto reply = request({{"op", "sim.counts"}});
    auto field = [&](const char* name) {
        auto found = reply.find(name);
        // Checked for each field, so an error status or a missing or non-integer count throws
        // instead of passing as zero.
        if (platform::hwsimStatus(reply) != 0 || found == reply.end() ||
            !found->is_number_integer()) {
            throw std::runtime_error("the simulated machine refused sim.counts");
        }
        return found->get<std::int64_t>();
    };
    RequestCounts counts{field("received"), field("refused"), {}};
    const auto writes = reply.find("writes");
    if (writes == reply.end() || !writes->is_object()) {
        throw std::runtime_error("the simulated machine refused sim.counts");
    }
    for (const auto& [key, count] : writes->items()) {
        if (!count.is_number_integer()) {
            throw std::runtime_error("the simulated machine refused sim.counts");
        }
        counts.writes[key] = count.get<std::int64_t>();
    }
    return counts;
}

}  // namespace ordax::test
