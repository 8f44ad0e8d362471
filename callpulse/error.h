// The error value of callpulse's fallible operations.
#pragma once

#include <string>
#include <string_view>

namespace callpulse {

struct Error {
  std::string message;

  // "context: message".
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error{std::string(context) + ": " + message};
  }
};

}  // namespace callpulse
