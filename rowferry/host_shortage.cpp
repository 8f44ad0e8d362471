/*
 * Sorts failures into shortages and passing refusals, both of which leave rows pending.
 * shortageError tags a local errno with ShortageKind, and isShortage also accepts SQLSTATE class
 * 53. Each log is a function-local static map keyed by cause or by SQLSTATE, so telling the same
 * cause again writes nothing until forget() clears the map.
 */
#include "rowferry/host_shortage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/host_limits.h"
#include "common/log_text.h"
#include "common/logf.h"

namespace rowferry {

common::Error shortageError(const std::string& what, int err) {
  std::string cause = std::strerror(err);
  return common::Error(ShortageKind::LocalShortage, what + ": " + cause, cause);
}

bool isShortage(const common::Error& err) {
  return err.is(ShortageKind::LocalShortage) || err.code.starts_with("53");
}

std::optional<int> shortageOpening(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is taken at once, before close() or anything else can change it.
  int err = errno;
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A successful open and a failure for any other reason, such as a missing file, both give
  // nullopt.
  if (!common::isLocalShortage(err)) return std::nullopt;
  return err;
}

void ShortageLog::tell(const std::string& table, const common::Error& err) {
  // A server's refusal has its SQLSTATE as its code; ours the cause's text.
  const std::string& cause = err.code.empty() ? err.message : err.code;
  const std::string& shown = err.is(ShortageKind::LocalShortage) ? err.code : err.message;
  // emplace fails when this cause was already told, so no line is written. A local shortage is
  // shown by its strerror text, and anything else by its full message.
  if (!told_.emplace(cause, shown).second) return;
  common::logf("⚠️ Host short of resources, rows of %s stay pending until the next cycle: %s",
               table, err.message);
}

std::string ShortageLog::causes() const {
  std::string out;
  for (const auto& [cause, shown] : told_) out += (out.empty() ? "" : "; ") + shown;
  return out;
}

ShortageLog& shortageLog() {
  static ShortageLog log;
  return log;
}

bool isPassingRefusal(const common::Error& err) {
  const std::string& c = err.code;
  // Only five-character codes are SQLSTATEs, so a strerror text used as a code never counts here.
  if (c.size() != 5) return false;
  return c.starts_with("08") || c.starts_with("57") || c.starts_with("58") || c == "25006" ||
         c == "40001" || c == "40P01";
}

void PassingRefusalLog::tell(const std::string& table, const common::Error& err) {
  const std::string message = common::logText(err.message);
  if (!told_.emplace(err.code, message).second) return;
  common::logf(
      "⚠️ The destination cannot take rows for now, rows of %s stay pending until the next "
      "cycle: %s",
      table, message);
}

std::string PassingRefusalLog::causes() const {
  std::string out;
  for (const auto& [code, message] : told_) out += (out.empty() ? "" : "; ") + message;
  return out;
}

PassingRefusalLog& passingRefusalLog() {
  static PassingRefusalLog log;
  return log;
}

}  // namespace rowferry
