#pragma once

#include <filesystem>
#include <optional>

#include <sys/types.h>

#include "platform/xpc/Connection.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// The OrdaxFanControlHelper program built in this tree, listening in a private service directory
// (ORDAX_XPC_DIR) and reaching whatever simulated machine this process points at. Killed with
// SIGKILL when the fixture goes.
class FanControlHelperProcess {
  public:
    // Starts the program and waits until it listens. The fixture never connects to find that
    // out: every connection that ends makes the helper hand all fans back, and a probe's late
    // hand-back would undo what a test's first client set up.
    FanControlHelperProcess();
    ~FanControlHelperProcess();
    FanControlHelperProcess(const FanControlHelperProcess&) = delete;
    FanControlHelperProcess& operator=(const FanControlHelperProcess&) = delete;

    static const char* programPath();

    pid_t pid() const { return pid_; }
    // False once the program has exited, for whatever reason.
    bool running();
    // Sends the signal and waits (at most 30 s) for the program to end: its wait status, or
    // nothing when it did not end.
    std::optional<int> signalAndWait(int signal);
    // Starts the program again in the same service directory, as a service manager would.
    void start();
    const platform::xpc::ServiceDirectory& directory() const { return directory_; }
    std::filesystem::path socketPath() const;

  private:
    bool listening() const;

    TemporaryDirectory folder_;
    platform::xpc::ServiceDirectory directory_;
    pid_t pid_ = -1;
};

}  // namespace ordax::test
