// A call of the SMC user client that the simulated machine keeps past the link's reply limit: the
// caller hears that it went unanswered, and, through the late-reply handler, what became of it
// once the machine answers after all. (The link used to close the connection of such a call, so
// nobody learnt when a held write was finally carried out, and the fan-control helper had to guess
// for a minute, resetting every fan it found manual, another program's too.)
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/iokit/IOKit.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedHwsimSocket;
using test::SimulatedHardware;

// Where what is awaited comes at once unless the link is broken: a crowded computer outlasts a
// few seconds.
constexpr auto kPatience = 60s;

// The SMC's structure method and its 80-byte parameter block.
constexpr std::uint32_t kSMCStructMethod = 2;
constexpr std::size_t kBlockBytes = 80;
constexpr std::size_t kDataSizeOffset = 28;
constexpr std::size_t kCommandOffset = 42;
constexpr std::size_t kBytesOffset = 48;
constexpr std::uint8_t kReadValue = 5;
constexpr std::uint8_t kWriteValue = 6;

using Block = std::array<std::uint8_t, kBlockBytes>;

// A read or a one-byte write of a key, as the SMC layer builds it: the key's code in this
// machine's byte order.
Block smcBlock(const std::string& key, std::uint8_t command, std::uint8_t value = 0) {
    Block block{};
    std::uint32_t code = 0;
    for (char c : key) {
        code = (code << 8) | static_cast<std::uint8_t>(c);
    }
    std::memcpy(block.data(), &code, sizeof code);
    const std::uint32_t size = 1;
    std::memcpy(block.data() + kDataSizeOffset, &size, sizeof size);
    block[kCommandOffset] = command;
    block[kBytesOffset] = value;
    return block;
}

std::string keyOf(std::span<const std::uint8_t> block) {
    std::uint32_t code = 0;
    std::memcpy(&code, block.data(), sizeof code);
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
            static_cast<char>(code >> 8), static_cast<char>(code)};
}

// What a late-reply handler was told, one entry per call answered late.
struct LateReply {
    std::string key;
    std::uint8_t command = 0;
    IOReturn status = kIOReturnError;
    bool operator==(const LateReply&) const = default;
};

void PrintTo(const LateReply& reply, std::ostream* out) {
    *out << "{" << reply.key << ", command " << int(reply.command) << ", status " << reply.status
         << "}";
}

// Records what the handler is told; shared with the handler, which the link's thread may call
// until the test has let go of the user client.
class LateReplies {
  public:
    static IOConnectLateReplyHandler handlerFor(const std::shared_ptr<LateReplies>& heard) {
        return [heard](std::uint64_t, std::uint32_t selector, std::span<const std::uint8_t> input,
                       IOReturn status, std::span<const std::uint8_t>) {
            std::lock_guard lock(heard->mutex_);
            if (selector == kSMCStructMethod && input.size() == kBlockBytes) {
                heard->told_.push_back({keyOf(input), input[kCommandOffset], status});
            } else {
                heard->told_.push_back({"????", 0, status});
            }
            heard->changed_.notify_all();
        };
    }

    // Waits until at least `count` replies were told; what was told by then.
    std::vector<LateReply> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return told_.size() >= count; });
        return told_;
    }
    std::vector<LateReply> told() {
        std::lock_guard lock(mutex_);
        return told_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LateReply> told_;
};

// The SMC user client of whichever machine the process is pointed at, with a late-reply handler.
class SMCUserClient {
  public:
    SMCUserClient() {
        io_iterator_t services = 0;
        EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("AppleSMC"),
                                               &services),
                  kIOReturnSuccess);
        const io_service_t service = IOIteratorNext(services);
        IOObjectRelease(services);
        EXPECT_NE(service, 0u) << "no SMC";
        EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect_), kIOReturnSuccess);
        IOObjectRelease(service);
        EXPECT_EQ(IOConnectSetLateReplyHandler(connect_, LateReplies::handlerFor(heard)),
                  kIOReturnSuccess);
    }
    ~SMCUserClient() {
        IOConnectSetLateReplyHandler(connect_, {});
        IOServiceClose(connect_);
    }
    SMCUserClient(const SMCUserClient&) = delete;
    SMCUserClient& operator=(const SMCUserClient&) = delete;

    IOReturn write(const std::string& key, std::uint8_t value) {
        Block output{};
        return call(smcBlock(key, kWriteValue, value), output);
    }
    // The key's one byte; nothing when the call fails.
    std::optional<std::uint8_t> read(const std::string& key) {
        Block output{};
        if (call(smcBlock(key, kReadValue), output) != kIOReturnSuccess) {
            return std::nullopt;
        }
        return output[kBytesOffset];
    }

    const std::shared_ptr<LateReplies> heard = std::make_shared<LateReplies>();

  private:
    IOReturn call(const Block& input, Block& output) {
        std::size_t outputSize = output.size();
        return IOConnectCallStructMethod(connect_, kSMCStructMethod, input.data(), input.size(),
                                         output.data(), &outputSize);
    }

    io_connect_t connect_ = 0;
};

