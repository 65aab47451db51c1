// What one telemetry sample costs against what its exchanges with the simulated machine cost at
// the least: the same number of round trips of a bare Unix-socket ping-pong with another
// process, which does nothing but send each message back. Compare the medians of the two: the
// time, and on a loaded machine the CPU time of both ends (cpu_with_peer_us: this process and
// the process that answers it, per sample).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unix_socket/UnixSocket.hpp"
#include "support/AllocationsPerIteration.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/IOReportSampler.hpp"
#include "telemetry_bridge/NativePowerManagementSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SystemTelemetryProvider.hpp"

namespace {

// CPU time this process and the peer process have used so far, in microseconds: the peer's from
// the scheduler's own count (/proc/PID/schedstat, nanoseconds), since its CPU is no less a part
// of each exchange than ours.
double cpuWithPeerMicroseconds(pid_t peer) {
    timespec own{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    double nanoseconds = static_cast<double>(own.tv_sec) * 1e9 + static_cast<double>(own.tv_nsec);
    std::ifstream stat("/proc/" + std::to_string(peer) + "/schedstat");
    double peerNanoseconds = 0;
    stat >> peerNanoseconds;
    return (nanoseconds + peerNanoseconds) / 1000;
}

// Counts, per iteration, the CPU time of both ends of the exchanges while it lives.
class CPUWithPeerPerIteration {
  public:
    CPUWithPeerPerIteration(benchmark::State& state, pid_t peer)
        : state_(state), peer_(peer), before_(cpuWithPeerMicroseconds(peer)) {}
    ~CPUWithPeerPerIteration() {
        state_.counters["cpu_with_peer_us"] = benchmark::Counter(
            cpuWithPeerMicroseconds(peer_) - before_, benchmark::Counter::kAvgIterations);
    }
    CPUWithPeerPerIteration(const CPUWithPeerPerIteration&) = delete;
    CPUWithPeerPerIteration& operator=(const CPUWithPeerPerIteration&) = delete;

  private:
    benchmark::State& state_;
    pid_t peer_;
    double before_;
};

// The process that serves the simulated machine's socket.
pid_t machineProcess(const std::string& socketPath) {
    const int fd = ordax::platform::connectUnixSocket(socketPath);
    const auto credentials = fd >= 0 ? ordax::platform::peerCredentials(fd) : std::nullopt;
    if (fd >= 0) {
        ::close(fd);
    }
    return credentials ? credentials->pid : -1;
}

// About the size of one request or reply of an SMC read, the bulk of a sample's exchanges.
constexpr std::size_t kMessageBytes = 96;

// A sample's provider as the application composes it.
struct Telemetry {
    Telemetry()
        : provider(
              std::make_shared<ordax::AppleSMCSnapshotSampler>(
                  std::make_shared<ordax::SMCBridge>(), std::make_shared<ordax::IOReportSampler>()),
              std::make_shared<ordax::NativePowerManagementSampler>()) {
        provider.emitSample();  // key discovery, the report's priming sample, the CPU counters
    }
    ordax::SystemTelemetryProvider provider;
};

// Passes the bytes of every connection made to its socket on to the machine's, counting the
// frames the clients send: the number of exchanges the process makes while it is pointed here.
class CountingRelay {
  public:
    CountingRelay(std::string machinePath, std::string path)
        : machinePath_(std::move(machinePath)), path_(std::move(path)) {
        listenFd_ = ordax::platform::listenOnUnixSocket(path_, 0600, 8);
        if (listenFd_ < 0 || ::pipe(stop_.data()) != 0) {
            throw std::runtime_error("cannot listen for the relay");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        (void)::write(stop_[1], "x", 1);
        thread_.join();
        for (const Pair& pair : pairs_) {
            ::close(pair.client);
            ::close(pair.machine);
        }
        ::close(listenFd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    const std::string& path() const { return path_; }
    std::int64_t frames() const { return frames_.load(); }

  private:
    struct Pair {
        int client;
        int machine;
        // Where the client's stream stands: header bytes gathered, then body bytes still due.
        std::array<std::uint8_t, 4> header{};
        std::size_t headerBytes = 0;
        std::size_t bodyLeft = 0;
    };

    void count(Pair& pair, const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size;) {
            if (pair.bodyLeft > 0) {
                const std::size_t step = std::min(pair.bodyLeft, size - i);
                pair.bodyLeft -= step;
                i += step;
                continue;
            }
            pair.header[pair.headerBytes++] = bytes[i++];
            if (pair.headerBytes == pair.header.size()) {
                pair.headerBytes = 0;
                pair.bodyLeft = (std::size_t{pair.header[0]} << 24) |
                                (std::size_t{pair.header[1]} << 16) |
                                (std::size_t{pair.header[2]} << 8) | pair.header[3];
                frames_.fetch_add(1);
            }
        }
    }

    void run() {
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
            for (const Pair& pair : pairs_) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.machine, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0) {
                return;
            }
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                Pair& pair = pairs_[i];
                for (int side = 0; side < 2; ++side) {
                    if (fds[2 + 2 * i + static_cast<std::size_t>(side)].revents == 0) {
                        continue;
                    }
                    const int from = side == 0 ? pair.client : pair.machine;
                    const int to = side == 0 ? pair.machine : pair.client;
                    const ssize_t got = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got <= 0) {
                        continue;
                    }
                    const auto size = static_cast<std::size_t>(got);
                    if (side == 0) {
                        count(pair, buffer.data(), size);
                    }
                    (void)ordax::platform::sendAll(to, std::span(buffer.data(), size),
                                                   ordax::platform::kNoTimeout);
                }
            }
            if (fds[1].revents & POLLIN) {
                const int client = ::accept(listenFd_, nullptr, nullptr);
                const int machine = ordax::platform::connectUnixSocket(machinePath_);
                if (client >= 0 && machine >= 0) {
                    pairs_.push_back({client, machine});
                }
            }
        }
    }

