/*
 * Holds connection up flags and per-table counters in atomics: the cycle thread writes them, and
 * the listener thread and status line read them. The constructor creates every slot from the
 * settings, and the setters reach slots through at(), so an index outside the settings throws
 * out_of_range. exposition() folds the slots into Series, which merges samples whose labels
 * repeat, and then writes one family per metric. serveMetrics runs the HTTP server on a detached
 * thread over a static io_context.
 */
#include "rowferry/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <map>
#include <span>
#include <thread>

#include "common/metrics_server.h"
#include "common/metrics_text.h"
#include "rowferry/daemon.h"

namespace rowferry {
namespace {

using Labels = std::vector<std::string>;

// Samples of one family in the order first seen. Settings may repeat a name (two
// configurations both called "a"), and the format allows one sample per label set, so
// repeated label sets are combined.
template <class V>
class Series {
 public:
  // try_emplace records the position a new label set will take. A repeated set leaves the map as
  // it is and combines into the sample already there, so first-seen order is kept. For example,
  // two "dup/0/t" tables adding 3 and 4 with sum give one sample of 7.
  void add(const Labels& labels, V value, V (*combine)(V, V)) {
    auto [it, fresh] = index_.try_emplace(labels, samples_.size());
    if (fresh)
      samples_.emplace_back(labels, value);
    else
      samples_[it->second].second = combine(samples_[it->second].second, value);
  }
  void write(common::MetricsText& text, std::string_view name,
             std::span<const std::string_view> keys) const {
    for (const auto& [labels, value] : samples_) {
      const auto l = [&](std::size_t k) { return std::pair{keys[k], std::string_view(labels[k])}; };
      // Key counts 1 to 3 each have their own case, and the default passes four pairs, as kRowKeys
      // and kDestinationKeys need.
      switch (keys.size()) {
        case 1:
          text.sample(name, {l(0)}, value);
          break;
        case 2:
          text.sample(name, {l(0), l(1)}, value);
          break;
        case 3:
          text.sample(name, {l(0), l(1), l(2)}, value);
          break;
        default:
          text.sample(name, {l(0), l(1), l(2), l(3)}, value);
          break;
      }
    }
  }

