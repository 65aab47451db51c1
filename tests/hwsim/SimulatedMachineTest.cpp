// The simulated machine as its clients see it: over its socket.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/hwsim/Hwsim.hpp"
#include "platform/iokit/IOKit.hpp"
#include "platform/unix_socket/UnixSocket.hpp"
#include "support/HostileCbor.hpp"
#include "support/OtherUser.hpp"
#include "support/ProgramRun.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using platform::HwsimMessage;
using test::SimulatedHardware;

double number(SMCBridge& bridge, const std::string& key) {
    return SMCBridge::decodeDouble(bridge.readKey(key)).value_or(-1);
}

TEST(SimulatedMachineTest, TheSameSeedPlaysTheSameMachine) {
    std::vector<double> readings[2];
    for (auto& run : readings) {
        SimulatedHardware machine;
        SMCBridge bridge;
        machine.setLoad(0.7, 0.3);
        for (int step = 0; step < 3; ++step) {
            machine.advance(5);
            for (const char* key : {"Tp01", "Tg0f", "F0Ac", "PSTR"}) {
                run.push_back(number(bridge, key));
            }
        }
    }
    EXPECT_EQ(readings[0], readings[1]);
}

TEST(SimulatedMachineTest, LoadHeatsTheMachineAndTheAutomaticCurveSpeedsTheFansUp) {
    SimulatedHardware machine;
    SMCBridge bridge;
    machine.setLoad(0.0, 0.0);
    machine.advance(120);
    double idleTemp = number(bridge, "Tp01");
    double idleFan = number(bridge, "F0Ac");
    double idlePower = number(bridge, "PSTR");
    EXPECT_EQ(idleFan, 1200.0);

    machine.setLoad(1.0, 1.0);
    machine.advance(120);
    EXPECT_GT(number(bridge, "Tp01"), idleTemp + 10);
    EXPECT_GT(number(bridge, "Tg0f"), idleTemp + 10);
    EXPECT_GT(number(bridge, "F0Ac"), idleFan);
    EXPECT_GT(number(bridge, "F0Tg"), 1200.0);  // the system's own target in automatic mode
    EXPECT_GT(number(bridge, "PSTR"), idlePower + 20);
}

TEST(SimulatedMachineTest, FansCoolTheMachine) {
    double temperatures[2];
    for (int maxFans = 0; maxFans < 2; ++maxFans) {
        SimulatedHardware machine({"--no-forced-mode"});
        SMCBridge bridge;
        for (const char* fan : {"F0", "F1"}) {
            bridge.writeKey(std::string(fan) + "Md", "ui8", {1});
            bridge.writeKey(std::string(fan) + "Tg", "fpe2",
                            *SMCBridge::encodeDouble(maxFans ? 6000 : 1200, "fpe2"));
        }
        machine.setLoad(1.0, 0.5);
        machine.advance(180);
        temperatures[maxFans] = number(bridge, "Tp05");
    }
    EXPECT_LT(temperatures[1], temperatures[0] - 10);
}

TEST(SimulatedMachineTest, ProfilesChooseTheFanKeyTypeAndTheForcedModeMask) {
    struct Case {
        std::vector<std::string> options;
        const char* fanType;
        bool hasMask;
        double fans;
    };
    const Case cases[] = {
        {{}, "fpe2", true, 2},
        {{"--fan-type", "flt", "--no-forced-mode"}, "flt ", false, 2},
        {{"--fans", "3"}, "fpe2", true, 3},
    };
    for (const auto& c : cases) {
        SimulatedHardware machine(c.options);
        SMCBridge bridge;
        EXPECT_EQ(bridge.readKey("F0Mx").dataType, c.fanType);
        EXPECT_EQ(number(bridge, "F0Mx"), 6000.0);
        EXPECT_EQ(bridge.readKey("FS! ").dataSize != 0, c.hasMask);
        EXPECT_EQ(number(bridge, "FNum"), c.fans);
    }
}