    std::string machinePath_;
    std::string path_;
    int listenFd_ = -1;
    std::array<int, 2> stop_{-1, -1};
    std::vector<Pair> pairs_;
    std::atomic<std::int64_t> frames_ = 0;
    std::thread thread_;
};

// The exchanges one sample makes with the machine, counted once over a few samples.
std::int64_t exchangesPerSample() {
    static const std::int64_t counted = [] {
        ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
        ordax::test::TemporaryDirectory folder;
        CountingRelay relay(machine.socketPath(), (folder / "relay.sock").string());
        ordax::test::ScopedHwsimSocket pointer(relay.path());
        Telemetry telemetry;
        constexpr int kSamples = 8;
        const std::int64_t before = relay.frames();
        for (int i = 0; i < kSamples; ++i) {
            telemetry.provider.emitSample();
        }
        return (relay.frames() - before) / kSamples;
    }();
    return counted;
}

// The floor: as many round trips as a sample's exchanges, each a message of kMessageBytes to a
// child process that sends it straight back.
void BM_SocketFloorForOneSample(benchmark::State& state) {
    const std::int64_t exchanges = exchangesPerSample();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        std::uint8_t message[kMessageBytes];
        while (::recv(ends[1], message, sizeof message, MSG_WAITALL) == sizeof message &&
               ::send(ends[1], message, sizeof message, MSG_NOSIGNAL) == sizeof message) {
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::uint8_t message[kMessageBytes] = {};
    {
        CPUWithPeerPerIteration cpu(state, child);
        for (auto _ : state) {
            for (std::int64_t i = 0; i < exchanges; ++i) {
                // Plain blocking calls: the least a round trip can cost.
                if (::send(ends[0], message, sizeof message, MSG_NOSIGNAL) != sizeof message ||
                    ::recv(ends[0], message, sizeof message, MSG_WAITALL) != sizeof message) {
                    state.SkipWithError("the echoing child went away");
                    break;
                }
            }
        }
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    state.counters["exchanges"] = static_cast<double>(exchanges);
}
BENCHMARK(BM_SocketFloorForOneSample)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One whole sample against a simulated machine in real time.
void BM_TelemetrySample(benchmark::State& state) {
    const std::int64_t exchanges = exchangesPerSample();
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    Telemetry telemetry;
    {
        ordax::bench::AllocationsPerIteration allocations(state);
        CPUWithPeerPerIteration cpu(state, machineProcess(machine.socketPath()));
        for (auto _ : state) {
            telemetry.provider.emitSample();
        }
    }
    state.counters["exchanges"] = static_cast<double>(exchanges);
}
BENCHMARK(BM_TelemetrySample)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
