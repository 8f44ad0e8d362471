// The connection hub: every open WebSocket client filed under the extension it follows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "callpulse/ws_msg.h"

namespace callpulse {

// The bytes of one message as they go on the wire (see ws_frame.h), shared by every
// connection it is sent to.
using WireFrame = std::shared_ptr<const std::string>;

// A client connection as the hub sees it. The hub never owns the network connection and
// never writes to it: each connection has one writer of its own, which also drops the
// connection when a write fails or is late.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Broadcasting thread: appends `frame` to what the connection is to send, without
  // writing; it is to be out by `deadline`. True when the writer has to be started for it
  // (see WsHub::setWriter); false when it is already due to run, or the connection ends.
  virtual bool queue(const WireFrame& frame, std::chrono::steady_clock::time_point deadline) = 0;
  // On the connection's writing thread: writes all that is queued in one go, unless a
  // write is under way (which then takes it along when it is done).
  virtual void write() = 0;
};

// How long one message may take to reach a client before the client is dropped.
inline constexpr std::chrono::seconds kWriteTimeout{2};

// What the hub holds at one moment.
struct HubTotals {
  std::size_t clients = 0;
  std::size_t extensions = 0;
};

class WsHub {
 public:
  // Files `conn` under `ext`; filing it twice changes nothing.
  void registerConn(const std::string& ext, std::shared_ptr<WsConn> conn);
  // Removes `conn` from `ext`, and `ext` with its last connection; no effect otherwise.
  void unregisterConn(const std::string& ext, const std::shared_ptr<WsConn>& conn);
  // Queues `msg` for every connection of `ext`, encoded once, and (unless broadcasts are
  // held, see below) starts their writers. It never waits for a client: a connection that
  // cannot take its messages within kWriteTimeout drops itself. The lock is held only while
  // the set is copied.
  void broadcast(const std::string& ext, const WsMsg& msg);

  // From now on broadcast() only queues, and flush() starts the writers of every
  // connection queued to since the last flush, once each: so the messages that one read of
  // the event socket brought leave in one write per client, with no added delay. The event
  // loop flushes before each read. Broadcasts and flushes come from one thread.
  void holdBroadcasts();
  void flush();

  // Starts the writers of `conns` on their writing thread (the endpoint's, which runs
  // every write to a client socket). Without one, flush() calls write() itself.
  using Writer = std::function<void(std::vector<std::shared_ptr<WsConn>> conns)>;
  void setWriter(Writer writer);

  // Connections filed under `ext` (0 when the extension is not in the hub).
  std::size_t connectionCount(const std::string& ext) const;
  bool hasExtension(const std::string& ext) const;
  HubTotals totals() const;

 private:
  mutable std::shared_mutex mu_;
  // A few connections per extension: a vector copies and walks faster than a tree.
  std::unordered_map<std::string, std::vector<std::shared_ptr<WsConn>>> conns_;
  Writer writer_;
  // Broadcasting thread only: whether broadcasts are held, and the connections whose
  // writers are to be started at the next flush.
  bool holding_ = false;
  std::vector<std::shared_ptr<WsConn>> toWrite_;
};

std::shared_ptr<WsHub> newWsHub();

}  // namespace callpulse
