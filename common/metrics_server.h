// The optional metrics listener: Prometheus scrapes GET /metrics over plain HTTP; every other
// path is 404. It runs on whichever executor the program gives it, beside its own work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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

std::expected<void, Error> startMetricsServer(boost::asio::any_io_executor executor,
                                              std::string_view listen,
                                              MetricsExposition exposition);

}  // namespace common