TEST(SimulatedMachineTest, KeysOfTheSMCWithoutWritesAreRefused) {
    SimulatedHardware machine;
    SMCBridge bridge;
    try {
        bridge.writeKey("F0Ac", "fpe2", {0x10, 0x00});
        FAIL() << "measured speed written";
    } catch (const SMCBridgeError& error) {
        EXPECT_EQ(error.code(), platform::kIOReturnNotWritable);
    }
}

// Programs that share the fans are told apart by their writes, which the machine counts by key:
// those it carried out, not those it refused or was only asked to read.
TEST(SimulatedMachineTest, TheWritesItCarriedOutAreCountedByKey) {
    SimulatedHardware machine;
    SMCBridge bridge;
    EXPECT_TRUE(machine.requestCounts().writes.empty());
    SMCFanService fans(std::make_shared<SMCBridge>());
    fans.setManualMode(0, true);
    fans.setTargetRPM(0, 3000);
    fans.setTargetRPM(0, 3100);
    fans.readFans();
    EXPECT_THROW(bridge.writeKey("F0Ac", "fpe2", {0x10, 0x00}), SMCBridgeError);
    EXPECT_THROW(bridge.writeKey("F0Tg", "fpe2", {0x10}), SMCBridgeError);
    const std::map<std::string, std::int64_t> expected = {{"FS! ", 1}, {"F0Tg", 2}};
    EXPECT_EQ(machine.requestCounts().writes, expected);
}

TEST(SimulatedMachineTest, MalformedRequestsAreAnsweredAndTheMachineKeepsServing) {
    SimulatedHardware machine;
    struct Case {
        HwsimMessage request;
        platform::IOReturn status;
    };
    const Case cases[] = {
        {{{"op", "no-such-request"}}, platform::kIOReturnUnsupported},
        {{{"no", "op"}}, platform::kIOReturnBadArgument},
        {HwsimMessage::array({1, 2}), platform::kIOReturnBadArgument},
        {{{"op", "sysctl"}}, platform::kIOReturnBadArgument},
        {{{"op", "sysctl"}, {"name", 5}}, platform::kIOReturnBadArgument},
        {{{"op", "smc"}, {"selector", 2}, {"input", HwsimMessage::binary({1, 2, 3})}},
         platform::kIOReturnBadArgument},
        {{{"op", "smc"},
          {"selector", 3},
          {"input", HwsimMessage::binary(std::vector<std::uint8_t>(80))}},
         platform::kIOReturnUnsupported},
        {{{"op", "sim.set-key"},
          {"key", "TOOLONG"},
          {"type", "flt"},
          {"bytes", HwsimMessage::binary({})},
          {"writable", true}},
         platform::kIOReturnBadArgument},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::hwsimStatus(machine.request(c.request)), c.status) << c.request.dump();
    }
    EXPECT_EQ(platform::hwsimStatus(machine.request({{"op", "services"}, {"class", "AppleSMC"}})),
              0);
}

