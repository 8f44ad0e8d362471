/*
 * Tests on POSIX that an Fd closes its descriptor exactly once after moves, that release gives it
 * up unclosed, and that an open failure names the path.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace common {
namespace {

namespace fs = std::filesystem;

bool isOpen(int fd) {
  // F_GETFD fails on a closed descriptor, so this tells open from closed without side effects.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, ClosesOnceWhenItsOwnerGoesAndMovesOwnership) {
  int raw;
  {
    auto f = openFd("/dev/null", O_RDONLY);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    raw = f->get();
    EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);  // never inherited by a child

    Fd moved = std::move(*f);
    EXPECT_FALSE(*f);
    EXPECT_EQ(moved.get(), raw);
    Fd other;
    other = std::move(moved);
    EXPECT_TRUE(isOpen(raw));
  }
  // Closed only now, when other, the last owner, has left scope.
  EXPECT_FALSE(isOpen(raw));

  auto f = openFd("/dev/null", O_RDONLY);
  ASSERT_TRUE(f.has_value());
  int kept = f->release();
  // The Fd holds nothing after release, so this reset closes nothing.
  f->reset();
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

TEST(Fd, OpenFailureNamesThePath) {
  auto f = openFd("/nonexistent-dir/x", O_RDONLY);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "open /nonexistent-dir/x: No such file or directory");
}

}  // namespace
}  // namespace common
