// The error value of rowferry's fallible operations.
#pragma once

#include <string>
#include <string_view>

namespace rowferry {

struct Error {
  enum class Kind {
    Other,
    // The statement failed because the connection to the server is gone.
    ConnectionClosed,
  };
  Error() = default;
  explicit Error(std::string msg, Kind k = Kind::Other, std::string state = {})
      : message(std::move(msg)), kind(k), sqlstate(std::move(state)) {}

  std::string message;
  Kind kind = Kind::Other;
  std::string sqlstate;  // set for errors the server reported

  // "context: message", keeping the kind and SQLSTATE of the cause.
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message, kind, sqlstate);
  }
};

}  // namespace rowferry
