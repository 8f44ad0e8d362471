// The optional metrics listener: Prometheus scrapes GET /metrics over plain HTTP; every other
// path is 404. It runs on whichever executor the program gives it, beside its own work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Binds `listen` ("127.0.0.1:9464", "0.0.0.0:9464" or "[::1]:9464", read by
// common::parseListenAddress, which is all a check of the setting needs) now, so that a
// taken port fails start-up, then serves on `executor`.
// `exposition` is called for every scrape, on the executor's thread.
using MetricsExposition = std::function<std::string()>;

// What a scraper may hold: Prometheus needs one connection and answers within a second, so
// anything past these is a client to turn away before it uses up the daemon's descriptors.
struct MetricsLimits {
  std::size_t maxConnections = 16;  // past this a new connection is closed at once
  // A whole request must arrive within this of the connect or of the previous answer
  // (so an idle keep-alive connection is closed after it too).
  std::chrono::milliseconds requestDeadline{5000};
};

std::expected<void, Error> startMetricsServer(boost::asio::any_io_executor executor,
                                              std::string_view listen, MetricsExposition exposition,
                                              MetricsLimits limits = {});

}  // namespace common
