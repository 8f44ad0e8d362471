/*
 * Runs the test binary in fresh mount, network and PID namespaces by re-executing it under
 * unshare. An environment marker tells the second run that it is already inside. That second run
 * privatises the mount tree, lays empty tmpfs over fixed system folders and brings loopback up.
 */
#include "tests/harness/sandbox.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace harness {
namespace {

// Set before the exec and inherited through unshare, so its presence sends the second run to the
// inside setup instead of re-executing again.
constexpr const char* kMarker = "TESSEL_SANDBOX";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void mountTmpfs(const char* where, const char* mode) {
  std::string opts = std::string("mode=") + mode;
  if (::mount("tmpfs", where, "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
    die(std::string("mount tmpfs on ") + where);
}

}  // namespace

std::filesystem::path scratch() {
  return "/mnt";
}

void enterSandbox(int argc, char** argv) {
  // Listing tests needs neither root nor namespaces, so discovery runs directly on the host.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return;  // test discovery only

  if (std::getenv(kMarker) == nullptr) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "sandbox: end-to-end tests need root for their namespaces\n");
      std::exit(1);
    }
    char self[4096];
    // One byte is held back because readlink does not write a terminator.
    auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) die("readlink /proc/self/exe");
    self[n] = '\0';
    ::setenv(kMarker, "1", 1);
    std::vector<const char*> args = {"unshare", "--mount",      "--net",        "--pid",
                                     "--fork",  "--kill-child", "--mount-proc", self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    // execvp needs a null-terminated array; unshare forks into the new PID namespace and runs this
    // same binary with the original arguments.
    args.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(args.data()));
    die("exec unshare");
  }

  // Inside: mounts made here stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  // Because / was made private first, these mounts stay in this namespace; /mnt starting empty is
  // what scratch() relies on.
  mountTmpfs("/var/log", "755");
  mountTmpfs("/run", "755");
  mountTmpfs("/srv", "755");
  mountTmpfs("/mnt", "755");
  ::mkdir("/run/lock", 01777);
  // A new network namespace starts with loopback down, so binds to 127.0.0.x fail until it is
  // raised.
  if (std::system("ip link set lo up") != 0) die("ip link set lo up");
}

}  // namespace harness
