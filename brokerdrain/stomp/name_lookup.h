// Turns a broker's host and port into the addresses to connect to. getaddrinfo() cannot be
// cancelled and waits as long as the resolver's time-outs say (about 10 s for a name server
// that does not answer), so a name is looked up on a thread of its own: a lookup that hangs
// holds up no other broker. An IP address is not looked up at all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "brokerdrain/signal.h"

namespace brokerdrain::stomp {

namespace asio = boost::asio;

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The lookup of one connection attempt, used on its executor's thread only.
class NameLookup {
 public:
  explicit NameLookup(const asio::any_io_executor& executor);
  // Whatever the lookup thread still finds goes nowhere.
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The addresses of `host` (a name, or an IPv4 or IPv6 address given as is) and `port`.
  // A name still being looked up for an earlier attempt (one that gave up waiting) is not
  // looked up again: this attempt waits for that lookup, so one name never has more than
  // one lookup thread. The error is the resolver's reason ("Host not found
  // (authoritative)"); after cancel(), "lookup cancelled".
  asio::awaitable<std::expected<Endpoints, std::string>> resolve(std::string host,
                                                                 std::string port);

  // Stops waiting (the thread runs on until getaddrinfo() returns); the result is dropped.
  void cancel();

  struct Inbox;

 private:
  // Adds this lookup's inbox to the lookup running for host and port, or starts one.
  std::expected<void, std::string> join(const std::string& host, const std::string& port);

  asio::any_io_executor executor_;
  std::shared_ptr<Inbox> inbox_;
  Signal arrived_;
  bool cancelled_ = false;
};

}  // namespace brokerdrain::stomp
