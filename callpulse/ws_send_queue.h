// One client connection's send queue and the socket's one writer.
//
// The broadcasting thread only appends messages to the queue, under its lock. Everything
// that touches the socket runs on the endpoint's thread, one write at a time: the writer
// takes all that is queued, writes it with one writev (over TLS, sealed into records first
// and sent with one send), and when the socket cannot take it whole, keeps the rest and
// waits until the socket can. Messages queued meanwhile wait for that write and then leave
// together. So frames never interleave, and they leave in the order they were queued.
// What is not written by its deadline (kWriteTimeout after it was queued) ends the
// connection.
#pragma once

#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "callpulse/tls.h"
#include "callpulse/ws_hub.h"

namespace callpulse {

class SendQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Hooks {
    // The connection is to end: a write failed, or (`late`) was not done by its deadline.
    std::function<void(bool late)> failed;
    // Our last frame (see pushControl) is out.
    std::function<void()> lastSent;
  };

  // `socket` and `tls` (null for a plain connection) belong to the connection and outlive
  // the queue's waits, which hold `owner` (the connection) alive.
  SendQueue(boost::asio::ip::tcp::socket& socket, TlsChannel* tls);
  void bind(std::weak_ptr<void> owner, Hooks hooks);

  // Any thread: appends one message, counted as sent once it is written whole. True when
  // write() is to be run for it on the endpoint's thread; false when a run is already due,
  // or nothing more is taken (after our last frame, or once stopped).
  bool push(const WireFrame& frame, Clock::time_point deadline);

  // The rest is the endpoint's thread's alone.

  // A control frame of ours, behind what is queued, and written at once if it can be. With
  // `last`, nothing is taken after it, and Hooks::lastSent is told when it is out.
  void pushControl(std::string frame, bool last = false);
  // Records the TLS channel made itself (an alert, a key update), behind those it sealed
  // before: they go out ahead of what is still queued.
  void pushSealed(std::string records);
  // Writes what is queued unless a write is under way, which then takes it along.
  void write();
  // Nothing more is written or taken; the connection closes the socket.
  void stop();
  // When a write last began: a client that has had nothing from us for a while is pinged.
  Clock::time_point lastWrite() const { return lastWrite_; }

 private:
  bool inFlight() const;
  bool take();
  void writeOut();
  ssize_t writeSome();
  void advance(std::size_t n);
  void waitWritable();
  void armTimer();
  void fail(bool late);

  boost::asio::ip::tcp::socket& socket_;
  TlsChannel* tls_;
  std::weak_ptr<void> owner_;
  Hooks hooks_;

  // Under mu_: what the writer has not taken yet.
  std::mutex mu_;
  std::vector<WireFrame> queued_;
  std::size_t queuedMessages_ = 0;
  Clock::time_point queuedDeadline_;  // of the oldest queued frame
  bool queuedLast_ = false;
  bool kicked_ = false;  // write() is due, or a write under way will take what comes
  bool accepting_ = true;

  // The endpoint's thread: the write under way. Plain: frames from `at_`, `offset_` bytes
  // of the first written. TLS: sealed records from `sealedAt_`.
  std::vector<WireFrame> batch_;
  std::size_t at_ = 0, offset_ = 0;
  std::string sealed_, plain_;
  std::size_t sealedAt_ = 0;
  std::vector<iovec> iov_;
  std::size_t batchMessages_ = 0;
  Clock::time_point batchDeadline_;
  bool batchLast_ = false;
  bool waiting_ = false;  // for the socket to take more
  bool stopped_ = false;
  bool timerArmed_ = false;
  boost::asio::steady_timer timer_;
  Clock::time_point lastWrite_ = Clock::now();
};

}  // namespace callpulse
