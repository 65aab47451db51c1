#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fan_control_client/ConnectAttempts.hpp"
#include "fan_control_client/FailureText.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "platform/unix_socket/UnixSocket.hpp"
#include "shared/Clock.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using platform::xpc::ServiceDirectory;
using test::ConnectAttempts;
using test::failureText;

const std::string kService(kFanControlHelperServiceName);
// A reply time-out nothing may wait for: a call that waited on it would hang the test.
constexpr std::chrono::duration<double> kAnHour = 1h;
// Where a peer never answers, a wait is all there is to see; it may as well be short.
constexpr std::chrono::duration<double> kShortWait = 50ms;

struct Call {
    const char* name;
    std::function<void(XPCFanController&)> run;
};

// Every call that asks the helper, each after its readiness check.
const std::vector<Call>& calls() {
    static const std::vector<Call> all{
        {"readFans", [](XPCFanController& fans) { fans.readFans(); }},
        {"setManualMode", [](XPCFanController& fans) { fans.setManualMode(0, true); }},
        {"setTargetRPM", [](XPCFanController& fans) { fans.setTargetRPM(0, 3000); }},
        {"resetAuto", [](XPCFanController& fans) { fans.resetAuto(); }},
    };
    return all;
}

XPCFanController controllerAt(const ServiceDirectory& directory,
                              std::chrono::duration<double> timeout) {
    XPCFanController::Options options;
    options.requestTimeout = timeout;
    options.directory = directory;
    return XPCFanController(kService, nullptr, options);
}

// A socket that listens and never answers: connections pile up in its backlog, where the kernel
// has put them by the time connect() returns. Those it takes it keeps open and never answers on.
class DeafListener {
  public:
    explicit DeafListener(const std::filesystem::path& path)
        : fd_(platform::listenOnUnixSocket(path.string(), 0600, 64)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot listen on " + path.string());
        }
        // takeWaiting() must find the backlog empty, not wait for it to fill.
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~DeafListener() {
        for (int connection : taken_) {
            ::close(connection);
        }
        ::close(fd_);
    }
    DeafListener(const DeafListener&) = delete;
    DeafListener& operator=(const DeafListener&) = delete;

    // Takes every connection waiting in the backlog and says how many there were.
    int takeWaiting() {
        int count = 0;
        for (;;) {
            int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) {
                return count;
            }
            taken_.push_back(connection);
            ++count;
        }
    }

    // Reads what has arrived on the connections taken so far and says how many bytes it was:
    // whatever the peer sent by the time its call returned.
    std::size_t takeReceived() {
        std::size_t total = 0;
        char buffer[4096];
        for (int connection : taken_) {
            for (;;) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                total += static_cast<std::size_t>(got);
            }
        }
        return total;
    }

  private:
    int fd_;
    std::vector<int> taken_;
};

TEST(XPCFanControllerUnreachable, AHelperThatCannotBeReachedFailsEveryCallAtOnceAfterOneConnect) {
    test::TemporaryDirectory temporary;
    const std::filesystem::path abandoned = temporary / "abandoned";
    std::filesystem::create_directory(abandoned);
    {
        // A listener that has gone leaves its socket file behind: connect() is refused.
        DeafListener gone(ServiceDirectory::at(abandoned).socketPath(kService));
    }
    struct Case {
        const char* name;
        std::filesystem::path folder;
    };
    const std::vector<Case> cases{
        {"no socket file", temporary.path()},
        {"no service folder", temporary / "missing"},
        {"a socket nobody listens on", abandoned},
    };
    for (const Case& unreachable : cases) {
        const ServiceDirectory directory = ServiceDirectory::at(unreachable.folder);
        ConnectAttempts attempts(directory.socketPath(kService));
        // Without a hold-off every call tries once; with one, only the first does, and the
        // others fail alike without a connect (a storm of commands made one connect each).
        for (const auto holdOff : {std::chrono::duration<double>(0), kAnHour}) {
            XPCFanController::Options options;
            options.requestTimeout = kAnHour;
            options.unreachableHoldOff = holdOff;
            options.directory = directory;
            XPCFanController fans(kService, nullptr, options);
            int expected = 1;
            for (const Call& call : calls()) {
                EXPECT_EQ(failureText([&] { call.run(fans); }),
                          "Fan helper request timed out during ping")
                    << unreachable.name << ", " << call.name;
                EXPECT_EQ(attempts.take(), expected) << unreachable.name << ", " << call.name;
                expected = holdOff.count() > 0 ? 0 : 1;
            }
            EXPECT_EQ(fans.helperVersion(), std::nullopt) << unreachable.name;
            EXPECT_EQ(attempts.take(), expected) << unreachable.name << ", helperVersion";
        }
    }
}

