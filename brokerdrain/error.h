// The error value of brokerdrain's fallible operations.
#pragma once

#include <string>
#include <string_view>

namespace brokerdrain {

struct [[nodiscard]] Error {
  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  std::string message;

  // "context: message".
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message);
  }
};

}  // namespace brokerdrain
