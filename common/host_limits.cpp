/*
 * Raises the process's open-file soft limit to its hard limit. It also sorts failures into those
 * that mean the host ran out of descriptors, memory or disk space, and all the others, for plain
 * errno values and std::error_code alike.
 */
#include "common/host_limits.h"

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace common {

std::expected<std::uint64_t, Error> raiseDescriptorLimit() {
#ifdef _WIN32
  return 0;
#else
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return std::unexpected(Error(std::string("read descriptor limit: ") + std::strerror(errno)));
  // setrlimit is called only when the soft limit is below the hard one. For example, soft 1024 and
  // hard 524288 return 524288.
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      return std::unexpected(Error(std::string("raise descriptor limit: ") + std::strerror(errno)));
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
#endif
}

bool isLocalShortage(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return true;
    default:
      return false;
  }
}

bool isLocalShortage(const std::error_code& ec) {
  if (!ec) return false;
#ifdef _WIN32
  // Windows' own codes in the system category are not errno numbers, so they are matched here,
  // before the errno table.
  if (ec.category() == std::system_category()) {
    switch (ec.value()) {
      case ERROR_TOO_MANY_OPEN_FILES:
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
      case ERROR_NO_SYSTEM_RESOURCES:
      case WSAEMFILE:
      case WSAENOBUFS:
        return true;
      default:
        break;
    }
  }
#endif
  // On POSIX the system category holds errno values, so both categories go through the errno
  // table.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    if (isLocalShortage(ec.value())) return true;
  // A code from any other category counts only when its portable condition is a generic errno
  // shortage.
  const auto cond = ec.default_error_condition();
  return cond.category() == std::generic_category() && isLocalShortage(cond.value());
}

}  // namespace common
