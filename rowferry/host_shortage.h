// Failures that say this host ran short of descriptors, memory or disk space (or that the
// destination server ran short of its resources) rather than that a row is bad. A row that
// meets one stays pending: its batch stops and the next cycle tries it again.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/error.h"

namespace rowferry {

// Error::kind of a shortage; far from common::PgErrorKind's values, which statement errors
// carry.
enum class ShortageKind { LocalShortage = 100 };

// "<what>: <strerror(err)>" as a shortage, its cause (the strerror text) as the code.
common::Error shortageError(const std::string& what, int err);

// Whether `err` is a shortage: one of ours, or a statement the server refused for lack of
// resources (SQLSTATE class 53: disk full, out of memory, too many connections).
bool isShortage(const common::Error& err);

// When opening `path` for reading fails for lack of descriptors or memory, that errno:
// a failure that libssh or a reader reports only as text is told apart this way.
std::optional<int> shortageOpening(const std::string& path);

// Writes the shortage line for `table`'s batch, once per cause until forget().
class ShortageLog {
 public:
  void tell(const std::string& table, const common::Error& err);
  void forget() { told_.clear(); }
  // The causes told since forget(), joined by "; ".
  std::string causes() const;

 private:
  std::map<std::string, std::string> told_;  // cause -> how the status names it
};

// The one log the cycle uses (rowferry runs on one thread).
ShortageLog& shortageLog();

// Whether a statement the destination refused says nothing about the row: the server is
// going away or lost (SQLSTATE classes 08, 57, 58), read-only as a hot standby (25006), or
// the statement lost a conflict (40001, 40P01). Such a row stays pending; class 53 is a
// shortage (isShortage).
bool isPassingRefusal(const common::Error& err);

// Writes the line for a passing refusal of `table`'s rows, once per SQLSTATE until forget().
class PassingRefusalLog {
 public:
  void tell(const std::string& table, const common::Error& err);
  void forget() { told_.clear(); }
  // The refusals told since forget(), joined by "; ".
  std::string causes() const;

 private:
  std::map<std::string, std::string> told_;  // SQLSTATE -> message
};

PassingRefusalLog& passingRefusalLog();

}  // namespace rowferry
