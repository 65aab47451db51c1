#pragma once

#include <string>

#include "shared/Error.hpp"

namespace ordax {

// The failures of the helper-backed and hybrid fan controllers, with their fixed texts.
class FanControllerError : public Error {
  public:
    enum class Kind { helperTimedOut, helperError, helperUnavailable };

    // "Fan helper request timed out during <operation>"
    static FanControllerError helperTimedOut(const std::string& operation) {
        return FanControllerError(Kind::helperTimedOut, operation,
                                  "Fan helper request timed out during " + operation);
    }
    // The helper's (or the client's) own text.
    static FanControllerError helperError(const std::string& text) {
        return FanControllerError(Kind::helperError, text, text);
    }
    static FanControllerError helperUnavailable() {
        return FanControllerError(Kind::helperUnavailable, "", "Fan helper unavailable");
    }

    Kind kind() const { return kind_; }
    // The operation name of a time-out, the text of a helper error.
    const std::string& payload() const { return payload_; }

  private:
    FanControllerError(Kind kind, std::string payload, const std::string& text)
        : Error(text), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace ordax