 private:
  std::vector<std::pair<Labels, V>> samples_;
  std::map<Labels, std::size_t> index_;
};

std::int64_t sum(std::int64_t a, std::int64_t b) {
  return a + b;
}
// A label set shared by several connections is up only when all of them are.
std::int64_t all(std::int64_t a, std::int64_t b) {
  return std::min(a, b);
}
// Used for the pending gauge, so a repeated table shows the largest figure any of its slots saw.
std::int64_t larger(std::int64_t a, std::int64_t b) {
  return std::max(a, b);
}

constexpr std::string_view kTableKeys[] = {"configuration", "destination", "table"};
constexpr std::string_view kRowKeys[] = {"configuration", "destination", "table", "status"};
constexpr std::string_view kSourceKeys[] = {"configuration", "host"};
constexpr std::string_view kDestinationKeys[] = {"configuration", "destination", "host",
                                                 "database"};
constexpr std::string_view kSftpKeys[] = {"destination", "host"};

// 12480 -> "12,480"
std::string grouped(std::int64_t n) {
  // The digits of the magnitude are grouped from the right: a comma goes before digit i when the
  // number of digits from i onward is a multiple of three. For 12480 (five digits), i=2 leaves
  // three digits, giving "12,480".
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace

int statusIndex(int status) {
  // A linear search over the four values; any other status gives -1.
  for (int k = 0; k < 4; ++k)
    if (kStatusValues[k] == status) return k;
  return -1;
}

Metrics::Metrics(const Config& config) : destinations_(config.destinations.size()) {
  auto up = [](Labels labels) {
    auto u = std::make_unique<Up>();
    u->labels = std::move(labels);
    return u;
  };
  // One SFTP slot per destination, labelled by its index and host.
  for (std::size_t j = 0; j < destinations_; ++j)
    sftp_.push_back(up({std::to_string(j), config.destinations[j].host}));
  tables_.resize(config.configurations.size());
  for (std::size_t i = 0; i < config.configurations.size(); ++i) {
    const DbConfig& src = config.configurations[i];
    sources_.push_back(up({src.name, src.host}));
    tables_[i].resize(destinations_);
    for (std::size_t j = 0; j < destinations_; ++j) {
      // The host and database labels come from the destination as destConfigFor combines it with
      // this source, so one destination can show a different database under each configuration.
      const DbConfig dest = destConfigFor(src, config.destinations[j]);
      // Pushing in configuration-then-destination order puts each slot at configuration *
      // destinations_ + destination, the index destinationUp computes.
      destinationDbs_.push_back(up({src.name, std::to_string(j), dest.host, dest.dbname}));
      for (const TableConfig& tbl : src.tables) {
        auto t = std::make_unique<Table>();
        t->labels = {src.name, std::to_string(j), tbl.name};
        tables_[i][j].push_back(std::move(t));
      }
    }
  }
}

void Metrics::sourceUp(std::size_t configuration, bool up) {
  // The stores are relaxed, because a scrape reads each value on its own and no order between
  // different values is promised.
  sources_.at(configuration)->up.store(up, std::memory_order_relaxed);
}

void Metrics::destinationUp(std::size_t configuration, std::size_t destination, bool up) {
  destinationDbs_.at(configuration * destinations_ + destination)
      ->up.store(up, std::memory_order_relaxed);
}

void Metrics::sftpUp(std::size_t destination, bool up) {
  sftp_.at(destination)->up.store(up, std::memory_order_relaxed);
}

void Metrics::addBatch(std::size_t configuration, std::size_t destination, std::size_t table,
                       const BatchTally& tally) {
  Table& t = *tables_.at(configuration).at(destination).at(table);
  for (int k = 0; k < 4; ++k) t.marked[k].fetch_add(tally.marked[k], std::memory_order_relaxed);
  t.filesCopied.fetch_add(tally.filesCopied, std::memory_order_relaxed);
  t.bytesCopied.fetch_add(tally.bytesCopied, std::memory_order_relaxed);
  // pending changes only when the select ran. A batch that stopped before selecting keeps the
  // previous figure, and -1 stays until the first select.
  if (tally.selected) t.pending.store(tally.pendingSeen, std::memory_order_relaxed);
}

void Metrics::cycleDone(double seconds) {
  lastCycleSeconds_.store(seconds, std::memory_order_relaxed);
  cycles_.fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::exposition() const {
  common::MetricsText text;
  auto family = [&](const char* name, const char* type, const char* help, const auto& series,
                    std::span<const std::string_view> keys) {
    text.family(name, type, help);
    series.write(text, name, keys);
  };
  auto each = [&](auto&& f) {
    for (const auto& byDest : tables_)
      for (const auto& byTable : byDest)
        for (const auto& t : byTable) f(*t);
  };
  auto ups = [](const Slots<Up>& slots) {
    Series<std::int64_t> s;
    for (const auto& u : slots) s.add(u->labels, u->up.load(std::memory_order_relaxed), all);
    return s;
  };
  auto perTable = [&](auto value, std::int64_t (*combine)(std::int64_t, std::int64_t)) {
    Series<std::int64_t> s;
    each([&](const Table& t) {
      // A negative value (pending still -1) leaves the table out. The counters start at zero, so
      // they always appear.
      if (auto v = value(t); v >= 0) s.add(t.labels, v, combine);
    });
    return s;
  };

  Series<std::int64_t> rows;
  // Each table gives four samples: its labels plus one status value as text. Three tables over two
  // destinations give 24 samples.
  each([&](const Table& t) {
    for (int k = 0; k < 4; ++k) {
      Labels l = t.labels;
      l.push_back(std::to_string(kStatusValues[k]));
      rows.add(l, t.marked[k].load(std::memory_order_relaxed), sum);
    }
  });
  family("rowferry_rows_marked_total", "counter",
         "Source rows given a status towards a destination: 1 copied, 2 copied without its "
         "missing file, -1 refused by the destination, -99 file copy failed.",
         rows, kRowKeys);
  family(
      "rowferry_files_copied_total", "counter", "Files copied over SFTP for rows of the table.",
      perTable([](const Table& t) { return t.filesCopied.load(std::memory_order_relaxed); }, sum),
      kTableKeys);
  family(
      "rowferry_file_copied_bytes_total", "counter",
      "Bytes of the local files copied over SFTP for rows of the table.",
      perTable([](const Table& t) { return t.bytesCopied.load(std::memory_order_relaxed); }, sum),
      kTableKeys);
  family("rowferry_pending_rows", "gauge",
         "Pending rows returned by the table's last select towards the destination (at most "
         "batch_size: equal to it means that many or more).",
         perTable([](const Table& t) { return t.pending.load(std::memory_order_relaxed); }, larger),
         kTableKeys);
  family("rowferry_source_up", "gauge",
         "Whether the configuration's source database answered at the last check (1) or not (0).",
         ups(sources_), kSourceKeys);
  family("rowferry_destination_up", "gauge",
         "Whether the configuration's connection to the destination database answered at the "
         "last check (1) or not (0).",
         ups(destinationDbs_), kDestinationKeys);
  family("rowferry_sftp_up", "gauge",
         "Whether the SFTP connection to the destination's host answered at the last check (1) "
         "or not (0).",
         ups(sftp_), kSftpKeys);
  // The two process-wide values carry no labels and have one sample each, so they bypass Series.
  text.family("rowferry_cycles_total", "counter", "Sync cycles completed.")
      .sample("rowferry_cycles_total", {}, cycles_.load(std::memory_order_relaxed));
  text.family("rowferry_last_cycle_duration_seconds", "gauge",
              "Seconds the last completed cycle worked, without its pause.")
      .sample("rowferry_last_cycle_duration_seconds", {},
              lastCycleSeconds_.load(std::memory_order_relaxed));
  return text.take();
}

std::string Metrics::statusLine(std::string_view doing) const {
  auto upCount = [](const Slots<Up>& slots) {
    return std::ranges::count_if(slots, [](const auto& u) { return u->up.load() != 0; });
  };
  std::int64_t copied = 0, failed = 0;
  for (const auto& byDest : tables_)
    for (const auto& byTable : byDest)
      for (const auto& t : byTable) {
        // Statuses 1 and 2 count as copied, and -1 and -99 as failed, summed over every slot.
        copied += t->marked[statusIndex(1)].load() + t->marked[statusIndex(2)].load();
        failed += t->marked[statusIndex(-1)].load() + t->marked[statusIndex(-99)].load();
      }
  // While a cycle is under way (doing is not empty), the number shown is that of the running
  // cycle, one past those completed: after 1284 completed cycles the line reads "cycle 1285
  // running".
  const std::int64_t cycle = cycles_.load() + (doing.empty() ? 0 : 1);
  const std::string head = doing.empty() ? fmt::format("cycle {}:", cycle)
                                         : fmt::format("cycle {} running: {};", cycle, doing);
  return fmt::format(
      "{} {} of {} sources, {} of {} destinations, {} of {} SFTP hosts connected; {} "
      "rows copied, {} failed",
      head, upCount(sources_), sources_.size(), upCount(destinationDbs_), destinationDbs_.size(),
      upCount(sftp_), sftp_.size(), grouped(copied), grouped(failed));
}

std::expected<void, common::Error> serveMetrics(const std::string& listen, const Metrics& metrics) {
  // Lives as long as the process: the cycle never returns.
  static boost::asio::io_context io(1);
  if (auto started = common::startMetricsServer(io.get_executor(), listen,
                                                [&metrics] { return metrics.exposition(); });
      !started)
    return started;
  // The detached thread runs io for the rest of the process. The handler captures metrics by
  // reference, so metrics must outlive the process's work, as main's static Metrics does.
  std::thread([] { io.run(); }).detach();
  return {};
}

}  // namespace rowferry
