#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace ordax::test {

// Sets an environment variable of this process for the object's lifetime, and puts back what was
// there before (or nothing). The product reads its sockets' places there, and programs started
// meanwhile inherit the value.
class ScopedEnvironmentValue {
  public:
    ScopedEnvironmentValue(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) {
            previous_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironmentValue() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnvironmentValue(const ScopedEnvironmentValue&) = delete;
    ScopedEnvironmentValue& operator=(const ScopedEnvironmentValue&) = delete;

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

}  // namespace ordax::test
