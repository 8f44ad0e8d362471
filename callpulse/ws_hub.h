// The connection hub: every open WebSocket client filed under the extension it follows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "callpulse/ws_msg.h"

namespace callpulse {

// A client connection as the hub sees it. The hub never owns the network connection; the
// endpoint does, and the hub only writes to it and closes it when a write fails.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Starts sending `text` as one WebSocket text message. `done(true)` runs once it is
  // written, `done(false)` when it failed or was not written by `deadline`. `done` may
  // run on another thread and runs exactly once.
  virtual void send(std::shared_ptr<const std::string> text,
                    std::chrono::steady_clock::time_point deadline,
                    std::function<void(bool ok)> done) = 0;
  // Closes the network connection; reads and writes under way then fail.
  virtual void close() = 0;
};

// How long one message may take to reach a client before the client is dropped.
inline constexpr std::chrono::seconds kWriteTimeout{2};

class WsHub {
 public:
  // Files `conn` under `ext`; filing it twice changes nothing.
  void Register(const std::string& ext, std::shared_ptr<WsConn> conn);
  // Removes `conn` from `ext`, and `ext` with its last connection; no effect otherwise.
  void Unregister(const std::string& ext, const std::shared_ptr<WsConn>& conn);
  // Sends `msg` to every connection of `ext` and returns once each send has succeeded or
  // failed; a connection whose send failed is unregistered and closed. The lock is held
  // only while the set is copied, never while writing.
  void Broadcast(const std::string& ext, const WsMsg& msg);

  // How Broadcast waits for its sends. Where the connections' I/O runs on the caller's
  // own thread (as in the endpoint), `runOne` runs one piece of that I/O, blocking until
  // there is some, and returns false when no I/O is left at all. Without it, Broadcast
  // blocks until the connections report from other threads.
  void setIoRunner(std::function<bool()> runOne);

  // Connections filed under `ext` (0 when the extension is not in the hub).
  std::size_t connectionCount(const std::string& ext) const;
  bool hasExtension(const std::string& ext) const;

 private:
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::set<std::shared_ptr<WsConn>>> conns;
  std::function<bool()> runOne_;
};

std::shared_ptr<WsHub> NewWsHub();

}  // namespace callpulse
