/*
 * Runs the helper program as a child process and learns its state from the kernel, without
 * connecting to it. start() builds an environment, spawns the child and polls until listening()
 * finds its socket; running() and signalAndWait() then collect its end with waitpid. They share
 * pid_, which is above zero while a child has not been collected and goes back to -1 once it has.
 * An exit status can be collected once, so after running() has returned false signalAndWait() has
 * nothing to give.
 */
#include "support/FanControlHelperProcess.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "support/DefaultSignals.hpp"

extern char** environ;

namespace ordax::test {

namespace {

constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kExitDeadline = std::chrono::seconds(30);
// The kernel's flag on a socket that accepts connections, as /proc/net/unix shows it.
constexpr const char* kAcceptingFlags = "00010000";

}  // namespace

FanControlHelperProcess::FanControlHelperProcess()
    : directory_(platform::xpc::ServiceDirectory::at(folder_.path())) {
    start();
}

FanControlHelperProcess::~FanControlHelperProcess() {
    // A pid of -1 must not reach kill(), which would take it as every process this user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

const char* FanControlHelperProcess::programPath() {
    return ORDAX_FAN_CONTROL_HELPER_PROGRAM;
}

void FanControlHelperProcess::start() {
    if (running()) {
        throw std::runtime_error("OrdaxFanControlHelper is already running");
    }
    // This process's environment, with the service directory pointed at the private folder.
    std::vector<std::string> variables;
    // An inherited ORDAX_XPC_DIR is left out, so that the entry added below is the single one; 14
    // is the length of the name with its equals sign.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "ORDAX_XPC_DIR=", 14) != 0) {
            variables.emplace_back(*entry);
        }
    }
    variables.push_back("ORDAX_XPC_DIR=" + folder_.path().string());
    // These pointers lead into the strings of variables, which must not grow from here on: moving
    // the strings would leave the pointers dangling.
    std::vector<char*> environment;
    for (auto& variable : variables) {
        environment.push_back(variable.data());
    }
    environment.push_back(nullptr);
    std::string program = programPath();
    char* argv[] = {program.data(), nullptr};
    // The stop-signal tests send it SIGINT, SIGTERM and SIGHUP.
    const DefaultSignalsSpawnAttributes attributes;
    if (::posix_spawn(&pid_, argv[0], nullptr, attributes.get(), argv, environment.data()) != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start OrdaxFanControlHelper");
    }
    auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (!listening()) {
        // A child that dies early ends the wait here instead of using up the 30 seconds.
        if (!running()) {
            throw std::runtime_error("OrdaxFanControlHelper exited at start");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("OrdaxFanControlHelper did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool FanControlHelperProcess::listening() const {
    std::ifstream table("/proc/net/unix");
    const std::string path = socketPath().string();
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        // The path is the last column, so it is compared with the end of the line. The size test
        // comes first because the subtraction would wrap around on a shorter line.
        if (line.size() <= path.size() ||
            line.compare(line.size() - path.size(), path.size(), path) != 0) {
            continue;
        }
        // A socket shows its path as soon as it is bound, but has the accepting flag only after
        // listen(). Matching the path alone would let a test connect too early.
        std::istringstream fields(line);
        std::string slot, references, protocol, flags;
        fields >> slot >> references >> protocol >> flags;
        if (flags == kAcceptingFlags) {
            return true;
        }
    }
    return false;
}

bool FanControlHelperProcess::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, and its pid once it has ended
    // and is now collected.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::optional<int> FanControlHelperProcess::signalAndWait(int signal) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    ::kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // This is the raw wait status, to be read with WIFEXITED or WIFSIGNALED: a program
            // that SIGTERM killed has WTERMSIG 15.
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::filesystem::path FanControlHelperProcess::socketPath() const {
    return directory_.socketPath(kFanControlHelperServiceName);
}

}  // namespace ordax::test
