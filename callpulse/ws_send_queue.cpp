#include "callpulse/ws_send_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "callpulse/metrics.h"

namespace callpulse {

namespace net = boost::asio;
using boost::system::error_code;

SendQueue::SendQueue(net::ip::tcp::socket& socket, TlsChannel* tls)
    : socket_(socket), tls_(tls), timer_(socket.get_executor()) {}

void SendQueue::bind(std::weak_ptr<void> owner, Hooks hooks) {
  owner_ = std::move(owner);
  hooks_ = std::move(hooks);
}

bool SendQueue::push(const WireFrame& frame, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  if (!accepting_) return false;
  if (queued_.empty()) queuedDeadline_ = deadline;
  queued_.push_back(frame);
  ++queuedMessages_;
  return !std::exchange(kicked_, true);
}

void SendQueue::pushControl(std::string frame, bool last) {
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return;
    if (queued_.empty()) queuedDeadline_ = Clock::now() + kWriteTimeout;
    // Our control frames wait as long as a message may: a client that does not read them
    // is dropped like one that does not read messages.
    queued_.push_back(std::make_shared<const std::string>(std::move(frame)));
    if (last) {
      queuedLast_ = true;
      accepting_ = false;
    }
  }
  write();
}

void SendQueue::pushSealed(std::string records) {
  if (stopped_ || records.empty()) return;
  if (!inFlight()) batchDeadline_ = Clock::now() + kWriteTimeout;
  sealed_ += records;
  write();
}

void SendQueue::write() {
  if (stopped_ || waiting_) return;
  writeOut();
}

void SendQueue::stop() {
  stopped_ = true;
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    queued_.clear();
  }
  if (timerArmed_) timer_.cancel();
  timerArmed_ = false;
}

bool SendQueue::inFlight() const {
  return tls_ ? sealedAt_ < sealed_.size() : at_ < batch_.size();
}

// Takes everything queued as the next write; false when nothing is.
bool SendQueue::take() {
  batch_.clear();
  at_ = offset_ = 0;
  {
    std::lock_guard lock(mu_);
    kicked_ = false;
    if (queued_.empty()) return false;
    // The vectors trade places, so neither allocates once both have grown.
    batch_.swap(queued_);
    batchMessages_ = std::exchange(queuedMessages_, 0);
    batchDeadline_ = queuedDeadline_;
    batchLast_ = std::exchange(queuedLast_, false);
  }
  lastWrite_ = Clock::now();
  if (!tls_) return true;
  // Joined, the messages go in as few records as they fit.
  plain_.clear();
  for (const auto& f : batch_) plain_ += *f;
  batch_.clear();
  sealed_.erase(0, std::exchange(sealedAt_, 0));
  if (!tls_->seal(plain_, sealed_)) {
    fail(false);
    return false;
  }
  return true;
}

// Writes until the write under way and one more taken from the queue are out, or the
// socket would block, or the connection ends. One take per run keeps a client that is sent
// to without pause from holding the thread: what is queued after the take has asked for a
// run of its own (see push), which comes after the handshakes and pings waiting now.
void SendQueue::writeOut() {
  for (bool taken = false;;) {
    if (!inFlight()) {
      if (batchMessages_ > 0) metrics().messagesSent += std::exchange(batchMessages_, 0);
      if (std::exchange(batchLast_, false)) {
        stopped_ = true;
        return hooks_.lastSent();
      }
      if (std::exchange(taken, true) || !take()) {
        if (timerArmed_) timer_.cancel();
        timerArmed_ = false;
        return;
      }
    }
    ssize_t n = writeSome();
    if (n >= 0) {
      advance(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
    return fail(false);
  }
}

ssize_t SendQueue::writeSome() {
  const int fd = socket_.native_handle();
  if (tls_)
    return ::send(fd, sealed_.data() + sealedAt_, sealed_.size() - sealedAt_,
                  MSG_NOSIGNAL | MSG_DONTWAIT);
  iov_.clear();
  for (std::size_t i = at_; i < batch_.size() && iov_.size() < IOV_MAX; ++i) {
    const std::string& f = *batch_[i];
    const std::size_t skip = i == at_ ? offset_ : 0;
    iov_.push_back({const_cast<char*>(f.data()) + skip, f.size() - skip});
  }
  msghdr msg{};
  msg.msg_iov = iov_.data();
  msg.msg_iovlen = iov_.size();
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void SendQueue::advance(std::size_t n) {
  if (tls_) {
    sealedAt_ += n;
    if (sealedAt_ == sealed_.size()) {
      sealed_.clear();
      sealedAt_ = 0;
    }
    return;
  }
  while (n > 0 && at_ < batch_.size()) {
    const std::size_t left = batch_[at_]->size() - offset_;
    if (n < left) {
      offset_ += n;
      return;
    }
    n -= left;
    ++at_;
    offset_ = 0;
  }
}

void SendQueue::waitWritable() {
  waiting_ = true;
  socket_.async_wait(net::ip::tcp::socket::wait_write, [this, keep = owner_.lock()](error_code ec) {
    waiting_ = false;
    if (stopped_) return;
    if (ec) return fail(false);
    writeOut();
  });
  armTimer();
}

// The timer follows the oldest frame of the write under way, the first to be late.
void SendQueue::armTimer() {
  if (timerArmed_ && timer_.expiry() == batchDeadline_) return;
  timerArmed_ = true;
  timer_.expires_at(batchDeadline_);
  timer_.async_wait([this, keep = owner_.lock()](error_code ec) {
    // Cancelled, or set anew for a later write: that one's own wait decides.
    if (ec || stopped_) return;
    timerArmed_ = false;
    if (!inFlight()) return;
    if (Clock::now() >= batchDeadline_) return fail(true);
    armTimer();
  });
}

void SendQueue::fail(bool late) {
  if (stopped_) return;
  stop();
  hooks_.failed(late);
}

}  // namespace callpulse
