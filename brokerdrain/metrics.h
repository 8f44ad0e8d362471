// brokerdrain's Prometheus metrics: per broker entry, whether a connection is up and what
// became of its messages; and whether message files are being written. Counted by the consumers and
// the main loop, read by the metrics listener on the network thread; no message body and no secret
// is ever part of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brokerdrain {

struct BrokerCounters {
  std::atomic<std::int64_t> connectionsUp{0};  // an entry listed twice has two consumers
  std::atomic<std::uint64_t> messagesReceived{0};
  std::atomic<std::uint64_t> filesWritten{0};
  std::atomic<std::uint64_t> writeErrors{0};
  std::atomic<std::uint64_t> decodeWarnings{0};
};

class Metrics {
 public:
  // False while a message file fails to be written and is tried again.
  std::atomic<bool> outputUp{true};

  // The counters of a broker entry, made at zero on first use; they live as long as this.
  BrokerCounters& broker(std::string_view entry);

  // The Prometheus text exposition format (version 0.0.4), brokers in the order first used.
  std::string exposition() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::unique_ptr<BrokerCounters>>> brokers_;
};

// The process's one set of metrics.
Metrics& metrics();

}  // namespace brokerdrain