TEST(SimulatedMachineTest, AnOversizedFrameEndsOnlyThatConnection) {
    SimulatedHardware machine;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, machine.socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint8_t hugeLength[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(::send(fd, hugeLength, 4, MSG_NOSIGNAL), 4);
    std::uint8_t byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the machine
    ::close(fd);
    EXPECT_EQ(platform::hwsimStatus(machine.request({{"op", "sysctl"}, {"name", "hw.model"}})), 0);
}

TEST(SimulatedMachineTest, OnlyPrivilegedUsersMayStepTheSimulation) {
    SimulatedHardware machine;
    auto outcome = test::runAsNobody([] {
        auto reply = platform::hwsimRequest({{"op", "sim.advance"}, {"seconds", 10}});
        return reply && platform::hwsimStatus(*reply) == platform::kIOReturnNotPrivileged ? 0 : 1;
    });
    if (!outcome) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    ASSERT_TRUE(outcome->ranAsNobody);
    EXPECT_EQ(outcome->exitCode, 0);
}

TEST(SimulatedMachineTest, OnRealTimeItMovesByItselfAndRefusesTestControl) {
    SimulatedHardware machine({}, SimulatedHardware::Time::real);
    EXPECT_EQ(platform::hwsimStatus(machine.request({{"op", "sim.advance"}, {"seconds", 5}})),
              platform::kIOReturnNotPrivileged);
    SMCBridge bridge;
    const double first = number(bridge, "Tp01");
    // Sensor noise changes the reading at every step of the clock; the bound
    // only matters when the machine does not move at all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (number(bridge, "Tp01") == first && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(number(bridge, "Tp01"), first);
}

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Any local user may open the machine's socket. These bodies once ended it: counts it could not
// reserve threw out of its loop, and deep nesting overflowed its stack.
TEST(SimulatedMachineTest, CraftedRequestsAreRefusedAndTheMachineKeepsServing) {
    SimulatedHardware machine;
    auto bodies = test::hostileCborBodies();
    bodies.emplace_back("a request whose input announces 2^63 - 1 elements",
                        test::withHugeLastArray(
                            HwsimMessage::to_cbor({{"op", "smc"}, {"selector", 2}, {"input", 0}})));
    bodies.emplace_back("nothing", std::vector<std::uint8_t>{});
    for (const auto& [name, body] : bodies) {
        int fd = connectTo(machine.socketPath());
        ASSERT_GE(fd, 0) << name;
        ASSERT_TRUE(
            platform::sendFrame(fd, body, platform::kMaxHwsimFrameBytes, std::chrono::seconds(5)))
            << name;
        auto reply = platform::receiveFrame(fd, platform::kMaxHwsimFrameBytes,
                                            {std::chrono::seconds(30), std::chrono::seconds(30)});
        ASSERT_TRUE(reply.has_value()) << name;
        auto decoded = platform::decodeHwsimMessage(*reply);
        ASSERT_TRUE(decoded.has_value()) << name;
        EXPECT_EQ(platform::hwsimStatus(*decoded), platform::kIOReturnBadArgument) << name;
        ::close(fd);
    }
    EXPECT_EQ(platform::hwsimStatus(machine.request({{"op", "sysctl"}, {"name", "hw.model"}})), 0);
}

// The SMC's own request frame carries its sizes in the frame alone: whatever they claim, a frame
// of the wrong size is refused with a reply of the same kind, and the connection goes on serving.
TEST(SimulatedMachineTest, SMCCallFramesOfTheWrongShapeAreRefusedOnAConnectionThatGoesOn) {
    SimulatedHardware machine;
    auto frame = [](std::uint32_t selector, std::size_t blockBytes) {
        std::vector<std::uint8_t> body;
        platform::appendHwsimSmcCallFrame(body, selector, std::vector<std::uint8_t>(blockBytes, 0));
        return body;
    };
    std::vector<std::uint8_t> longest = frame(2, platform::kMaxHwsimSmcBlockBytes);
    longest.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        platform::IOReturn status;
    };
    const Case cases[] = {
        {"the tag alone", {platform::kHwsimSmcCallTag}, platform::kIOReturnBadArgument},
        {"a selector cut short",
         {platform::kHwsimSmcCallTag, 0, 0, 2},
         platform::kIOReturnBadArgument},
        {"a block longer than any SMC block", longest, platform::kIOReturnBadArgument},
        {"a block of the wrong size", frame(2, 3), platform::kIOReturnBadArgument},
        {"a selector the SMC does not have", frame(3, 80), platform::kIOReturnUnsupported},
    };
    const int fd = connectTo(machine.socketPath());
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        ASSERT_TRUE(
            platform::sendFrame(fd, c.body, platform::kMaxHwsimFrameBytes, std::chrono::seconds(5)))
            << c.name;
        const auto reply =
            platform::receiveFrame(fd, platform::kMaxHwsimFrameBytes,
                                   {std::chrono::seconds(30), std::chrono::seconds(30)});
        ASSERT_TRUE(reply.has_value()) << c.name;
        const auto call = platform::readHwsimSmcCallFrame(*reply);
        ASSERT_TRUE(call.has_value()) << c.name;
        EXPECT_EQ(static_cast<platform::IOReturn>(call->word), c.status) << c.name;
        EXPECT_TRUE(call->block.empty()) << c.name;
    }
    ::close(fd);
    SMCBridge bridge;
    EXPECT_GT(bridge.keyCount(), 0);
}

