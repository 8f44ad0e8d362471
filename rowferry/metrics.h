// rowferry's operator view: counters and gauges for Prometheus and the one-line status that
// `systemctl status` shows. The cycle thread writes them, the metrics listener's thread reads
// them. Labels come from the settings' own names (configuration, destination index, table,
// host, database); never a password and never a value of a row.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rowferry/settings.h"

namespace rowferry {

// What one batch of one table towards one destination did.
struct BatchTally {
  bool selected = false;         // the select ran; `pendingSeen` is what it returned
  std::int64_t pendingSeen = 0;  // at most batch_size
  std::int64_t marked[4] = {};   // rows whose status was written, by kStatusValues
  std::int64_t filesCopied = 0;
  std::int64_t bytesCopied = 0;  // sizes of the copied local files
  bool hostShort = false;        // the batch stopped early for a shortage of this host
  bool updatesRefused = false;   // the source refuses the status updates of this table
  bool destinationAway = false;  // the batch stopped: the destination refused for a passing reason
};

// The status values in the order of BatchTally::marked.
inline constexpr int kStatusValues[4] = {1, 2, -1, -99};
// Index of a status value in kStatusValues.
int statusIndex(int status);

class Metrics {
 public:
  // Every series the settings give exists from the start, at zero (pending rows only once a
  // select has run), so that a scrape shows which tables and connections there are.
  explicit Metrics(const Config& config);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void sourceUp(std::size_t configuration, bool up);
  void destinationUp(std::size_t configuration, std::size_t destination, bool up);
  void sftpUp(std::size_t destination, bool up);
  void addBatch(std::size_t configuration, std::size_t destination, std::size_t table,
                const BatchTally& tally);
  // A cycle ended after `seconds` of work (the pause not counted).
  void cycleDone(double seconds);

  // The Prometheus text exposition format (version 0.0.4).
  std::string exposition() const;
  // "cycle 1284: 3 of 3 sources, 5 of 6 destinations, 2 of 2 SFTP hosts connected; 12,480
  // rows copied, 3 failed": the counts since start; destinations are the database
  // connections, one per configuration and destination. With `doing`, the line of a cycle
  // under way: "cycle 1285 running: <doing>; 3 of 3 sources, ...".
  std::string statusLine(std::string_view doing = {}) const;

 private:
  struct Up {
    std::vector<std::string> labels;
    std::atomic<int> up{0};
  };
  struct Table {
    std::vector<std::string> labels;  // configuration, destination, table
    std::atomic<std::int64_t> marked[4] = {};
    std::atomic<std::int64_t> filesCopied{0};
    std::atomic<std::int64_t> bytesCopied{0};
    std::atomic<std::int64_t> pending{-1};  // -1: no select yet
  };
  template <class T>
  using Slots = std::vector<std::unique_ptr<T>>;

  std::size_t destinations_;
  Slots<Up> sources_;                              // [configuration]
  Slots<Up> destinationDbs_;                       // [configuration * destinations + destination]
  Slots<Up> sftp_;                                 // [destination]
  std::vector<std::vector<Slots<Table>>> tables_;  // [configuration][destination][table]
  std::atomic<std::int64_t> cycles_{0};
  std::atomic<double> lastCycleSeconds_{0};
};

// Serves `metrics` on GET /metrics at `listen` ("ip:port") from a thread of its own, for the
// rest of the process. The error is the cause when the address is bad or taken.
std::expected<void, common::Error> serveMetrics(const std::string& listen, const Metrics& metrics);

}  // namespace rowferry
