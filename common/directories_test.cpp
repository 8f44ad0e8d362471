/*
 * Tests that makeDirectories creates missing parents with the exact mode, accepts an existing
 * directory with or without a trailing separator, and fails on an empty path or on a file in the
 * way.
 */
#include "common/directories.h"

#include <gtest/gtest.h>

#include <fstream>

namespace common {
namespace {

namespace fs = std::filesystem;

// ctest runs test cases in parallel processes: each case gets folders of its own.
fs::path caseDir(const char* stem) {
  // The case name is appended so that two cases never share a folder.
  return fs::path(testing::TempDir()) /
         (std::string(stem) + testing::UnitTest::GetInstance()->current_test_info()->name());
}

TEST(MakeDirectories, CreatesMissingParentsWithTheModeAndAcceptsExisting) {
  // Two modes, so the test shows that the bits follow the argument rather than a fixed default.
  for (auto mode : {fs::perms(0755), fs::perms(0700)}) {
    fs::path root = caseDir("dirs-");
    fs::remove_all(root);
    fs::path leaf = root / "a" / "b";
    ASSERT_TRUE(makeDirectories(leaf, mode).has_value());
    ASSERT_TRUE(fs::is_directory(leaf));
    // Masked with perms::all to compare only the permission bits.
    EXPECT_EQ(fs::status(root / "a").permissions() & fs::perms::all, mode);
    EXPECT_EQ(fs::status(leaf).permissions() & fs::perms::all, mode);
    EXPECT_TRUE(makeDirectories(leaf, mode).has_value());
    EXPECT_TRUE(makeDirectories(leaf.string() + "/", mode).has_value());
    fs::remove_all(root);
  }
}

TEST(MakeDirectories, EmptyPathAndFileInTheWayFail) {
  auto empty = makeDirectories("", fs::perms(0755));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "mkdir : No such file or directory");

  fs::path file = caseDir("dirs-file-");
  std::ofstream(file) << "x";
  // The parent is a plain file, so creating the child must fail with not-a-directory.
  auto blocked = makeDirectories(file / "sub", fs::perms(0755));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "mkdir " + (file / "sub").string() + ": Not a directory");
  fs::remove(file);
}

}  // namespace
}  // namespace common
