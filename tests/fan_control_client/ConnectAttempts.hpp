#pragma once

#include <filesystem>

namespace ordax::test {

// Counts the connect() calls this process makes to one Unix-domain socket, whatever their outcome:
// the refused and the missing count as well as those that succeed. While one exists, every
// connect() of the process passes through a stand-in that counts and then calls the C library's.
class ConnectAttempts {
  public:
    explicit ConnectAttempts(const std::filesystem::path& socketPath);
    ~ConnectAttempts();
    ConnectAttempts(const ConnectAttempts&) = delete;
    ConnectAttempts& operator=(const ConnectAttempts&) = delete;

    // Attempts since construction or since the last take().
    int take();
};

}  // namespace ordax::test
