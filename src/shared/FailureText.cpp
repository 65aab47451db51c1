/*
 * Turns a held exception into text by throwing it again, since its type can only be told apart in
 * a catch clause.
 */
#include "shared/FailureText.hpp"

namespace ordax {

std::string failureText(const std::exception_ptr& failure) {
    try {
        // The pointer must not be null; rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string currentFailureText() {
    return failureText(std::current_exception());
}

}  // namespace ordax
