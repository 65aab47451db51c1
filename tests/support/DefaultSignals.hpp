#pragma once

#include <spawn.h>

namespace ordax::test {

// A program that a test signals starts with every signal at its default action and none blocked,
// however the test itself was started. A script's background job ignores SIGINT and SIGQUIT and
// a child inherits what is ignored and what is blocked, so without this a SIGQUIT that ends the
// program under CTest or a terminal would do nothing from a script.

// For a child between fork and exec (QProcess::setChildProcessModifier). Async-signal-safe, and
// made with system calls directly: a child that Qt starts with vfork shares its parent's memory,
// and with it a sanitizer's record of the parent's signal handlers, which the library's
// intercepted sigaction would overwrite.
void restoreDefaultSignals() noexcept;

// The same for posix_spawn: pass get() as its attributes.
class DefaultSignalsSpawnAttributes {
  public:
    DefaultSignalsSpawnAttributes();
    ~DefaultSignalsSpawnAttributes();
    DefaultSignalsSpawnAttributes(const DefaultSignalsSpawnAttributes&) = delete;
    DefaultSignalsSpawnAttributes& operator=(const DefaultSignalsSpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace ordax::test
