#include "callpulse/ws_hub.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace callpulse {

void WsHub::Register(const std::string& ext, std::shared_ptr<WsConn> conn) {
  std::unique_lock lock(mu);
  conns[ext].insert(std::move(conn));
}

void WsHub::Unregister(const std::string& ext, const std::shared_ptr<WsConn>& conn) {
  std::unique_lock lock(mu);
  auto it = conns.find(ext);
  if (it == conns.end()) return;
  it->second.erase(conn);
  if (it->second.empty()) conns.erase(it);
}

void WsHub::Broadcast(const std::string& ext, const WsMsg& msg) {
  std::vector<std::shared_ptr<WsConn>> targets;
  {
    std::shared_lock lock(mu);
    auto it = conns.find(ext);
    if (it != conns.end()) targets.assign(it->second.begin(), it->second.end());
  }
  if (targets.empty()) return;

  auto text = std::make_shared<const std::string>(encodeWsMsg(msg));
  auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;

  // All sends run at once, so a stuck client holds up the others by its deadline only
  // once, not once per client; we still wait for every outcome before returning, so the
  // next event is read only after this one has been attempted everywhere.
  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t pending;
    std::vector<char> ok;
  };
  auto outcomes = std::make_shared<Outcomes>();
  outcomes->pending = targets.size();
  outcomes->ok.assign(targets.size(), 0);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    targets[i]->send(text, deadline, [outcomes, i](bool ok) {
      std::lock_guard lock(outcomes->mu);
      outcomes->ok[i] = ok ? 1 : 0;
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
  std::vector<char> ok = outcomes->ok;
  lock.unlock();

  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (ok[i]) continue;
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
