#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "RequestHandler.hpp"
#include "SimulatedMachine.hpp"
#include "platform/host_cpu_load/HostCPULoad.hpp"

namespace ordax::hwsim {

// Serves the simulated machine on a Unix socket from one thread: accepts
// clients, answers their requests in order, and (unless time is stepped by
// requests) moves the model on with the real clock and this machine's CPU load.
class HwsimServer {
  public:
    HwsimServer(std::string socketPath, SimulatedMachine& machine, RequestHandler& handler,
                bool steppedTime);
    ~HwsimServer();
    HwsimServer(const HwsimServer&) = delete;
    HwsimServer& operator=(const HwsimServer&) = delete;

    // Creates the socket (readable and writable by every user: writes to the
    // SMC are checked per peer). An error text when that fails.
    std::optional<std::string> listen();

    // Serves until stopFd (a signalfd) becomes readable.
    void run(int stopFd);

  private:
    struct Client {
        int fd = -1;
        Peer peer;
        std::vector<std::uint8_t> pending;
    };

    void accept();
    // false when the client must be dropped.
    bool serve(Client& client);
    void catchUp();

    std::string socketPath_;
    SimulatedMachine& machine_;
    RequestHandler& handler_;
    bool steppedTime_;
    int listenFd_ = -1;
    std::vector<Client> clients_;
    std::chrono::steady_clock::time_point lastStep_;
    std::chrono::steady_clock::time_point lastLoadSample_;
    std::optional<platform::HostCPULoadInfo> lastTicks_;
    double cpuLoad_ = 0.0;
};

}  // namespace ordax::hwsim