// SMC reads of one key sent back to back without waiting on some connections, each stream
// picked up where the last send cut it. Each is answered in microseconds with a reply as long as
// the request, so a turn of a dozen floods costs the machine little and a read that waits behind
// one stays far inside its time-out however crowded the computer. With floods of registry
// documents a turn cost 30 ms of processor time, and on a crowded computer that wait alone
// outlasted the time-out.
class SMCCallFlood {
  public:
    explicit SMCCallFlood(std::vector<int> sockets)
        : sockets_(std::move(sockets)), sent_(sockets_.size()) {
        // The parameter block of a read of "FNum": the key, most significant byte first, and
        // the read command.
        std::vector<std::uint8_t> block(80, 0);
        std::copy_n("FNum", 4, block.begin());
        block[42] = 5;
        std::vector<std::uint8_t> call;
        platform::appendHwsimSmcCallFrame(call, 2, block);
        frame_ = platform::framed(call, platform::kMaxHwsimFrameBytes).value();
        while (stream_.size() < 256u << 10) {
            stream_.insert(stream_.end(), frame_.begin(), frame_.end());
        }
    }

    // As much as each socket takes without waiting; whether any took something.
    bool feed() {
        bool taken = false;
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            for (;;) {
                const std::size_t from = sent_[i] % frame_.size();
                const ssize_t took = ::send(sockets_[i], stream_.data() + from,
                                            stream_.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (took <= 0) {
                    break;
                }
                sent_[i] += static_cast<std::size_t>(took);
                taken = true;
            }
        }
        return taken;
    }

    std::int64_t sent(std::size_t socket) const { return static_cast<std::int64_t>(sent_[socket]); }
    std::int64_t frameBytes() const { return static_cast<std::int64_t>(frame_.size()); }

  private:
    std::vector<int> sockets_;
    std::vector<std::size_t> sent_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> stream_;
};

// Feeds the flood until the machine answers none of its requests any more and takes no more of
// them; how many requests it has answered then. Every client has a turn between two exchanges, so
// two counts in a row that agree, with nothing taken between them, say so.
std::int64_t answeredOnceTheFloodRests(SimulatedHardware& machine, SMCCallFlood& flood,
                                       bool topUp) {
    for (auto answered = machine.requestCounts().received;;) {
        const bool taken = topUp && flood.feed();
        const auto now = machine.requestCounts().received;
        if (!taken && now == answered) {
            return now;
        }
        answered = now;
    }
}

// The machine once served one connection at a time, waiting up to 2 s on each client that did not
// read its replies: a dozen such clients delayed a fan hand-back by 24 s.
TEST(SimulatedMachineTest, ClientsThatNeverReadTheirRepliesStallNobodyElse) {
    SimulatedHardware machine;
    std::vector<int> greedy;
    for (int i = 0; i < 12; ++i) {
        int fd = connectTo(machine.socketPath());
        ASSERT_GE(fd, 0);
        greedy.push_back(fd);
    }
    // As much as the sockets take without waiting; the replies are never read.
    SMCCallFlood flood(greedy);
    flood.feed();
    for (int fd : greedy) {
        // A first reply: the machine has taken this client in (it takes one newcomer per turn).
        pollfd served{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&served, 1, 120'000), 1);
    }
    // They go on sending until the machine answers them no more: it then holds as many of their
    // replies as it lets pile up. Served one at a time, they then held the machine 2 s each, all in
    // the same round, and every exchange from there on outwaited its time-out;
    // bench/SMCKeyRead.cpp measures how long a read takes beside them.
    answeredOnceTheFloodRests(machine, flood, true);
    SMCBridge bridge;
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(number(bridge, "FNum"), 2.0);
    }
    for (int fd : greedy) {
        ::close(fd);
    }
}

