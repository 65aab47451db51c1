#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    // The other side read, took or handed back the fans on its own, as it does once the hybrid
    // controller has turned to it: a late write of this side's may land among what it did, and is
    // judged on it as on this side's own.
    virtual void fansReadLocally(const std::vector<FanLimits>& /*fans*/) {}
    virtual void fanTakenLocally(std::int64_t /*fanID*/) {}
    virtual void fansHandedBackLocally() {}
};

}  // namespace ordax
