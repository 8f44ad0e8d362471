// What rowferry's end-to-end scenarios share: starting the daemon on a settings file and
// reading its log.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/harness/pg_server.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace rowferry_e2e {

using namespace harness;
namespace fs = std::filesystem;

inline const fs::path kLogDir = "/var/log/tesselware/softswitch/rowferry";

// Fields of a settings entry for a server in the sandbox, as a YAML flow mapping's body.
inline std::string dbFields(const std::string& user, const std::string& password, int port = 5432,
                            const std::string& host = "127.0.0.1") {
  std::string s = "host: " + host + ", port: " + std::to_string(port) + ", user: " + user +
                  ", sslmode: disable";
  if (!password.empty()) s += ", password: \"" + password + "\"";
  return s;
}

class RowferryTest : public ::testing::Test {
 protected:
  // Starts rowferry on a settings file named <name>.yaml holding `yaml`, with `env` added to
  // its environment.
  Process start(const std::string& name, const std::string& yaml,
                std::vector<std::string> env = {}) {
    auto cfg = scratch() / (name + ".yaml");
    writeFile(cfg, yaml);
    logFile_ = kLogDir / name / "data-transfer.log";
    return Process({ROWFERRY_BIN, "-config", cfg.string()}, {.env = std::move(env),
                                                             .stdoutFile = scratch() / "stdout",
                                                             .stderrFile = scratch() / "stderr"});
  }
  std::string log() { return readFile(logFile_); }
  bool waitLog(std::string_view text, std::size_t times = 1,
               std::chrono::milliseconds timeout = 30s) {
    return waitForText(logFile_, text, timeout, times);
  }
  // Log text from the n-th (1-based) occurrence of `from` on.
  std::string logFrom(std::string_view from, std::size_t n = 1) {
    std::string text = log();
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
      pos = text.find(from, i == 0 ? 0 : pos + 1);
      if (pos == std::string::npos) return "";
    }
    return text.substr(pos);
  }
  fs::path logFile_;
};

// Log lines without their date-and-time prefix.
inline std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    std::string line = text.substr(start, nl - start);
    bool prefixed = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':';
    out.push_back(prefixed ? line.substr(20) : line);
    start = nl + 1;
  }
  return out;
}

}  // namespace rowferry_e2e
