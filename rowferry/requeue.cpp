/*
 * Turns a requeue request into the status columns it reaches, then clears them. requeueTargets
 * checks the status and picks the matching destinations and tables. It crosses every matching
 * table of every configuration with each chosen destination's status field, keeping one target per
 * distinct configuration, table and field. requeueRows groups the targets by configuration and
 * opens one connection per source database. It runs that database's updates inside one transaction
 * and prints the counts only after the commit.
 */
#include "rowferry/requeue.h"

#include <fmt/format.h>

#include <charconv>

#include "rowferry/db_session.h"
#include "rowferry/sql_name.h"

namespace rowferry {

std::expected<std::vector<RequeueTarget>, common::Error> requeueTargets(const Config& config,
                                                                        const RequeueRequest& r) {
  long long status = 0;
  // from_chars takes an optional '-' but no '+' or spaces, and the whole text must be used. "-99"
  // passes; "+5" and "12a" fail.
  auto [end, ec] = std::from_chars(r.status.data(), r.status.data() + r.status.size(), status);
  if (r.status.empty() || ec != std::errc() || end != r.status.data() + r.status.size())
    return std::unexpected(
        common::Error(fmt::format("requeue: status \"{}\" is not an integer", r.status)));

  std::vector<std::size_t> dests;
  // A destination matches by its name or by its index written in decimal. "1" selects the second
  // destination whatever its name.
  for (std::size_t j = 0; j < config.destinations.size(); ++j)
    if (r.destination.empty() || r.destination == config.destinations[j].name ||
        r.destination == std::to_string(j))
      dests.push_back(j);
  if (dests.empty())
    return std::unexpected(common::Error(
        fmt::format("requeue: no destination \"{}\" in the settings", r.destination)));

  std::vector<RequeueTarget> out;
  for (std::size_t i = 0; i < config.configurations.size(); ++i)
    for (const auto& t : config.configurations[i].tables) {
      // The table filter is an exact name match, applied in every configuration. A name listed in
      // two configurations gives targets in both.
      if (!r.table.empty() && t.name != r.table) continue;
      for (std::size_t j : dests) {
        RequeueTarget target{.configuration = i,
                             .table = t.name,
                             .statusField = config.destinations[j].syncStatusField};
        // Destinations sharing one status column share its rows: one update covers them.
        bool seen = false;
        // Two destinations that both use "is_synced" give a single target per table.
        for (const auto& o : out)
          seen = seen || (o.configuration == i && o.table == target.table &&
                          o.statusField == target.statusField);
        if (!seen) out.push_back(std::move(target));
      }
    }
  // The destinations are non-empty here, so this is reached only when no table passed the filter,
  // including when the settings list no tables.
  if (out.empty())
    return std::unexpected(
        common::Error(fmt::format("requeue: no table \"{}\" in the settings", r.table)));
  return out;
}

std::expected<long long, common::Error> requeueRows(const Config& config, const RequeueRequest& r,
                                                    std::FILE* out) {
  auto targets = requeueTargets(config, r);
  if (!targets) return std::unexpected(targets.error());
  long long total = 0;
  // Configurations are handled in order, each in its own transaction. An error stops the later
  // ones, while earlier commits stand.
  for (std::size_t i = 0; i < config.configurations.size(); ++i) {
    const DbConfig& src = config.configurations[i];
    std::vector<const RequeueTarget*> mine;
    for (const auto& t : *targets)
      if (t.configuration == i) mine.push_back(&t);
    if (mine.empty()) continue;

    auto conn = openDb(src, kUpdateAppName);
    if (!conn) return std::unexpected(conn.error().wrap("requeue"));
    // The ROLLBACK's own outcome is ignored. The error is wrapped with the configuration's name.
    auto failed = [&](const common::Error& e) {
      (void)exec(*conn, "ROLLBACK");
      return std::unexpected(e.wrap(fmt::format("requeue in CONFIGURATION[{}]", src.name)));
    };
    if (auto begun = exec(*conn, "BEGIN"); !begun) return failed(begun.error());
    std::vector<std::pair<const RequeueTarget*, long long>> counts;
    for (const RequeueTarget* t : mine) {
      // Table and column names are the settings' own, written into SQL as the batch writes
      // them; the status travels as a parameter.
      auto table = parseTableName(t->table);
      if (!table) return failed(table.error());
      // Table sales.orders and field is_synced give "UPDATE sales.orders SET is_synced = NULL
      // WHERE is_synced = $1". The server converts the status text to the column's type.
      std::string sql =
          fmt::format("UPDATE {0} SET {1} = NULL WHERE {1} = $1", table->sql, t->statusField);
      auto done = exec(*conn, sql, {r.status});
      if (!done) return failed(done.error());
      // Counts are held until COMMIT succeeds, so no line reports a change that was rolled back.
      counts.emplace_back(t, done->affectedRows());
    }
    if (auto committed = exec(*conn, "COMMIT"); !committed) return failed(committed.error());
    for (const auto& [t, n] : counts) {
      std::fprintf(out, "CONFIGURATION[%s] %s: %lld rows with %s = %s set back to NULL\n",
                   src.name.c_str(), t->table.c_str(), n, t->statusField.c_str(), r.status.c_str());
      total += n;
    }
  }
  // The sum over all configurations, printed once at the end.
  std::fprintf(out, "%lld rows requeued\n", total);
  return total;
}

}  // namespace rowferry
