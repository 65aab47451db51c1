#include "support/FanControlHelperProcess.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fan_control_client/FanControlXPCProtocol.hpp"

extern char** environ;

namespace ordax::test {

namespace {

constexpr auto kStartDeadline = std::chrono::seconds(30);

}  // namespace

FanControlHelperProcess::FanControlHelperProcess()
    : directory_(platform::xpc::ServiceDirectory::at(folder_.path())) {
    // This process's environment, with the service directory pointed at the private folder.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "ORDAX_XPC_DIR=", 14) != 0) {
            variables.emplace_back(*entry);
        }
    }
    variables.push_back("ORDAX_XPC_DIR=" + folder_.path().string());
    std::vector<char*> environment;
    for (auto& variable : variables) {
        environment.push_back(variable.data());
    }
    environment.push_back(nullptr);
    std::string program = programPath();
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environment.data()) != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start OrdaxFanControlHelper");
    }
    auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (!accepting()) {
        if (!running()) {
            throw std::runtime_error("OrdaxFanControlHelper exited at start");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("OrdaxFanControlHelper did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FanControlHelperProcess::~FanControlHelperProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

const char* FanControlHelperProcess::programPath() {
    return ORDAX_FAN_CONTROL_HELPER_PROGRAM;
}

bool FanControlHelperProcess::accepting() const {
    // The socket file appears at bind, a moment before the helper listens on it.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

bool FanControlHelperProcess::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::filesystem::path FanControlHelperProcess::socketPath() const {
    return directory_.socketPath(kFanControlHelperServiceName);
}

}  // namespace ordax::test