// The keys the tests write, one byte each.
const std::vector<std::string> kKeys = {"LWa0", "LWb0", "LWc0", "LWd0", "LWe0"};

void addKeys(SimulatedHardware& machine) {
    for (const auto& key : kKeys) {
        machine.setKey(key, "ui8 ", {0});
    }
}

void control(HwsimConnection& machine, const HwsimMessage& request) {
    const auto reply = machine.call(request);
    ASSERT_TRUE(reply && hwsimStatus(*reply) == kIOReturnSuccess) << request.dump();
}

// Each held write is settled before the next one is made, and the link settles the calls it waits
// on oldest first: when the last one is told, nothing of an earlier one can still be told. So the
// list told at the end is all that ever is.
TEST(SMCLateReplyTest, ACallerHearsOnceOfAHeldWriteCarriedOutAndNeverOfOneWhoseMachineHungUp) {
    test::TemporaryDirectory folder;
    const std::string firstPlace = (folder / "hwsim.sock").string();
    test::StartedMachine first =
        test::startSimulatedMachine(firstPlace, {}, SimulatedHardware::Time::stepped);
    const std::unique_ptr<pid_t, void (*)(pid_t*)> stopsFirst(
        &first.pid, [](pid_t* pid) { test::stopSimulatedMachine(*pid); });
    ScopedHwsimSocket pointedAtFirst(firstPlace);
    for (const auto& key : kKeys) {
        control(*first.connection, {{"op", "sim.set-key"},
                                    {"key", key},
                                    {"type", "ui8 "},
                                    {"bytes", HwsimMessage::binary({0})},
                                    {"writable", true}});
    }
    SMCUserClient smc;

    // An answered write has nothing left to tell.
    ASSERT_EQ(smc.write("LWa0", 1), kIOReturnSuccess);

    control(*first.connection, {{"op", "sim.hold-write"}, {"key", "LWb0"}});
    EXPECT_EQ(smc.write("LWb0", 7), kIOReturnNotResponding);
    // Meanwhile the link goes on, on a fresh connection: the held write is not carried out.
    EXPECT_EQ(smc.read("LWb0"), 0);
    EXPECT_EQ(smc.read("LWa0"), 1);
    EXPECT_EQ(smc.write("LWc0", 3), kIOReturnSuccess);
    EXPECT_EQ(smc.read("LWc0"), 3);
    control(*first.connection, {{"op", "sim.release-write"}});
    EXPECT_EQ(smc.read("LWb0"), 7);
    const LateReply carriedOut{"LWb0", kWriteValue, kIOReturnSuccess};
    EXPECT_EQ(smc.heard->waitFor(1), std::vector<LateReply>{carriedOut});

    // A held write whose machine is killed is answered by nobody.
    control(*first.connection, {{"op", "sim.hold-write"}, {"key", "LWd0"}});
    EXPECT_EQ(smc.write("LWd0", 9), kIOReturnNotResponding);
    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first.pid, &status, 0), first.pid);
    first.pid = -1;
    first.connection.reset();

    // The next machine's held write, carried out, is told: after the hang-up was settled.
    SimulatedHardware next;
    addKeys(next);
    next.holdNextWrite("LWe0");
    EXPECT_EQ(smc.write("LWe0", 5), kIOReturnNotResponding);
    next.releaseHeldWrite();
    const LateReply alsoCarriedOut{"LWe0", kWriteValue, kIOReturnSuccess};
    EXPECT_EQ(smc.heard->waitFor(2), (std::vector<LateReply>{carriedOut, alsoCarriedOut}));
}

// A machine that stops answering keeps every call made meanwhile; the link waits on the newest
// few, and the oldest beyond them is given up unheard.
TEST(SMCLateReplyTest, OnlyTheNewestCallsAStalledMachineKeptAreHeardOf) {
    SimulatedHardware machine;
    addKeys(machine);
    SMCUserClient smc;
    ASSERT_EQ(smc.read("LWa0"), 0);
    ASSERT_EQ(kKeys.size(), kMaxHwsimLateReplies + 1);
    machine.stall();
    for (const auto& key : kKeys) {
        EXPECT_EQ(smc.write(key, 2), kIOReturnNotResponding) << key;
    }
    machine.resume();
    ASSERT_TRUE(smc.read("LWa0").has_value()) << "the machine did not come back";
    std::vector<LateReply> told = smc.heard->waitFor(kMaxHwsimLateReplies);
    std::sort(told.begin(), told.end(),
              [](const LateReply& a, const LateReply& b) { return a.key < b.key; });
    std::vector<LateReply> expected;
    for (std::size_t i = 1; i < kKeys.size(); ++i) {
        expected.push_back({kKeys[i], kWriteValue, kIOReturnSuccess});
    }
    EXPECT_EQ(told, expected);
}

}  // namespace
}  // namespace ordax::platform