// A helper that could not be reached is asked again once the hold-off has passed, and answers:
// the real helper, stopped with its socket gone, then started again by its service manager.
// The hold-off runs on a manual clock, so however long the helper takes to start, "within the
// hold-off" stays within it.
TEST(XPCFanControllerUnreachable, AHelperThatComesBackIsReachedOnceTheHoldOffHasPassed) {
    test::SimulatedHardware machine;
    test::FanControlHelperProcess helper;
    ASSERT_TRUE(helper.signalAndWait(SIGTERM));
    ConnectAttempts attempts(helper.socketPath());
    const auto clock = std::make_shared<ManualClock>();
    XPCFanController::Options options;
    options.requestTimeout = 60s;
    options.unreachableHoldOff = 2s;
    options.clock = clock;
    options.directory = helper.directory();
    XPCFanController fans(kService, nullptr, options);
    EXPECT_EQ(failureText([&] { fans.readFans(); }), "Fan helper request timed out during ping");
    EXPECT_EQ(attempts.take(), 1);
    helper.start();
    clock->advance(1900ms);
    EXPECT_EQ(failureText([&] { fans.readFans(); }), "Fan helper request timed out during ping")
        << "within the hold-off";
    EXPECT_EQ(attempts.take(), 0);
    clock->advance(200ms);
    EXPECT_EQ(failureText([&] { fans.readFans(); }), "");
    EXPECT_EQ(attempts.take(), 1);
}

TEST(XPCFanControllerUnreachable, APeerThatNeverAnswersCostsOneTimeOutAndThenNothingIsSent) {
    test::TemporaryDirectory temporary;
    const ServiceDirectory directory = ServiceDirectory::at(temporary.path());
    DeafListener deaf(directory.socketPath(kService));
    XPCFanController fans = controllerAt(directory, kShortWait);
    EXPECT_EQ(failureText([&] { fans.readFans(); }), "Fan helper request timed out during ping");
    EXPECT_EQ(deaf.takeWaiting(), 1);
    EXPECT_GT(deaf.takeReceived(), 0u);
    // The ping is still owed: every call fails as it did, on no new connection and with nothing
    // sent, so none of them waits.
    for (const Call& call : calls()) {
        EXPECT_EQ(failureText([&] { call.run(fans); }), "Fan helper request timed out during ping")
            << call.name;
        EXPECT_EQ(deaf.takeWaiting(), 0) << call.name;
        EXPECT_EQ(deaf.takeReceived(), 0u) << call.name;
    }
    EXPECT_EQ(fans.helperVersion(), std::nullopt);
    EXPECT_EQ(deaf.takeWaiting(), 0) << "helperVersion";
}

TEST(XPCFanControllerUnreachable, AReplyOwedTooLongIsGivenUpForAFreshConnection) {
    test::TemporaryDirectory temporary;
    const ServiceDirectory directory = ServiceDirectory::at(temporary.path());
    DeafListener deaf(directory.socketPath(kService));
    XPCFanController::Options options;
    options.requestTimeout = kShortWait;
    options.longestOwedReply = 100ms;
    options.directory = directory;
    XPCFanController fans(kService, nullptr, options);
    EXPECT_THROW(fans.readFans(), FanControllerError);
    EXPECT_EQ(deaf.takeWaiting(), 1);
    std::this_thread::sleep_for(2 * options.longestOwedReply);
    EXPECT_EQ(failureText([&] { fans.resetAuto(); }), "Fan helper request timed out during ping");
    EXPECT_EQ(deaf.takeWaiting(), 1);
    EXPECT_GT(deaf.takeReceived(), 0u);
}

