#pragma once

#include <optional>
#include <string>

#include "support/ScopedEnvironmentValue.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// A numeric locale whose decimal separator is a comma, built in a folder of
// its own and made current for the life of this object, as a desktop program
// takes the user's locale at start. valid() is true only when printf then
// writes 1.5 as "1,5"; tests skip otherwise.
class CommaDecimalLocale {
  public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    bool valid() const { return valid_; }

  private:
    TemporaryDirectory directory_;
    // Set only once the locale is built there.
    std::optional<ScopedEnvironmentValue> locPath_;
    std::string previousNumeric_;
    bool valid_ = false;
};

}  // namespace ordax::test
