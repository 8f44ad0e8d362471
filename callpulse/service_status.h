// What callpulse tells systemd: ready once the event socket is subscribed, a status line kept
// current, and watchdog pings while both of its loops are alive.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "callpulse/ws_hub.h"

namespace boost::asio {
class io_context;
}

namespace callpulse {

// The pings are sent from the event loop, the loop that proves the relay is working, but
// only while the endpoint's loop (handshakes, pings, the metrics listener) has shown life
// within one ping interval as well: either loop hanging stops them, and systemd restarts us.
class ServiceStatus {
 public:
  using Clock = std::chrono::steady_clock;

  // `io` is the endpoint's I/O context; it must outlive this. Reads systemd's watchdog
  // interval from the environment.
  ServiceStatus(boost::asio::io_context& io, const WsHub& hub);
  ~ServiceStatus();

  // Event loop: the subscription is in place. READY=1 the first time.
  void subscribed();
  // Event loop: called on every read and while waiting (EventLoopHooks::tick). Pings when
  // a ping is due and the endpoint's loop is alive; refreshes the status line at most once
  // a second.
  void tick();
  // How often the event loop must tick while it waits.
  std::chrono::milliseconds tickEvery() const;

  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

 private:
  struct Beat;
  void sendStatus();

  const WsHub& hub_;
  std::optional<Clock::duration> pingEvery_;
  // Endpoint's loop: when its heartbeat timer last ran.
  std::shared_ptr<Beat> beat_;
  Clock::time_point lastPing_{};
  Clock::time_point lastStatus_{};
  std::string status_;
  bool ready_ = false;
};

}  // namespace callpulse
