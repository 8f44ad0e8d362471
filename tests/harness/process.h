// Child processes and small file helpers for end-to-end scenarios.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::filesystem::path cwd{};         // empty: inherit
  std::vector<std::string> env{};      // extra NAME=value entries
  std::filesystem::path stdoutFile{};  // empty: /dev/null
  std::filesystem::path stderrFile{};  // empty: /dev/null
  std::filesystem::path stdinFile{};   // empty: /dev/null
};

// A started program. The destructor kills it (SIGKILL) and reaps it if still running.
class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Exit status (128 + signal number when killed by one), or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  const std::filesystem::path& stdoutFile() const { return options_.stdoutFile; }
  const std::filesystem::path& stderrFile() const { return options_.stderrFile; }

 private:
  ProcessOptions options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh and waits for it.
RunResult sh(const std::string& command);

// Like sh(), but fails the current test when the command does not exit 0.
std::string mustSh(const std::string& command);

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view content);

// Polls `pred` every 50 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Number of non-overlapping occurrences of `needle` in `hay`.
std::size_t countOf(std::string_view hay, std::string_view needle);

// Waits until the file holds `needle` at least `times` times.
bool waitForText(const std::filesystem::path& p, std::string_view needle,
                 std::chrono::milliseconds timeout, std::size_t times = 1);

// A TCP socket connected to 127.0.0.1:`port`, or -1 when nothing accepts there.
int connectLoopback(int port);

// A TCP socket listening on 127.0.0.1:`port` (to hold a port taken), or -1.
int listenLoopback(int port);

}  // namespace harness
