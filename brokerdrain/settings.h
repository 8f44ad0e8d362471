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

// How the broker learns that a message was delivered.
enum class AckMode {
  // ack:auto: delivered once sent, so what is taken from the socket and not yet written is
  // lost on a crash.
  Auto,
  // ack:client-individual: an ACK is sent for each message once its file is in place; the
  // broker delivers again whatever was not acknowledged when a connection ends.
  ClientIndividual,
};

// "auto" or "client-individual", as the setting is written.
std::string_view ackModeName(AckMode mode);

// Absent keys leave fields empty, zero or false; nothing is defaulted or validated here,
// apart from `ack`, whose absence is auto and whose unknown values are refused.
struct Config {
  std::vector<std::string> brokers;  // tcp://host:port, or ssl://host:port for TLS, each
  std::string queueName;
  std::string username;
  std::string password;
  LogCfg log;
  OutputCfg fileOutput;
  std::string metricsListen;  // address:port of the Prometheus listener; empty: none
  std::string caFile;  // PEM certificates that TLS brokers are checked against; empty: the system's
  AckMode ack = AckMode::Auto;
  bool fsync = false;  // message files (and their folder) flushed to disk before they count
  // Keys of the file that are not read, each told as "unknown key "queuename": did you mean
  // "queueName"?".
  std::vector<std::string> unknownKeys;
};

// The kind of a loadConfig error (common::Error::kind): the file could not be read, or
// what it holds is not valid settings.
enum class ConfigErrorKind { Read = 1, Parse };

// Parses YAML text. Keys match exactly, letter case included; unknown keys are ignored,
// though listed in `unknownKeys`; a value of the wrong type or a key given twice is a Parse
// error.
std::expected<Config, common::Error> parseConfig(std::string_view yaml);

// Reads and parses the file: an unreadable file is a Read error.
std::expected<Config, common::Error> loadConfig(const std::filesystem::path& path);

// The line a loadConfig error is told with: "Error reading config file: ..." or
// "Error parsing config file: ...".
std::string configErrorText(const common::Error& error);

// Where and how a `brokers` entry is dialled.
struct BrokerAddress {
  std::string address;  // host:port, the entry without its scheme
  bool tls = false;     // STOMP over TLS rather than over plain TCP
};

// tcp:// entries are dialled over plain TCP, ssl:// and stomp+ssl:// ones over TLS (the
// scheme in any letter case). An entry too short to hold an address, one without a scheme
// (a bare 127.0.0.1:61613) or with any other scheme is an error naming the entry: it is
// never dialled, least of all in clear when TLS may have been meant.
std::expected<BrokerAddress, common::Error> brokerAddress(std::string_view entry);

}  // namespace brokerdrain
