#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ordax::hwsim {

// A write stuck in the hardware, for tests: armed with a key, it takes the next SMC write of that
// key before the machine sees it. The writer gets no answer, and the key keeps its value, until
// the hold is released; the write is then carried out and answered, late, as it was sent. One
// hold at a time.
class WriteHold {
  public:
    enum class State { none, armed, holding };

    // The call a released hold hands back, to be carried out now.
    struct Call {
        std::uint32_t selector = 0;
        std::vector<std::uint8_t> block;
        bool privileged = false;
    };

    // False while a hold is armed or holding, or for a key that is not four characters.
    bool arm(const std::string& key);
    // True when this call is the write the hold waits for: it is kept, and the hold is holding.
    bool takes(std::uint32_t selector, std::span<const std::uint8_t> block, bool privileged);
    // The held call, if any; the hold is empty afterwards (an armed one is disarmed).
    std::optional<Call> release();

    State state() const { return state_; }

  private:
    State state_ = State::none;
    std::string key_;
    Call held_;
};

}  // namespace ordax::hwsim
