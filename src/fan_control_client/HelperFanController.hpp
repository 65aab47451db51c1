#pragma once

#include <optional>
#include <string>

#include "shared/Protocols.hpp"

namespace ordax {

// The helper's side of the hybrid controller: the fan requests, which fail with a
// FanControllerError, and the helper's version text (absent when it cannot be asked).
class HelperFanController : public FanController {
  public:
    virtual std::optional<std::string> helperVersion() = 0;
    // The fans were handed back by another side in place of this one, which did not answer in
    // time: the helper still counts them as its client's, and is to be told.
    virtual void handBackMadeElsewhere() {}
};

}  // namespace ordax
