/*
 * Loads the settings file and fills a CheckReport in three passes: the effective value of each
 * setting (the password through secret), then the files, directories, brokers and endpoints a
 * start would use, then every problem found. Nothing is connected to or written. The caller prints
 * the report, and its exit status follows from whether any problem was recorded.
 */
#include "brokerdrain/check.h"

#include "brokerdrain/settings.h"
#include "brokerdrain/stomp/transport.h"
#include "common/listen_address.h"

namespace brokerdrain {

common::CheckReport checkSettings(const std::filesystem::path& path) {
  common::CheckReport report;
  auto loaded = loadConfig(path);
  report.uses("settings file", path.string());
  // A file that does not load gives a report with the path and that one problem, and no settings.
  if (!loaded) {
    report.problem(configErrorText(loaded.error()));
    return report;
  }
  const Config& c = *loaded;

  std::string brokers = "[";
  for (const auto& b : c.brokers) brokers += (brokers.size() > 1 ? " " : "") + b;
  report.setting("brokers", brokers + "]");
  report.setting("queueName", c.queueName);
  report.setting("username", c.username);
  report.secret("password", c.password);
  report.setting("log.dir", c.log.dir);
  report.setting("log.name", c.log.name);
  // A zero maxSize prints as "100 (0 means 100)"; any other value prints as it is.
  report.setting("log.maxSize", std::to_string(c.log.maxSize == 0 ? 100 : c.log.maxSize) +
                                    (c.log.maxSize == 0 ? " (0 means 100)" : ""));
  report.setting("log.maxBackups", std::to_string(c.log.maxBackups));
  report.setting("log.maxAge", std::to_string(c.log.maxAge));
  report.setting("log.compress", c.log.compress ? "true" : "false");
  report.setting("fileOutput.dir", c.fileOutput.dir);
  report.setting("fileOutput.prefix", c.fileOutput.prefix);
  report.setting("fileOutput.extension", c.fileOutput.extension);
  report.setting("metricsListen", c.metricsListen);
  report.setting("caFile", c.caFile);
  report.setting("ack", std::string(ackModeName(c.ack)) +
                            (c.ack == AckMode::Auto
                                 ? " (a message is the broker's no more once sent)"
                                 : " (each message acknowledged once its file is in place)"));
  report.setting("fsync",
                 c.fsync ? "true (files and folder flushed to disk before they count)" : "false");

  report.uses("log file", c.log.dir + "/" + c.log.name + ".log");
  report.uses("output directory", c.fileOutput.dir);
  // Only entries that brokerAddress accepts are listed as used; the rest become problems below.
  for (const auto& b : c.brokers)
    if (auto address = brokerAddress(b))
      report.uses("broker " + b,
                  std::string(address->tls ? "STOMP over TLS to " : "STOMP over TCP to ") +
                      address->address);
  if (!c.caFile.empty()) report.uses("CA file", c.caFile);

  if (!c.metricsListen.empty()) report.uses("metrics", "http://" + c.metricsListen + "/metrics");

  // Problems are collected rather than stopping at the first, so one run lists all of them.
  for (const auto& u : c.unknownKeys) report.problem(u);
  if (c.brokers.empty()) report.problem("brokers is empty: no messages will arrive");
  for (const auto& b : c.brokers)
    if (auto address = brokerAddress(b); !address) report.problem(address.error().message);
  auto needed = [&](const char* key, const std::string& value) {
    if (value.empty()) report.problem(std::string(key) + " is empty");
  };
  needed("queueName", c.queueName);
  needed("log.dir", c.log.dir);
  needed("log.name", c.log.name);
  needed("fileOutput.dir", c.fileOutput.dir);
  needed("fileOutput.prefix", c.fileOutput.prefix);
  needed("fileOutput.extension", c.fileOutput.extension);
  // The TLS context is built only to find out whether the CA file can be read and used; it is then
  // discarded.
  if (!c.caFile.empty())
    if (auto context = stomp::makeTlsContext({.caFile = c.caFile}); !context)
      report.problem("caFile: " + context.error().message);
  if (!c.metricsListen.empty())
    if (auto listen = common::parseListenAddress(c.metricsListen); !listen)
      report.problem("metricsListen: " + listen.error().message);
  return report;
}

}  // namespace brokerdrain
