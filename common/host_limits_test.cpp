/*
 * Checks that each errno shortage is classed alike as a plain int and as a generic or system error
 * code, and that ordinary failures and 0 are not. It also checks that raiseDescriptorLimit lifts a
 * lowered soft limit back to the hard one.
 */
#include "common/host_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>

namespace common {
namespace {

TEST(HostLimits, ShortagesOfTheHostAreToldApartFromFaultsOfTheData) {
  struct Case {
    int err;
    bool shortage;
  };
  constexpr Case kCases[] = {
      {EMFILE, true},  {ENFILE, true},  {ENOMEM, true},  {ENOBUFS, true},
      {ENOSPC, true},  {EDQUOT, true},  {ENOENT, false}, {EACCES, false},
      {EISDIR, false}, {EINVAL, false}, {0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(isLocalShortage(c.err), c.shortage);
    EXPECT_EQ(isLocalShortage(std::error_code(c.err, std::generic_category())), c.shortage);
    // On POSIX the system category carries errno numbers, so the same table applies.
    EXPECT_EQ(isLocalShortage(std::error_code(c.err, std::system_category())), c.shortage);
  }
  // A real std::filesystem failure on a missing path must not count as a shortage.
  std::error_code ec;
  (void)std::filesystem::status("/nonexistent/at/all", ec);
  EXPECT_FALSE(isLocalShortage(ec));
}

TEST(HostLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Lowering first makes the raise visible. min keeps the lowered limit valid when the hard limit
  // is under 256.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = raiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().message;
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // The returned value is the limit now in force, equal to the hard limit.
  EXPECT_EQ(*raised, before.rlim_max);
}

}  // namespace
}  // namespace common
