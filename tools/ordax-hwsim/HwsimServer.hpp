#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include "RequestHandler.hpp"
#include "SimulatedMachine.hpp"
#include "platform/host_cpu_load/HostCPULoad.hpp"
#include "platform/unix_socket/UnixSocket.hpp"

namespace ordax::hwsim {

// Serves the simulated machine on a Unix socket from one thread: accepts
// clients, answers each one's requests in order, and (unless time is stepped by
// requests) moves the model on with the real clock and this machine's CPU load.
//
// No client can stall another: sockets are never waited on. A client is read
// from only when none of its requests waits to be answered; one whose replies
// pile up is not read from until it takes them, and is dropped when it takes
// none for platform::kHwsimSendTimeout.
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

    // More clients than this at once are turned away at the door.
    static constexpr std::size_t kMaxClients = 128;

  private:
    struct Client {
        explicit Client(int socket, Peer who);
        int fd = -1;
        Peer peer;
        platform::FrameAssembler input;
        // Replies not yet taken, from `sent` on.
        std::vector<std::uint8_t> output;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point waitingSince;
        // Its last request is a write the machine holds: nothing more is read from it or
        // answered until that write is released and answered.
        bool awaitingHeldWrite = false;
    };

    void accept();
    // Each returns false when the client must be dropped.
    bool receive(Client& client);
    bool answer(Client& client);
    bool flush(Client& client);
    // Hands the answer of a released write to the client that sent it, if it is still here.
    void answerReleasedWrite();
    // Appends one reply body to the client's replies as a frame.
    void queueReply(Client& client);
    static bool backedUp(const Client& client);
    // Not read from or answered for now: its replies pile up, or it waits on a held write.
    static bool paused(const Client& client);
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
    std::vector<pollfd> pollList_;
    std::vector<Client> keptClients_;
    // The reply being framed; kept so that its memory serves every reply.
    std::vector<std::uint8_t> replyFrame_;
    platform::CborAppender replyEncoder_;
};

}  // namespace ordax::hwsim