TEST(XPCFanControllerUnreachable, AStoppedHelperCostsOneTimeOutAndIsUsedAgainOnceItAnswers) {
    test::SimulatedHardware machine;
    test::FanControlHelperProcess helper;
    // Stopped, the helper's socket still takes connections into its backlog; nobody answers.
    ASSERT_EQ(::kill(helper.pid(), SIGSTOP), 0);
    ConnectAttempts attempts(helper.socketPath());
    XPCFanController fans = controllerAt(helper.directory(), kShortWait);
    for (const Call& call : calls()) {
        EXPECT_EQ(failureText([&] { call.run(fans); }), "Fan helper request timed out during ping")
            << call.name;
    }
    EXPECT_EQ(attempts.take(), 1);

    ASSERT_EQ(::kill(helper.pid(), SIGCONT), 0);
    // Once the late reply is in, the same connection serves again.
    bool answered = false;
    for (int tries = 0; tries < 3000 && !answered; ++tries) {
        try {
            answered = !fans.readFans().empty();
        } catch (const FanControllerError&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_NO_THROW(fans.resetAuto());
    EXPECT_EQ(attempts.take(), 0);
}

TEST(XPCFanControllerUnreachable, AHelperHeldUpForAMomentServesTheNextCallAsSoonAsItRuns) {
    test::SimulatedHardware machine;
    test::FanControlHelperProcess helper;
    ConnectAttempts attempts(helper.socketPath());
    // Long enough for any machine to answer a ping once the helper runs again.
    XPCFanController fans = controllerAt(helper.directory(), 2s);
    ASSERT_EQ(::kill(helper.pid(), SIGSTOP), 0);
    EXPECT_EQ(failureText([&] { fans.readFans(); }), "Fan helper request timed out during ping");
    ASSERT_EQ(::kill(helper.pid(), SIGCONT), 0);
    // Made right after the time-out, the call waits for the late reply rather than failing.
    EXPECT_FALSE(fans.readFans().empty());
    EXPECT_EQ(attempts.take(), 1);
}

TEST(XPCFanControllerUnreachable, AKilledHelperFailsAtOnceAndIsReachedAgainWhenRestarted) {
    test::SimulatedHardware machine;
    test::FanControlHelperProcess helper;
    ConnectAttempts attempts(helper.socketPath());
    const auto clock = std::make_shared<ManualClock>();
    XPCFanController::Options options;
    options.requestTimeout = kAnHour;
    options.unreachableHoldOff = 2s;
    options.clock = clock;
    options.directory = helper.directory();
    XPCFanController fans(kService, nullptr, options);
    ASSERT_FALSE(fans.readFans().empty());
    EXPECT_EQ(attempts.take(), 1);

    ASSERT_TRUE(helper.signalAndWait(SIGKILL));
    // Its socket file stays behind, and connecting to it is refused: once, then not again
    // within the hold-off.
    ASSERT_TRUE(std::filesystem::exists(helper.socketPath()));
    int expected = 1;
    for (const Call& call : calls()) {
        EXPECT_EQ(failureText([&] { call.run(fans); }), "Fan helper request timed out during ping")
            << call.name;
        EXPECT_EQ(attempts.take(), expected) << call.name;
        expected = 0;
    }

    helper.start();
    clock->advance(2100ms);
    EXPECT_FALSE(fans.readFans().empty());
    EXPECT_NO_THROW(fans.resetAuto());
    EXPECT_EQ(attempts.take(), 1);
}

}  // namespace
}  // namespace ordax
