// brokerdrain's settings, read once from "config.yaml" before any task starts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brokerdrain {

struct LogCfg {
  std::string dir;     // created at start
  std::string name;    // log file is <dir>/<name>.log
  int maxSize = 0;     // megabytes before rolling over; 0 is the writer's 100
  int maxBackups = 0;  // rolled-over files kept; 0 keeps all
  int maxAge = 0;      // days before rolled-over files go; 0 keeps them
  bool compress = false;
};

struct OutputCfg {
  std::string dir;        // one file per message lands here
  std::string prefix;     // first part of every file name
  std::string extension;  // written after the dot
};

// Absent keys leave fields empty, zero or false; nothing is defaulted or validated here.
struct Config {
  std::vector<std::string> brokers;  // tcp://host:port each
  std::string queueName;
  std::string username;
  std::string password;
  LogCfg log;
  OutputCfg fileOutput;
  std::string metricsListen;  // address:port of the Prometheus listener; empty: none
};

// The kind of a loadConfig error (common::Error::kind): the file could not be read, or
// what it holds is not valid settings.
enum class ConfigErrorKind { Read = 1, Parse };

// Parses YAML text. Keys match exactly, letter case included; unknown keys are ignored,
// though each is told in `unknownKeys` when given ("unknown key "queuename": did you mean
// "queueName"?"); a value of the wrong type or a key given twice is a Parse error.
std::expected<Config, common::Error> parseConfig(std::string_view yaml,
                                                 std::vector<std::string>* unknownKeys = nullptr);

// Reads and parses the file: an unreadable file is a Read error.
std::expected<Config, common::Error> loadConfig(const std::filesystem::path& path,
                                                std::vector<std::string>* unknownKeys = nullptr);

// The line a loadConfig error is told with: "Error reading config file: ..." or
// "Error parsing config file: ...".
std::string configErrorText(const common::Error& error);

// The address a `brokers` entry is dialled at: the entry without its first six characters,
// the scheme (tcp://, or ssl:// which is dialled as plain TCP too). An entry too short to
// hold an address, or one that does not start with a scheme of that length (a bare
// 127.0.0.1:61613 would be cut to 0.1:61613), is an error naming the entry.
std::expected<std::string, common::Error> brokerAddress(std::string_view entry);

}  // namespace brokerdrain
