// The connection hub: every open WebSocket client filed under the extension it follows.
#pragma once

#include <chrono>
#include <condition_variable>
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

// The outcomes of one broadcast's sends that did not complete at once. Connections report
// from any thread; the broadcast waits until all of them have.
class SendGroup {
 public:
  explicit SendGroup(std::size_t slots) : ok_(slots, 0) {}
  // Once per queued send, from whichever thread finishes it.
  void report(std::size_t slot, bool ok);
  // Blocks until `queued` reports have come in.
  void wait(std::size_t queued);
  bool complete(std::size_t queued);
  bool ok(std::size_t slot);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t reported_ = 0;
  std::vector<char> ok_;
};

// A client connection as the hub sees it. The hub never owns the network connection; the
// endpoint does, and the hub only writes to it and closes it when a write fails.
class WsConn {
 public:
  enum class Sent { Whole, Queued, Failed };

  virtual ~WsConn() = default;
  // Hands `frame` to the connection without waiting. `Whole`: written at once; `Failed`:
  // it cannot be sent; `Queued`: the connection finishes it later and reports to
  // `group` under `slot` exactly once: true when it is written, false when that failed or
  // did not happen by `deadline`.
  virtual Sent send(const WireFrame& frame, std::chrono::steady_clock::time_point deadline,
                    const std::shared_ptr<SendGroup>& group, std::size_t slot) = 0;
  // Closes the network connection; reads and writes under way then fail.
  virtual void close() = 0;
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
  // Sends `msg` to every connection of `ext` and returns once each send has succeeded or
  // failed (unless broadcasts are held, see below); a connection whose send failed is
  // unregistered and closed. The lock is held
  // only while the set is copied, never while writing.
  void broadcast(const std::string& ext, const WsMsg& msg);

  // From now on broadcast() only encodes and queues: each connection's messages wait, in
  // order, until flush() writes them all in one send, and waits, as broadcast() does, for
  // every send to succeed or fail. The event loop flushes before each read of the event
  // socket, so all the messages one read brought leave together, with no added delay.
  // Broadcasts and flushes come from one thread.
  void holdBroadcasts();
  void flush();

  // How broadcast waits for the sends that did not complete at once: `wait(group, queued,
  // deadline)` returns once `group` has `queued` reports. The endpoint finishes them on the
  // calling thread; without a waiter, broadcast blocks until the connections report.
  using Waiter = std::function<void(SendGroup& group, std::size_t queued,
                                    std::chrono::steady_clock::time_point deadline)>;
  void setWaiter(Waiter wait);

  // Connections filed under `ext` (0 when the extension is not in the hub).
  std::size_t connectionCount(const std::string& ext) const;
  bool hasExtension(const std::string& ext) const;
  HubTotals totals() const;

 private:
  mutable std::shared_mutex mu_;
  // A few connections per extension: a vector copies and walks faster than a tree.
  std::unordered_map<std::string, std::vector<std::shared_ptr<WsConn>>> conns_;
  Waiter wait_;

  // Sends `frames[i]` to `targets[i]` and waits for the outcomes; `messages[i]` is how
  // many messages the frame holds, `exts[i]` where the connection is filed.
  void sendAll(const std::vector<std::shared_ptr<WsConn>>& targets,
               const std::vector<WireFrame>& frames, const std::vector<std::size_t>& messages,
               const std::vector<std::string>& exts);

  // Held broadcasts, by connection in the order each was first sent to (event loop only).
  struct Held {
    std::shared_ptr<WsConn> conn;
    std::string ext;
    std::vector<WireFrame> frames;
  };
  bool holding_ = false;
  std::vector<Held> held_;
  std::unordered_map<WsConn*, std::size_t> heldAt_;
};

std::shared_ptr<WsHub> newWsHub();

}  // namespace callpulse