// A client that sent faster than it was answered once had all of it read as it came: the machine
// held a flood of 20 MB after six seconds, and moved all it held at every read, which slowed every
// other client's turn with it.
TEST(SimulatedMachineTest, AClientIsReadNoFurtherAheadThanItIsAnswered) {
    SimulatedHardware machine;
    const int fd = connectTo(machine.socketPath());
    ASSERT_GE(fd, 0);
    // Little room in the client's own socket, so that what it could send shows what the machine
    // took from it.
    int room = 16 * 1024;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    socklen_t length = sizeof room;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &length), 0);
    SMCCallFlood flood({fd});
    // The replies are never read: the machine answers until they pile up, and the client keeps
    // sending all the while.
    const std::int64_t answered = answeredOnceTheFloodRests(machine, flood, true);
    ASSERT_GT(answered, 0);
    // Sent but not answered: what waits in the client's socket, and what the machine holds.
    const std::int64_t unanswered = flood.sent(0) - answered * flood.frameBytes();
    EXPECT_LT(unanswered, room + 64 * 1024);
    ::close(fd);
}

// An SMC call frame that writes a fan's target (an "fpe2" key) of the default machine.
std::vector<std::uint8_t> targetWriteFrame(const char* key, double rpm) {
    std::vector<std::uint8_t> block(80, 0);
    const std::uint32_t code = SMCBridge::typeCode(key);
    std::memcpy(block.data(), &code, sizeof code);
    const std::vector<std::uint8_t> bytes = SMCBridge::encodeDouble(rpm, "fpe2").value();
    const auto size = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(block.data() + 28, &size, sizeof size);
    block[42] = 6;
    std::copy(bytes.begin(), bytes.end(), block.begin() + 48);
    std::vector<std::uint8_t> call;
    platform::appendHwsimSmcCallFrame(call, 2, block);
    return call;
}

bool hasReplyWaiting(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
}

// The hook that plays a write stuck in the hardware, on which the tests of a writer that gave
// up on a write rest: the held write changes nothing and is not answered until its release, the
// machine serves everyone else meanwhile, and the release carries it out late, also for a writer
// that has hung up since.
TEST(SimulatedMachineTest, AHeldWriteLandsOnlyAtItsReleaseWhileEveryOtherClientIsServed) {
    SimulatedHardware machine;
    SMCBridge bridge;
    for (const bool writerStays : {true, false}) {
        SCOPED_TRACE(writerStays ? "the writer waits" : "the writer hangs up");
        const double before = number(bridge, "F0Tg");
        const double rpm = writerStays ? 3000 : 3500;
        machine.holdNextWrite("F0Tg");
        EXPECT_FALSE(machine.isHoldingWrite());
        EXPECT_EQ(
            platform::hwsimStatus(machine.request({{"op", "sim.hold-write"}, {"key", "F1Tg"}})),
            platform::kIOReturnBadArgument)
            << "one hold at a time";
        // Another key's write passes.
        bridge.writeKey("F1Tg", "fpe2", SMCBridge::encodeDouble(2500, "fpe2").value());
        EXPECT_EQ(number(bridge, "F1Tg"), 2500);

        const int writer = connectTo(machine.socketPath());
        ASSERT_GE(writer, 0);
        ASSERT_TRUE(platform::sendFrame(writer, targetWriteFrame("F0Tg", rpm),
                                        platform::kMaxHwsimFrameBytes, std::chrono::seconds(5)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!machine.isHoldingWrite() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(machine.isHoldingWrite());
        // Held: the key is as it was, the writer has no answer, everyone else is served.
        EXPECT_EQ(number(bridge, "F0Tg"), before);
        EXPECT_EQ(number(bridge, "FNum"), 2.0);
        EXPECT_FALSE(hasReplyWaiting(writer));
        if (!writerStays) {
            ::close(writer);
            // Its hang-up is seen by the machine, which keeps serving.
            EXPECT_EQ(number(bridge, "FNum"), 2.0);
        }

        machine.releaseHeldWrite();
        EXPECT_FALSE(machine.isHoldingWrite());
        EXPECT_EQ(number(bridge, "F0Tg"), rpm);
        if (writerStays) {
            const auto reply =
                platform::receiveFrame(writer, platform::kMaxHwsimFrameBytes,
                                       {std::chrono::seconds(30), std::chrono::seconds(30)});
            ASSERT_TRUE(reply.has_value());
            const auto answer = platform::readHwsimSmcCallFrame(*reply);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->word, 0u);
            ASSERT_EQ(answer->block.size(), 80u);
            EXPECT_EQ(answer->block[40], 0) << "the SMC knew the key";
            // The connection goes on: the next write passes at once.
            ASSERT_TRUE(platform::sendFrame(writer, targetWriteFrame("F0Tg", 2000),
                                            platform::kMaxHwsimFrameBytes,
                                            std::chrono::seconds(5)));
            ASSERT_TRUE(platform::receiveFrame(writer, platform::kMaxHwsimFrameBytes,
                                               {std::chrono::seconds(30), std::chrono::seconds(30)})
                            .has_value());
            EXPECT_EQ(number(bridge, "F0Tg"), 2000);
            ::close(writer);
        }
    }
    EXPECT_EQ(platform::hwsimStatus(machine.request({{"op", "sim.release-write"}})),
              platform::kIOReturnNotFound);
}

// Runs ordax-hwsim with these arguments; its exit code and standard output.
std::pair<int, std::string> runProgram(const std::vector<std::string>& arguments) {
    const test::ProgramOutcome outcome =
        test::runProgram(SimulatedHardware::programPath(), arguments);
    return {outcome.exitCode, outcome.output};
}

TEST(SimulatedMachineProgramTest, HelpDocumentsTheOptionsAndBadOptionsAreRefused) {
    auto [code, help] = runProgram({"--help"});
    EXPECT_EQ(code, 0);
    for (const char* option : {"--socket", "--fans", "--fan-type", "--no-forced-mode", "--model",
                               "--seed", "--stepped-time", "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--fans", "12"},
                                                {"--fan-type", "sp78"},
                                                {"--seed"},
                                                {"--frobnicate"}}) {
        EXPECT_EQ(runProgram(bad).first, 2) << bad.front();
    }
}

