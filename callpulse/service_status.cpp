/*
 * Drives systemd notifications from the event loop. When a watchdog interval is set, the
 * constructor arms a heartbeat timer on the endpoint's io_context. tick() pings only if that
 * heartbeat ran within the last interval. Status lines go out once the service is ready, and only
 * when they change. The heartbeat time crosses threads as an atomic count of steady-clock ticks.
 */
#include "callpulse/service_status.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "callpulse/metrics.h"
#include "common/service_notify.h"

namespace callpulse {

namespace net = boost::asio;

struct ServiceStatus::Beat {
  explicit Beat(net::io_context& io) : timer(io) {}
  net::steady_timer timer;
  Clock::duration every{};
  // Starts at construction time, so a tick can ping before the timer has fired once.
  std::atomic<Clock::rep> lastNs{Clock::now().time_since_epoch().count()};

  void arm(std::shared_ptr<Beat> self) {
    timer.expires_after(every);
    // The lambda holds its own shared_ptr, keeping the Beat alive until the wait completes. The
    // destructor's cancel arrives as an error and ends the chain.
    timer.async_wait([self = std::move(self)](boost::system::error_code ec) {
      if (ec) return;
      self->lastNs = Clock::now().time_since_epoch().count();
      self->arm(self);
    });
  }
};

ServiceStatus::ServiceStatus(net::io_context& io, const WsHub& hub) : hub_(hub) {
  if (auto ping = common::watchdogPingInterval()) {
    pingEvery_ = std::chrono::duration_cast<Clock::duration>(*ping);
    beat_ = std::make_shared<Beat>(io);
    // Four beats per ping interval: a loop kept busy for a moment by a burst of handshakes
    // still counts as alive; one stuck for a whole interval does not.
    beat_->every = *pingEvery_ / 4;
    beat_->arm(beat_);
  }
  common::notifyStatus("connecting to the event socket");
}

ServiceStatus::~ServiceStatus() {
  if (beat_) beat_->timer.cancel();
}

void ServiceStatus::subscribed() {
  if (!ready_) common::notifyReady();
  ready_ = true;
  sendStatus();
}

std::chrono::milliseconds ServiceStatus::tickEvery() const {
  const std::chrono::milliseconds second{1000};
  if (!pingEvery_) return second;
  // Half the ping interval, capped at one second and floored at 1 ms. A 500 ms interval gives 250
  // ms.
  return std::max(
      std::chrono::milliseconds(1),
      std::min(second, std::chrono::duration_cast<std::chrono::milliseconds>(*pingEvery_ / 2)));
}

void ServiceStatus::tick() {
  const auto now = Clock::now();
  if (pingEvery_ && now - lastPing_ >= *pingEvery_ / 2) {
    const auto beat = Clock::time_point(Clock::duration(beat_->lastNs.load()));
    if (now - beat <= *pingEvery_) {
      common::notifyWatchdog();
      lastPing_ = now;
    }
  }
  if (ready_ && now - lastStatus_ >= std::chrono::seconds(1)) sendStatus();
}

void ServiceStatus::sendStatus() {
  lastStatus_ = Clock::now();
  std::string line = statusLine(metrics(), hub_.totals());
  // An unchanged line is not resent, but lastStatus_ has already moved, so the next check waits
  // another second.
  if (line == status_) return;
  common::notifyStatus(line);
  status_ = std::move(line);
}

}  // namespace callpulse
