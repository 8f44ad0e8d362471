// The sandbox every end-to-end scenario runs in.
//
// An end-to-end test binary calls enterSandbox() first thing in main(). Unless it already
// runs inside one, the binary re-executes itself under `unshare` in fresh mount, network
// and PID namespaces, so that each scenario (ctest runs one test per process) gets:
//   - its own loopback, brought up, on which 127.0.0.1, 127.0.0.2, ... are free to bind;
//   - tmpfs over /var/log, /run, /srv and /mnt, so fixed paths such as
//     /var/log/tesselware/... or /var/run/postgresql never touch the host's files;
//   - PID 1 of its own: when the scenario ends, every process it started ends with it.
#pragma once

#include <filesystem>

namespace harness {

void enterSandbox(int argc, char** argv);

// The scenario's scratch folder (a tmpfs, empty at the start of every scenario).
std::filesystem::path scratch();

}  // namespace harness