// The status request reads the fans as every client does, so it shows what a write left behind
// and that a reset gave the fans back.
TEST(SimulatedMachineProgramTest, StatusShowsEachFansModeTargetAndActualSpeed) {
    SimulatedHardware machine;
    const auto status = [&] { return runProgram({"status", "--socket", machine.socketPath()}); };
    const auto [code, automatic] = status();
    EXPECT_EQ(code, 0);
    SMCFanService fans(std::make_shared<SMCBridge>());
    std::string expected;
    for (const FanLimits& fan : fans.readFans()) {
        EXPECT_FALSE(fan.supportsManual);
        expected += fmt::format("fan {}: automatic, target {:.0f} RPM, actual {:.0f} RPM\n",
                                fan.fanID, fan.targetRPM, fan.currentRPM);
    }
    EXPECT_EQ(automatic, expected);
    EXPECT_EQ(std::count(automatic.begin(), automatic.end(), '\n'), 2);

    fans.setManualMode(1, true);
    fans.setTargetRPM(1, 4000);
    machine.advance(30);
    const std::string manual = status().second;
    EXPECT_NE(manual.find("fan 0: automatic,"), std::string::npos) << manual;
    EXPECT_NE(manual.find("fan 1: manual, target 4000 RPM, actual 4000 RPM\n"), std::string::npos)
        << manual;

    fans.resetAuto();
    machine.advance(30);
    const std::string reset = status().second;
    EXPECT_EQ(reset.find("manual"), std::string::npos) << reset;
    EXPECT_NE(reset.find("fan 1: automatic,"), std::string::npos) << reset;
}

// It blamed the first fan key it read ("SMC fan key unavailable: F0Ac") for a machine that was
// not there at all.
TEST(SimulatedMachineProgramTest, StatusWithoutARunningMachineFailsAndNamesTheSocketItTried) {
    test::TemporaryDirectory folder;
    const std::string nowhere = (folder / "none.sock").string();
    const test::ProgramOutcome outcome =
        test::runProgram(SimulatedHardware::programPath(), {"status", "--socket", nowhere});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.output.empty()) << outcome.output;
    EXPECT_EQ(outcome.errors, "ordax-hwsim: no simulated machine listens on " + nowhere + "\n");
    EXPECT_EQ(runProgram({"status", "--socket"}).first, 2);
    EXPECT_EQ(runProgram({"status", "--fans", "2"}).first, 2);
}

}  // namespace
}  // namespace ordax
