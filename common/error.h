// The error value of the programs' fallible operations (rowferry's carries more and has its
// own).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace common {

struct [[nodiscard]] Error {
  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  std::string message;

  // "context: message".
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message);
  }
};

}  // namespace common
