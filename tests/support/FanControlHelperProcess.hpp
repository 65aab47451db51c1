#pragma once

#include <filesystem>

#include <sys/types.h>

#include "platform/xpc/Connection.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// The OrdaxFanControlHelper program built in this tree, listening in a private service directory
// (ORDAX_XPC_DIR) and reaching whatever simulated machine this process points at. Stopped with
// SIGKILL when the fixture goes, as the helper has no orderly shutdown.
class FanControlHelperProcess {
  public:
    FanControlHelperProcess();
    ~FanControlHelperProcess();
    FanControlHelperProcess(const FanControlHelperProcess&) = delete;
    FanControlHelperProcess& operator=(const FanControlHelperProcess&) = delete;

    static const char* programPath();

    pid_t pid() const { return pid_; }
    // False once the program has exited, for whatever reason.
    bool running();
    const platform::xpc::ServiceDirectory& directory() const { return directory_; }
    std::filesystem::path socketPath() const;

  private:
    bool accepting() const;

    TemporaryDirectory folder_;
    platform::xpc::ServiceDirectory directory_;
    pid_t pid_ = -1;
};

}  // namespace ordax::test
