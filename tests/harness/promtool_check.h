// For tests: what Prometheus' own linter (`promtool check metrics`) says of an exposition
// text; empty when it finds nothing wrong.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace harness {

inline std::string promtoolProblems(const std::string& exposition, const std::string& scratchDir) {
  // Test programs run side by side in one scratch folder (ctest -j): one file per process.
  const auto path =
      std::filesystem::path(scratchDir) / ("promtool-input-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path) << exposition;
  std::FILE* lint = ::popen(("promtool check metrics < '" + path.string() + "' 2>&1").c_str(), "r");
  if (lint == nullptr) return "could not run promtool";
  std::string said;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, lint)) > 0;) said.append(buf, n);
  const int status = ::pclose(lint);
  std::filesystem::remove(path);
  if (status != 0 && said.empty()) said = "promtool exited with status " + std::to_string(status);
  return said;
}

}  // namespace harness
