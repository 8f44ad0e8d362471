/*
 * Keeps one counter set per broker entry and renders all of them, with the output flag, as
 * Prometheus text. broker() hands out references that consumers then update through atomics
 * without any lock. exposition() takes the same mutex only while it walks the list, so an entry
 * added on another thread during a render cannot move the vector under it.
 */
#include "brokerdrain/metrics.h"

#include "common/metrics_text.h"

namespace brokerdrain {

// Linear search under mu_. Each set sits behind a unique_ptr, so a reference returned earlier
// stays valid when emplace_back reallocates the vector.
BrokerCounters& Metrics::broker(std::string_view entry) {
  std::lock_guard lock(mu_);
  for (auto& [name, counters] : brokers_)
    if (name == entry) return *counters;
  brokers_.emplace_back(std::string(entry), std::make_unique<BrokerCounters>());
  return *brokers_.back().second;
}

std::string Metrics::exposition() const {
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    std::int64_t (*value)(const BrokerCounters&);
  };
  // Each row is one per-broker family. The loop below writes a row's header once and then one
  // sample per broker, so a family's samples stay together. broker_up is 1 for any count above 0:
  // an entry listed twice with both consumers connected still shows 1.
  static constexpr Family kFamilies[] = {
      {"brokerdrain_broker_up", "gauge",
       "Whether a STOMP connection to the broker entry is up (1) or not (0).",
       [](const BrokerCounters& c) -> std::int64_t { return c.connectionsUp.load() > 0; }},
      {"brokerdrain_messages_received_total", "counter", "Messages received from the broker entry.",
       [](const BrokerCounters& c) { return std::int64_t(c.messagesReceived.load()); }},
      {"brokerdrain_files_written_total", "counter",
       "Message files written for messages of the broker entry.",
       [](const BrokerCounters& c) { return std::int64_t(c.filesWritten.load()); }},
      {"brokerdrain_write_errors_total", "counter",
       "Failed attempts to write a message file for the broker entry (the message is kept and "
       "tried again until written).",
       [](const BrokerCounters& c) { return std::int64_t(c.writeErrors.load()); }},
      {"brokerdrain_decode_warnings_total", "counter",
       "Messages of the broker entry that were not Base64 and were written as received.",
       [](const BrokerCounters& c) { return std::int64_t(c.decodeWarnings.load()); }},
  };
  // Held while brokers_ is walked, so that a concurrent broker() call waits instead of
  // reallocating it.
  std::lock_guard lock(mu_);
  common::MetricsText text;
  text.family("brokerdrain_output_up", "gauge",
              "Whether message files are written (1) or a write fails and is being retried, no "
              "more messages being taken meanwhile (0).");
  text.sample("brokerdrain_output_up", {}, std::int64_t(outputUp.load()));
  for (const auto& f : kFamilies) {
    text.family(f.name, f.type, f.help);
    for (const auto& [name, counters] : brokers_)
      text.sample(f.name, {{"broker", name}}, f.value(*counters));
  }
  return text.take();
}

// A function-local static is built on the first call (thread-safely under C++11 rules), and every
// caller shares it afterwards.
Metrics& metrics() {
  static Metrics m;
  return m;
}

}  // namespace brokerdrain
