#include "callpulse/ws_hub.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "callpulse/ws_frame.h"

namespace callpulse {

void WsHub::Register(const std::string& ext, std::shared_ptr<WsConn> conn) {
  std::unique_lock lock(mu);
  auto& set = conns[ext];
  if (std::find(set.begin(), set.end(), conn) == set.end()) set.push_back(std::move(conn));
}

void WsHub::Unregister(const std::string& ext, const std::shared_ptr<WsConn>& conn) {
  std::unique_lock lock(mu);
  auto it = conns.find(ext);
  if (it == conns.end()) return;
  auto& set = it->second;
  auto at = std::find(set.begin(), set.end(), conn);
  if (at == set.end()) return;
  *at = std::move(set.back());
  set.pop_back();
  if (set.empty()) conns.erase(it);
}

void WsHub::Broadcast(const std::string& ext, const WsMsg& msg) {
  std::vector<std::shared_ptr<WsConn>> targets;
  {
    std::shared_lock lock(mu);
    auto it = conns.find(ext);
    if (it != conns.end()) targets = it->second;
  }
  if (targets.empty()) return;

  // Encoded once: server frames are not masked, so every client gets the same bytes.
  WireFrame frame = std::make_shared<const std::string>(encodeTextFrame(encodeWsMsg(msg)));
  auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;

  // Every send starts at once, and most complete at once. The rest are finished together,
  // so a stuck client holds up the others by its deadline only once, not once per client;
  // we still wait for every outcome before returning, so the next event is read only after
  // this one has been attempted everywhere.
  std::vector<std::size_t> failed, unfinished;  // no allocation while all goes well
  for (std::size_t i = 0; i < targets.size(); ++i) {
    switch (targets[i]->send(frame)) {
      case WsConn::Sent::whole:
        break;
      case WsConn::Sent::failed:
        failed.push_back(i);
        break;
      case WsConn::Sent::partly:
        unfinished.push_back(i);
        break;
    }
  }
  if (!unfinished.empty()) {
    struct Outcomes {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t pending = 0;
      std::vector<char> ok;
    };
    auto outcomes = std::make_shared<Outcomes>();
    outcomes->pending = unfinished.size();
    outcomes->ok.assign(targets.size(), 0);
    for (std::size_t i : unfinished) {
      targets[i]->finish(deadline, [outcomes, i](bool sent) {
        std::lock_guard lock(outcomes->mu);
        outcomes->ok[i] = sent ? 1 : 0;
        if (--outcomes->pending == 0) outcomes->cv.notify_one();
      });
    }
    std::unique_lock lock(outcomes->mu);
    if (runOne_) {
      // Sends still pending when the I/O runs dry count as failed.
      while (outcomes->pending > 0) {
        lock.unlock();
        bool more = runOne_();
        lock.lock();
        if (!more) break;
      }
    } else {
      outcomes->cv.wait(lock, [&] { return outcomes->pending == 0; });
    }
    for (std::size_t i : unfinished)
      if (!outcomes->ok[i]) failed.push_back(i);
  }

  for (std::size_t i : failed) {
    Unregister(ext, targets[i]);
    targets[i]->close();
  }
}

void WsHub::setIoRunner(std::function<bool()> runOne) {
  runOne_ = std::move(runOne);
}

std::size_t WsHub::connectionCount(const std::string& ext) const {
  std::shared_lock lock(mu);
  auto it = conns.find(ext);
  return it == conns.end() ? 0 : it->second.size();
}

bool WsHub::hasExtension(const std::string& ext) const {
  std::shared_lock lock(mu);
  return conns.contains(ext);
}

std::shared_ptr<WsHub> NewWsHub() {
  return std::make_shared<WsHub>();
}

}  // namespace callpulse
