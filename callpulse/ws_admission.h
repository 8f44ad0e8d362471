// Who may open a WebSocket on /telephony: the checks made before the handshake.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callpulse/settings.h"

namespace callpulse {

inline constexpr std::string_view kWsPath = "/telephony";
inline constexpr std::string_view kProtocolPrefix = "bearer-";

// The first value of query parameter `key` in `query` (the part after "?"), decoded as a
// form value ("+" is a blank, "%41" is "A"). Pairs that do not decode are skipped.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

// A request target split into its percent-decoded path and its query (still encoded).
struct RequestTarget {
  std::string path;
  std::string_view query;
};

// Splits an origin-form ("/telephony?ext=1") or absolute-form
// ("http://host:9090/telephony?ext=1") target. Nothing for any other form or for a path
// with a broken percent escape.
std::optional<RequestTarget> parseTarget(std::string_view target);

struct Admission {
  bool admitted = false;
  int status = 0;        // the refusal's HTTP status (401)
  std::string body;      // the refusal's plain-text body
  std::string ext;       // admitted: the extension followed
  std::string protocol;  // admitted: the subprotocol to name in the handshake answer
};

// Checks a request for `target` (path and query) whose Sec-WebSocket-Protocol header is
// `protocol` (nothing when absent; repeated lines joined with ", ", as HTTP reads them, so
// that two lines are refused as a list is): "missing ext" unless "ext" is given and not
// empty, then "unauthorized" unless the whole header is "bearer-<token>" for a token that
// may follow that extension.
Admission admit(std::string_view target, std::optional<std::string_view> protocol,
                const Settings& settings);

// Keeps the refused-client lines few enough that a scanner cannot flood the log: at most
// `burst` lines per `window`; the refusals past that are counted and told in one line with
// the first refusal of a later window.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(std::size_t burst = 10, Clock::duration window = std::chrono::minutes(1))
      : burst_(burst), window_(window) {}

  // The lines to log for a refusal of the client at `peer` for `reason` (the answer's body
  // without its line feed); the token is never among them. Thread-safe.
  std::vector<std::string> refused(std::string_view peer, std::string_view reason,
                                   Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::size_t burst_;
  Clock::duration window_;
  Clock::time_point windowStart_{};
  bool started_ = false;
  std::size_t logged_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace callpulse
