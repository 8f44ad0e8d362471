// The cap on a listener's open connections, so that no crowd of clients (idle, half-sent or
// hostile) can use up the descriptors the daemon's own work needs. A connection holds a
// ConnectionSlot for as long as it is open; past the cap the listener closes a new
// connection at once and counts it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace common {

class ConnectionCap;

// One admitted connection; giving it up (destroying it) frees its place.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& o) noexcept : cap_(std::move(o.cap_)) {}
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

 private:
  friend class ConnectionCap;
  explicit ConnectionSlot(std::shared_ptr<ConnectionCap> cap) : cap_(std::move(cap)) {}
  std::shared_ptr<ConnectionCap> cap_;
};

// Shared by a listener and its connections (which may outlive the listener); any thread.
class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
 public:
  static std::shared_ptr<ConnectionCap> make(std::size_t limit) {
    return std::shared_ptr<ConnectionCap>(new ConnectionCap(limit));
  }

  // A place for one more connection, or nothing (and the refusal counted) at the cap.
  std::optional<ConnectionSlot> admit() {
    std::size_t now = open_.load(std::memory_order_relaxed);
    do {
      if (now >= limit_) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
    } while (!open_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return ConnectionSlot(shared_from_this());
  }

  std::size_t limit() const { return limit_; }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionSlot;
  explicit ConnectionCap(std::size_t limit) : limit_(limit) {}
  void release() { open_.fetch_sub(1, std::memory_order_relaxed); }

  const std::size_t limit_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> refused_{0};
};

inline ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
  if (this != &o) {
    if (cap_) cap_->release();
    cap_ = std::move(o.cap_);
  }
  return *this;
}

inline ConnectionSlot::~ConnectionSlot() {
  if (cap_) cap_->release();
}

}  // namespace common
