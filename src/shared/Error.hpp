#pragma once

#include <stdexcept>
#include <string>

namespace ordax {

// Base of every expected failure. Each subsystem derives its named error types
// from this one; what() carries the fixed English text the user or caller sees.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace ordax
