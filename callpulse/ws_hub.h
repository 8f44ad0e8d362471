// The connection hub: every open WebSocket client filed under the extension it follows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "callpulse/ws_msg.h"

namespace callpulse {

// The bytes of one message as they go on the wire (see ws_frame.h), shared by every
// connection it is sent to.
using WireFrame = std::shared_ptr<const std::string>;

// A client connection as the hub sees it. The hub never owns the network connection; the
// endpoint does, and the hub only writes to it and closes it when a write fails.
class WsConn {
 public:
  enum class Sent { whole, partly, failed };

  virtual ~WsConn() = default;
  // Hands `frame` to the connection without waiting. `whole`: it took all of it; `failed`:
  // it cannot be sent; `partly`: the connection keeps the rest until finish() is called.
  virtual Sent send(const WireFrame& frame) = 0;
  // Sends the rest of a frame that send() took only partly. `done(true)` runs once it is
  // written, `done(false)` when it failed or was not written by `deadline`. `done` may run
  // on another thread and runs exactly once.
  virtual void finish(std::chrono::steady_clock::time_point deadline,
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

  // How Broadcast waits for sends that did not complete at once. Where the connections'
  // I/O runs on the caller's own thread (as in the endpoint), `runOne` runs one piece of
  // that I/O, blocking until there is some, and returns false when no I/O is left at all.
  // Without it, Broadcast blocks until the connections report from other threads.
  void setIoRunner(std::function<bool()> runOne);

  // Connections filed under `ext` (0 when the extension is not in the hub).
  std::size_t connectionCount(const std::string& ext) const;
  bool hasExtension(const std::string& ext) const;

 private:
  mutable std::shared_mutex mu;
  // A few connections per extension: a vector copies and walks faster than a tree.
  std::unordered_map<std::string, std::vector<std::shared_ptr<WsConn>>> conns;
  std::function<bool()> runOne_;
};

std::shared_ptr<WsHub> NewWsHub();

}  // namespace callpulse
