#include "callpulse/ws_hub.h"

#include <algorithm>

#include "callpulse/metrics.h"
#include "callpulse/ws_frame.h"

namespace callpulse {

void WsHub::registerConn(const std::string& ext, std::shared_ptr<WsConn> conn) {
  std::unique_lock lock(mu_);
  auto& set = conns_[ext];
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
    if (it != conns_.end()) targets = it->second;
  }
  if (targets.empty()) return;

  // Encoded once: server frames are not masked, so every client gets the same bytes.
  WireFrame frame = std::make_shared<const std::string>(encodeTextFrame(encodeWsMsg(msg)));
  if (holding_) {
    for (auto& conn : targets) {
      auto [at, added] = heldAt_.try_emplace(conn.get(), held_.size());
      if (added) held_.push_back({conn, ext, {}});
      held_[at->second].frames.push_back(frame);
    }
    return;
  }
  std::vector<WireFrame> frames(targets.size(), frame);
  std::vector<std::size_t> messages(targets.size(), 1);
  std::vector<std::string> exts(targets.size(), ext);
  sendAll(targets, frames, messages, exts);
}

void WsHub::holdBroadcasts() {
  holding_ = true;
}

void WsHub::flush() {
  if (held_.empty()) return;
  std::vector<Held> held;
  held.swap(held_);
  heldAt_.clear();
  std::vector<std::shared_ptr<WsConn>> targets;
  std::vector<WireFrame> frames;
  std::vector<std::size_t> messages;
  std::vector<std::string> exts;
  targets.reserve(held.size());
  frames.reserve(held.size());
  for (auto& h : held) {
    // One message goes as it is, shared with the other clients; several are joined so
    // that the client gets them in one write.
    WireFrame frame = h.frames.front();
    if (h.frames.size() > 1) {
      std::size_t size = 0;
      for (const auto& f : h.frames) size += f->size();
      auto joined = std::make_shared<std::string>();
      joined->reserve(size);
      for (const auto& f : h.frames) joined->append(*f);
      frame = std::move(joined);
    }
    targets.push_back(std::move(h.conn));
    frames.push_back(std::move(frame));
    messages.push_back(h.frames.size());
    exts.push_back(std::move(h.ext));
  }
  sendAll(targets, frames, messages, exts);
}

void WsHub::sendAll(const std::vector<std::shared_ptr<WsConn>>& targets,
                    const std::vector<WireFrame>& frames, const std::vector<std::size_t>& messages,
                    const std::vector<std::string>& exts) {
  auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;

  // Every send starts at once, and most complete at once. The rest are finished together,
  // so a stuck client holds up the others by its deadline only once, not once per client;
  // we still wait for every outcome before returning, so the next event is read only after
  // this one has been attempted everywhere.
  std::vector<std::size_t> failed, queued;  // stay unallocated while all goes well
  std::shared_ptr<SendGroup> group = std::make_shared<SendGroup>(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    switch (targets[i]->send(frames[i], deadline, group, i)) {
      case WsConn::Sent::Whole:
        break;
      case WsConn::Sent::Failed:
        failed.push_back(i);
        break;
      case WsConn::Sent::Queued:
        queued.push_back(i);
        break;
    }
  }
  if (!queued.empty()) {
    if (wait_)
      wait_(*group, queued.size(), deadline);
    else
      group->wait(queued.size());
    for (std::size_t i : queued)
      if (!group->ok(i)) failed.push_back(i);
  }

  std::size_t sent = 0;
  for (std::size_t n : messages) sent += n;
  for (std::size_t i : failed) sent -= messages[i];
  metrics().messagesSent += sent;
  for (std::size_t i : failed) {
    unregisterConn(exts[i], targets[i]);
    targets[i]->close();
  }
}

void WsHub::setWaiter(Waiter wait) {
  wait_ = std::move(wait);
}

void SendGroup::report(std::size_t slot, bool ok) {
  std::lock_guard lock(mu_);
  ok_[slot] = ok ? 1 : 0;
  ++reported_;
  cv_.notify_one();
}

void SendGroup::wait(std::size_t queued) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reported_ >= static_cast<std::ptrdiff_t>(queued); });
}

bool SendGroup::complete(std::size_t queued) {
  std::lock_guard lock(mu_);
  return reported_ >= static_cast<std::ptrdiff_t>(queued);
}

bool SendGroup::ok(std::size_t slot) {
  std::lock_guard lock(mu_);
  return ok_[slot] != 0;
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
  for (const auto& [ext, set] : conns_) t.clients += set.size();
  return t;
}

std::shared_ptr<WsHub> newWsHub() {
  return std::make_shared<WsHub>();
}

}  // namespace callpulse
