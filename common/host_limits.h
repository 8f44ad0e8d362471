// Limits of this host that the daemons must not mistake for a fault of their data: the
// descriptor limit, raised once at start, and the errors that mean the host ran short of
// something (descriptors, memory, disk) rather than that a row or a message is bad.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

#include "common/error.h"

namespace common {

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the limit now in force.
// systemd starts services with a soft limit of 1,024, which a few hundred idle clients of a
// listener would otherwise use up. On Windows there is no such limit: returns 0.
std::expected<std::uint64_t, Error> raiseDescriptorLimit();

// True when `err` (an errno value) says this host is short of descriptors, memory or disk
// space: EMFILE, ENFILE, ENOMEM, ENOBUFS, ENOSPC, EDQUOT. Such a failure is retried later;
// it says nothing about the data being handled.
bool isLocalShortage(int err);

// The same for a std::error_code (std::filesystem, Asio), including Windows' own codes for
// a full disk, lack of memory and too many open files.
bool isLocalShortage(const std::error_code& ec);

}  // namespace common
