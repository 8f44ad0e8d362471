/*
 * Files WebSocket connections by extension under a shared mutex. Registration and removal take it
 * exclusively, while lookups and broadcasts share it. A broadcast copies the extension's set and
 * encodes the message once. It queues the message on each connection and collects in toWrite_
 * those that ask for their writer. flush() hands that list to the writer function, or calls
 * write() on each connection when none is set.
 */
#include "callpulse/ws_hub.h"

#include <algorithm>

#include "callpulse/ws_frame.h"

namespace callpulse {

void WsHub::registerConn(const std::string& ext, std::shared_ptr<WsConn> conn) {
  std::unique_lock lock(mu_);
  auto& set = conns_[ext];
  // The linear search keeps a connection from being filed twice, so one broadcast queues to it
  // once.
  if (std::find(set.begin(), set.end(), conn) == set.end()) set.push_back(std::move(conn));
}

void WsHub::unregisterConn(const std::string& ext, const std::shared_ptr<WsConn>& conn) {
  std::unique_lock lock(mu_);
  auto it = conns_.find(ext);
  if (it == conns_.end()) return;
  auto& set = it->second;
  auto at = std::find(set.begin(), set.end(), conn);
  if (at == set.end()) return;
  *at = std::move(set.back());
  set.pop_back();
  if (set.empty()) conns_.erase(it);
}

void WsHub::broadcast(const std::string& ext, const WsMsg& msg) {
  std::vector<std::shared_ptr<WsConn>> targets;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(ext);
    // The copy lets queue() run without the lock; a connection removed after the copy still gets
    // this message.
    if (it != conns_.end()) targets = it->second;
  }
  if (targets.empty()) return;

  // Encoded once: server frames are not masked, so every client gets the same bytes.
  WireFrame frame = std::make_shared<const std::string>(encodeTextFrame(encodeWsMsg(msg)));
  const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  for (auto& conn : targets)
    if (conn->queue(frame, deadline)) toWrite_.push_back(std::move(conn));
  if (!holding_) flush();
}

void WsHub::holdBroadcasts() {
  holding_ = true;
}

void WsHub::flush() {
  if (toWrite_.empty()) return;
  std::vector<std::shared_ptr<WsConn>> conns;
  // Swapping empties toWrite_ first, so the next flush sees only connections queued to after this
  // one.
  conns.swap(toWrite_);
  if (writer_) return writer_(std::move(conns));
  for (auto& conn : conns) conn->write();
}

void WsHub::setWriter(Writer writer) {
  writer_ = std::move(writer);
}

std::size_t WsHub::connectionCount(const std::string& ext) const {
  std::shared_lock lock(mu_);
  auto it = conns_.find(ext);
  return it == conns_.end() ? 0 : it->second.size();
}

bool WsHub::hasExtension(const std::string& ext) const {
  std::shared_lock lock(mu_);
  return conns_.contains(ext);
}

HubTotals WsHub::totals() const {
  std::shared_lock lock(mu_);
  HubTotals t{.clients = 0, .extensions = conns_.size()};
  // A connection filed under two extensions is counted in both, so clients counts filings, not
  // distinct connections.
  for (const auto& [ext, set] : conns_) t.clients += set.size();
  return t;
}

std::shared_ptr<WsHub> newWsHub() {
  return std::make_shared<WsHub>();
}

}  // namespace callpulse
