#pragma once

#include <exception>
#include <string>

namespace ordax {

// The text a caught failure is quoted by in messages and events: what() of a
// standard exception, "unknown error" for anything else.
std::string failureText(const std::exception_ptr& failure);

// The text of the exception being handled; call only inside a catch block.
std::string currentFailureText();

}  // namespace ordax
