// The error value of every fallible operation in the programs: a message that grows a short
// lower-case context on its way up, and where callers branch on it, a kind and a peer's code.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace common {

struct [[nodiscard]] Error {
  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  // `kind` is one of the caller's own enumerators; `code` is a peer's own code for the failure
  // where it gives one (PostgreSQL's SQLSTATE).
  template <class Kind>
  requires std::is_enum_v<Kind> Error(Kind k, std::string msg, std::string peerCode = {})
      : message(std::move(msg)), kind(static_cast<int>(k)), code(std::move(peerCode)) {}

  std::string message;
  int kind = 0;  // 0: no particular kind
  std::string code;

  template <class Kind>
  requires std::is_enum_v<Kind>
  bool is(Kind k) const { return kind == static_cast<int>(k); }

  // "context: message", keeping the kind and code of the cause.
  [[nodiscard]] Error wrap(std::string_view context) const {
    Error e = *this;
    e.message = std::string(context) + ": " + message;
    return e;
  }
};

}  // namespace common
