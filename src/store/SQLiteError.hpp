#pragma once

#include <string>

#include "shared/Error.hpp"

namespace ordax {

// A database call that failed, for callers that stop at the first failure.
// what() carries SQLite's own message; code() its primary result code.
class SQLiteError : public Error {
  public:
    SQLiteError(int code, const std::string& message) : Error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

}  // namespace ordax
