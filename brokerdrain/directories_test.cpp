/*
 * Checks makeDirectories on a new nested path, on a second call for the same path, on an empty
 * path and on a path under a regular file.
 */
#include "brokerdrain/directories.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brokerdrain {
namespace {

// ctest runs test cases in parallel processes: each case gets folders of its own.
inline std::string currentTestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

namespace fs = std::filesystem;

TEST(MakeDirectories, CreatesMissingParentsWith0755AndAcceptsExisting) {
  // Named after the case and removed first, so the parents really are missing.
  fs::path root = fs::path(testing::TempDir()) / ("bd-dirs-" + currentTestName());
  fs::remove_all(root);
  fs::path leaf = root / "a" / "b";
  ASSERT_TRUE(makeDirectories(leaf).has_value());
  ASSERT_TRUE(fs::is_directory(leaf));
  // Masking with perms::all keeps only the read, write and execute bits of owner, group and
  // others.
  EXPECT_EQ(fs::status(root / "a").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // A second call on the existing leaf must succeed too.
  EXPECT_TRUE(makeDirectories(leaf).has_value());
  fs::remove_all(root);
}

TEST(MakeDirectories, EmptyPathAndFileInTheWayFail) {
  auto empty = makeDirectories("");
  ASSERT_FALSE(empty.has_value());
  // rfind from position 0 tests for a prefix: the empty path shows as nothing between "mkdir" and
  // the colon.
  EXPECT_EQ(empty.error().message.rfind("mkdir : ", 0), 0u) << empty.error().message;

  fs::path file = fs::path(testing::TempDir()) / ("bd-dirs-file-" + currentTestName());
  std::ofstream(file) << "x";
  auto blocked = makeDirectories(file / "sub");
  ASSERT_FALSE(blocked.has_value());
  // Only the path is checked here; the reason text is left unchecked.
  EXPECT_NE(blocked.error().message.find("bd-dirs-file"), std::string::npos);
  fs::remove(file);
}

}  // namespace
}  // namespace brokerdrain
