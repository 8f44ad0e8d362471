/*
 * Child-process and shell helpers for the harness. Process forks and execs a command in a new
 * process group, with files as its standard streams. It caches the exit code once the child is
 * reaped, and kills and reaps an unreaped child on destruction. sh and mustSh run shell commands
 * and capture combined output. The polling, file and loopback-socket helpers build on these.
 */
#include "tests/harness/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {
namespace {

// An empty path means /dev/null. This runs in the forked child, so a failure prints the path and
// exits the child with 127.
int openOr(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.empty() ? "/dev/null" : p.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(p.c_str());
    _exit(127);
  }
  return fd;
}

// Uses shell-style codes: an exit code is returned as is, death by a signal gives 128 plus the
// signal number (SIGKILL gives 137), and anything else gives -1.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions options)
    : options_(std::move(options)) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(openOr(options_.stdinFile, O_RDONLY), 0);
    ::dup2(openOr(options_.stdoutFile, O_WRONLY | O_CREAT | O_APPEND), 1);
    ::dup2(openOr(options_.stderrFile, O_WRONLY | O_CREAT | O_APPEND), 2);
    if (!options_.cwd.empty() && ::chdir(options_.cwd.c_str()) != 0) _exit(127);
    // putenv keeps each string's own buffer, which the child's copy of options_ holds until exec.
    // SIGPIPE is then set back to its default, because an ignored signal stays ignored across
    // exec.
    for (auto& e : options_.env) ::putenv(e.data());
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // This is reached only when execvp fails; 127 matches the shell's command-not-found code.
    std::perror(args[0]);
    _exit(127);
  }
}

Process::Process(Process&& other) noexcept
    : options_(std::move(other.options_)), pid_(other.pid_), status_(other.status_) {
  // With pid -1, the moved-from object's destructor and signal() do nothing.
  other.pid_ = -1;
}

// Only a child that has not yet been reaped is killed, and waitpid then reaps it.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

bool Process::running() {
  // A zero timeout makes wait() check waitpid once without sleeping.
  return !wait(0ms).has_value();
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls every 20 ms. Once the child is reaped, the decoded status is cached, and later calls
// return it without calling waitpid again.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

RunResult sh(const std::string& command) {
  RunResult r;
  // 2>&1 folds stderr into the captured output. If popen fails, a default RunResult is returned.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  r.status = decode(::pclose(p));
  return r;
}

std::string mustSh(const std::string& command) {
  auto r = sh(command);
  // EXPECT rather than ASSERT, so the caller carries on with whatever output came back.
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return r.output;
}

// A file that cannot be opened reads as empty, which lets polling start before the file exists.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The predicate is checked before the deadline, so it runs at least once even with a zero timeout.
// Later checks are 50 ms apart.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Matches do not overlap, because the search resumes after each one: "aa" in "aaaa" counts 2.
std::size_t countOf(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

bool waitForText(const std::filesystem::path& p, std::string_view needle,
                 std::chrono::milliseconds timeout, std::size_t times) {
  // The whole file is reread on every poll, and the wait succeeds once the needle appears `times`
  // times.
  return waitUntil([&] { return countOf(readFile(p), needle) >= times; }, timeout);
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Returns a connected descriptor that the caller must close, or -1.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Returns a listening descriptor with a backlog of 4, or -1 if the port cannot be bound.
int listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(fd, 4) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace harness
