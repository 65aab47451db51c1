#pragma once

#include <string>

#include "fan_control_client/FanControllerError.hpp"

namespace ordax::test {

// Runs `call` and returns the text of the FanControllerError it throws ("" when it succeeds).
template <class Call>
std::string failureText(Call call) {
    try {
        call();
    } catch (const FanControllerError& error) {
        return error.what();
    }
    return "";
}

}  // namespace ordax::test
